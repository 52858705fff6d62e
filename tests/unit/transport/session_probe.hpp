#pragma once
// Runs one session kind through run_session on its own io_context (two threads, a strand for the
// session, as the program does) and lets a test send commands and take the events in the order
// the session produced them. Every wait is bounded.
#include "model/session_config.hpp"
#include "session/emitter.hpp"
#include "session/session_command.hpp"
#include "session/session_kinds.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::testing_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class SessionProbe {
 public:
  explicit SessionProbe(SessionConfig config, std::string session_id = "probe",
                        unsigned threads = 2, session::SessionServices services = {}) {
    auto made = session::new_session_emitter(std::move(session_id));
    frames_ = std::move(made.frames);
    states_ = std::move(made.states);
    auto [tx, rx] = session::make_channel<session::SessionCommand>(session::kCommandCapacity);
    commands_ = std::move(tx);
    asio::co_spawn(
        asio::make_strand(io_),
        session::run_session(std::move(made.emitter), std::move(config), std::move(rx), services),
        [this](std::exception_ptr) { task_ended_ = true; });
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~SessionProbe() {
    if (!task_ended_) command(session::Close{});
    commands_.reset();
    wait_until([this] { return task_ended_.load(); }, 5s);
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  SessionProbe(const SessionProbe&) = delete;
  SessionProbe& operator=(const SessionProbe&) = delete;

  // Queues a command, waiting (bounded) for room like a page's command would.
  bool command(session::SessionCommand command) {
    return wait_until(
        [&] {
          auto sent = commands_.try_send(command);
          return sent != session::TrySend::full;
        },
        5s);
  }
  bool send(std::vector<std::uint8_t> bytes, std::optional<std::string> target = std::nullopt) {
    return command(session::Send{std::move(bytes), std::move(target)});
  }
  bool close() { return command(session::Close{}); }

  // The refusal (or answer) of a command that carries a reply, here a ModbusRead.
  std::optional<std::string> refusal_of_modbus_read() {
    auto [reply, answer] = session::make_reply<session::ReadResult>();
    session::ModbusRead read;
    read.reply = std::move(reply);
    command(std::move(read));
    std::optional<std::string> text;
    wait_until(
        [&] {
          auto got = answer.try_receive();
          if (got.item && !got.item->has_value()) text = got.item->error();
          return !got.empty();
        },
        5s);
    return text;
  }

  std::optional<FrameEvent> next_frame(std::chrono::milliseconds limit = 5s) {
    return next(frames_, limit);
  }
  std::optional<StateEvent> next_state(std::chrono::milliseconds limit = 5s) {
    return next(states_, limit);
  }

  // The next frame for which pred holds; frames passed over are kept in skipped.
  std::optional<FrameEvent> frame_where(const std::function<bool(const FrameEvent&)>& pred,
                                        std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto frame = next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!frame) break;
      if (pred(*frame)) return frame;
      skipped.push_back(std::move(*frame));
    }
    return std::nullopt;
  }
  std::optional<StateEvent> state_where(const std::function<bool(const StateEvent&)>& pred,
                                        std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto state = next_state(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!state) break;
      if (pred(*state)) return state;
    }
    return std::nullopt;
  }

  // Everything still to come, until every emitter copy is gone (the session task and every task
  // it started have ended). False when that does not happen within limit.
  bool drain_until_ended(std::vector<FrameEvent>& frames, std::vector<StateEvent>& states,
                         std::chrono::milliseconds limit = 5s) {
    bool frames_ended = false;
    bool states_ended = false;
    return wait_until(
        [&] {
          for (auto got = frames_.try_receive(); !frames_ended && !got.empty();
               got = frames_.try_receive()) {
            if (got.ended())
              frames_ended = true;
            else
              frames.push_back(std::move(*got.item));
          }
          for (auto got = states_.try_receive(); !states_ended && !got.empty();
               got = states_.try_receive()) {
            if (got.ended())
              states_ended = true;
            else
              states.push_back(std::move(*got.item));
          }
          return frames_ended && states_ended;
        },
        limit);
  }

  bool task_ended() const { return task_ended_; }

  // Another sender of the session's commands, for callers that send from their own coroutines.
  session::CommandSender command_sender() const { return commands_; }

  std::vector<FrameEvent> skipped;

  // Polls cond every millisecond until it holds or limit passes.
  static bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  template <class T>
  static std::optional<T> next(session::Receiver<T>& receiver, std::chrono::milliseconds limit) {
    std::optional<T> out;
    wait_until(
        [&] {
          auto got = receiver.try_receive();
          if (got.item) out = std::move(got.item);
          return out.has_value() || got.ended();
        },
        limit);
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  session::Receiver<FrameEvent> frames_;
  session::Receiver<StateEvent> states_;
  session::CommandSender commands_;
  std::atomic<bool> task_ended_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::testing_support
