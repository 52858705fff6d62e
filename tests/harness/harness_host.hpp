#pragma once

#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "commands/dispatcher.hpp"

#include <condition_variable>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::harness {

// Whole lines to standard output, written at once so a reader on the other end of a pipe sees
// each answer and event as soon as it is made, by the thread that made it: no thread in between
// to wake. While one thread writes, lines from others are gathered and go out with its next
// write; a thread whose lines find too much gathered already waits, so a reader that falls
// behind slows the writers down (as the pipe itself does) instead of memory growing.
class LineWriter {
 public:
  void write_line(std::string line);

 private:
  static constexpr std::size_t kMaxGathered = 1 << 20;

  std::mutex mutex_;
  std::condition_variable drained_;
  std::string gathered_;
  bool writing_ = false;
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
