#pragma once

#include "runtime/event_sink.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

typedef struct _WebKitWebView WebKitWebView;

namespace tarnwick::shell {

// Carries events from any thread to the page. Events wait in one FIFO; one idle source on the
// main loop hands them to the page in batches, one script evaluation per batch, and the next
// batch leaves only when the page has run the previous one. So events keep the order in which
// they were handed over, and a slow page shows up in backlog() instead of in WebKit's queues.
class PageEvents final : public EventSink {
 public:
  explicit PageEvents(WebKitWebView* view);
  ~PageEvents() override;

  void emit(std::string_view event, std::string payload_json) override;
  std::size_t backlog() const override;

  // Stops delivery for good (the view is going away).
  void detach();

 private:
  static int on_idle(void* self);
  static void on_evaluated(void* source, void* result, void* self);
  void send_batch();  // main thread only

  WebKitWebView* view_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::size_t in_flight_ = 0;  // events of the batch the page is running
  bool scheduled_ = false;     // an idle source or a batch is pending
  bool detached_ = false;
};

// The JSON text of a string, escaping only what JSON requires.
std::string json_string(std::string_view text);

}  // namespace tarnwick::shell
