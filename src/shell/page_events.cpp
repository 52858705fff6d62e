#include "shell/page_events.hpp"

#include "json/writer.hpp"

#include <webkit2/webkit2.h>

namespace tarnwick::shell {

namespace {

// Bounds one evaluation so a burst does not become one huge script.
constexpr std::size_t kBatchEvents = 512;
constexpr std::size_t kBatchBytes = 1 << 20;

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

PageEvents::PageEvents(WebKitWebView* view) : view_(view) {
  g_object_ref(view_);
}

PageEvents::~PageEvents() {
  g_object_unref(view_);
}

void PageEvents::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (detached_) return;
  queue_.emplace_back(std::string(event), std::move(payload_json));
  if (!scheduled_) {
    scheduled_ = true;
    // g_idle_add is safe from any thread and wakes the main loop.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &PageEvents::on_idle, this, nullptr);
  }
}

std::size_t PageEvents::backlog() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + in_flight_;
}

void PageEvents::detach() {
  std::lock_guard lock(mutex_);
  detached_ = true;
  queue_.clear();
}

int PageEvents::on_idle(void* self) {
  static_cast<PageEvents*>(self)->send_batch();
  return G_SOURCE_REMOVE;
}

void PageEvents::send_batch() {
  std::string script = "[";
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (detached_ || queue_.empty()) {
      scheduled_ = false;
      return;
    }
    while (!queue_.empty() && count < kBatchEvents && script.size() < kBatchBytes) {
      auto& [event, payload] = queue_.front();
      if (count > 0) script += ',';
      script += '[';
      script += json_string(event);
      script += ',';
      script += payload;
      script += ']';
      queue_.pop_front();
      ++count;
    }
    in_flight_ = count;
  }
  script += "]";
  // The batch goes as a text argument of one unchanging function, not as a script of its own:
  // the engine keeps each script it is given in its code cache, megabytes of programs after a
  // flood that no collection frees, and compiling a script of literals leaves several times the
  // garbage of reading the same text as JSON.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(script.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, "window.__TARNWICK__&&window.__TARNWICK__.__deliver(JSON.parse(batch));", -1,
      g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      reinterpret_cast<GAsyncReadyCallback>(&PageEvents::on_evaluated), this);
}

void PageEvents::on_evaluated(void* source, void* result, void* self) {
  // The result is of no interest (a page that threw is still a page that took the batch), but
  // finishing the call releases what WebKit keeps for it.
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), G_ASYNC_RESULT(result), &error);
  if (value) g_object_unref(value);
  g_clear_error(&error);
  auto* events = static_cast<PageEvents*>(self);
  {
    std::lock_guard lock(events->mutex_);
    events->in_flight_ = 0;
  }
  events->send_batch();
}

}  // namespace tarnwick::shell
