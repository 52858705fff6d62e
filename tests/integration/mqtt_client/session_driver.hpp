#pragma once
// Runs one MQTT session on a runtime of its own, as the session task would, and records what it
// emits. Frames and states are kept apart: the session promises an order within each, not
// between them.

#include "model/session_config.hpp"
#include "runtime/runtime.hpp"
#include "session/emitter.hpp"
#include "session/session_clock.hpp"
#include "session/session_command.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test {

using namespace std::chrono_literals;

class SessionDriver {
 public:
  // The session's fixed waits run on clock.
  SessionDriver(std::string session_id, MqttConfig config,
                session::SessionClock& clock = session::steady_session_clock());
  ~SessionDriver();

  // The next state or frame not looked at yet, waiting up to limit.
  std::optional<StateEvent> next_state(std::chrono::milliseconds limit = 5000ms);
  std::optional<FrameEvent> next_frame(std::chrono::milliseconds limit = 5000ms);
  // Skips frames until one whose text is text; nullopt on time-out.
  std::optional<FrameEvent> frame_with_text(const std::string& text,
                                            std::chrono::milliseconds limit = 5000ms);
  // Frames not looked at yet that arrived within limit (waits the whole time).
  std::vector<FrameEvent> frames_for(std::chrono::milliseconds limit);

  session::DoneResult subscribe(std::string topic, std::uint8_t qos);
  session::DoneResult unsubscribe(std::string topic);
  session::DoneResult publish(std::string topic, std::string payload, std::uint8_t qos,
                              bool retain);
  // Sends a command and waits for its reply.
  session::DoneResult request(std::function<session::SessionCommand(session::DoneReply)> make);
  void send(session::SessionCommand command);
  // True once the session routine has returned.
  bool ended(std::chrono::milliseconds limit = 5000ms);

 private:
  void drain();

  std::unique_ptr<Runtime> runtime_;
  session::Receiver<FrameEvent> frames_rx_;
  session::Receiver<StateEvent> states_rx_;
  session::CommandSender commands_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<FrameEvent> frames_;
  std::vector<StateEvent> states_;
  std::size_t frames_seen_ = 0;
  std::size_t states_seen_ = 0;
};

MqttConfig mqtt_config(unsigned short port, std::string client_id = "", std::string username = "",
                       std::string password = "", bool clean_session = true);

}  // namespace tarnwick::test
