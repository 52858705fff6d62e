#pragma once

#include "runtime/event_sink.hpp"
#include "shell/script_reply.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::shell {

// Carries events from any thread to the page. Events wait in one FIFO until the page asks for
// them: the page posts a message, and its reply is the next batch. So events keep the order in
// which they were handed over, at most one batch is on its way, and a slow page shows up in
// backlog() instead of in WebKit's queues. The page pulls rather than being called because the
// engine keeps a copy of every argument of a function it calls in a page, for as long as the
// program runs, while a reply is freed once the page has it.
class PageEvents final : public EventSink {
 public:
  PageEvents() = default;
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;
  ~PageEvents() override;

  void emit(std::string_view event, std::string payload_json) override;
  std::size_t backlog() const override;

  // The page asks for the next batch, having taken the one before: answered at once when events
  // wait, else as soon as one comes. Main thread only.
  void ask(ScriptReply reply);

  // Stops delivery for good (the view is going away). Main thread only.
  void detach();

 private:
  static int on_idle(void* self);
  void answer_if_due();  // main thread only

  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::size_t in_flight_ = 0;  // events of the last batch, until the page asks again
  bool asked_ = false;         // a request of the page waits in waiting_
  unsigned idle_source_ = 0;   // an idle source is pending
  bool detached_ = false;
  std::optional<ScriptReply> waiting_;  // main thread only
};

// The JSON text of a string, escaping only what JSON requires.
std::string json_string(std::string_view text);

}  // namespace tarnwick::shell
