#pragma once

#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "commands/dispatcher.hpp"

#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::harness {

// Whole lines to standard output, one writer at a time, flushed at once so a reader on the other
// end of a pipe sees each answer and event as soon as it is made.
class LineWriter {
 public:
  void write_line(std::string line);

 private:
  std::mutex mutex_;
};

// Events as {"event":"...","payload":{...}} lines.
class StdoutEventSink final : public EventSink {
 public:
  explicit StdoutEventSink(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, std::string payload_json) override;
  std::size_t backlog() const override { return 0; }  // a pipe applies its own backpressure

 private:
  LineWriter& out_;
};

// What the app builds at start-up, without a window: the session runtime inside AppState (which
// takes in the task commands too, as in the app), and an event sink on standard output.
class HarnessHost {
 public:
  static std::expected<std::unique_ptr<HarnessHost>, std::string> create();
  ~HarnessHost();

  CommandHost& command_host() { return host_; }
  LineWriter& out() { return out_; }

 private:
  explicit HarnessHost(std::unique_ptr<AppState> state);

  LineWriter out_;
  StdoutEventSink events_{out_};
  std::unique_ptr<AppState> state_;
  CommandHost host_;
};

}  // namespace tarnwick::harness
