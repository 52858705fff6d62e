#include "shell/page_events.hpp"

#include "json/writer.hpp"

#include <glib.h>

namespace tarnwick::shell {

namespace {

// Bounds one batch so that a burst does not become one huge text for the page to read.
constexpr std::size_t kBatchEvents = 512;
constexpr std::size_t kBatchBytes = 1 << 20;

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

PageEvents::~PageEvents() {
  std::lock_guard lock(mutex_);
  if (idle_source_ != 0) g_source_remove(idle_source_);
}

void PageEvents::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (detached_) return;
  queue_.emplace_back(std::string(event), std::move(payload_json));
  // Only a page that waits needs waking; one that is busy finds the events when it asks.
  if (asked_ && idle_source_ == 0) {
    // g_idle_add is safe from any thread and wakes the main loop; at idle priority, so that what
    // comes meanwhile joins the batch.
    idle_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &PageEvents::on_idle, this, nullptr);
  }
}

std::size_t PageEvents::backlog() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + in_flight_;
}

void PageEvents::ask(ScriptReply reply) {
  {
    std::lock_guard lock(mutex_);
    // Dropped, the reply settles the page's promise with undefined: the page stops asking.
    if (detached_) return;
    in_flight_ = 0;
    asked_ = true;
  }
  // A request still waiting was a page's that has since been left (a reload): the new one
  // takes its place.
  waiting_ = std::move(reply);
  answer_if_due();
}

void PageEvents::detach() {
  {
    std::lock_guard lock(mutex_);
    detached_ = true;
    asked_ = false;
    queue_.clear();
  }
  waiting_.reset();
}

int PageEvents::on_idle(void* self) {
  auto* events = static_cast<PageEvents*>(self);
  {
    std::lock_guard lock(events->mutex_);
    events->idle_source_ = 0;
  }
  events->answer_if_due();
  return G_SOURCE_REMOVE;
}

void PageEvents::answer_if_due() {
  std::string batch = "[";
  {
    std::lock_guard lock(mutex_);
    if (!asked_ || queue_.empty()) return;
    std::size_t count = 0;
    while (!queue_.empty() && count < kBatchEvents && batch.size() < kBatchBytes) {
      auto& [event, payload] = queue_.front();
      if (count > 0) batch += ',';
      batch += '[';
      batch += json_string(event);
      batch += ',';
      batch += payload;
      batch += ']';
      queue_.pop_front();
      ++count;
    }
    batch += ']';
    in_flight_ = count;
    asked_ = false;
  }
  std::optional<ScriptReply> reply = std::exchange(waiting_, std::nullopt);
  reply->answer(batch);
}

}  // namespace tarnwick::shell
