/*
 * Drives one MQTT session routine from a test thread without blocking on it. The constructor
 * builds a runtime, an emitter whose frame and state receivers the driver keeps, and a command
 * channel, then spawns run_mqtt_session on a strand of the runtime. Tests poll through eventually:
 * drain moves everything received into frames_ and states_, and the seen counters hand items out
 * in order. Commands go out by try_send, and request polls a reply channel. The spawn's completion
 * handler sets the shared ended_ flag, which the destructor waits on.
 */
#include "session_driver.hpp"

#include "peers.hpp"
#include "protocol/mqtt/mqtt_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>

namespace tarnwick::test {

SessionDriver::SessionDriver(std::string session_id, MqttConfig config,
                             session::SessionClock& clock) {
  auto runtime = Runtime::create("quillmoor-io", 2, 2);
  if (!runtime) throw std::runtime_error(runtime.error());
  runtime_ = std::move(*runtime);
  auto made = session::new_session_emitter(std::move(session_id));
  frames_rx_ = std::move(made.frames);
  states_rx_ = std::move(made.states);
  auto [tx, rx] = session::make_channel<session::SessionCommand>(session::kCommandCapacity);
  commands_ = std::move(tx);
  // The handler holds its own shared_ptr to the flag, so setting it never depends on the driver's
  // lifetime. The exception is dropped, so an end by error and an end by return both just set
  // ended.
  asio::co_spawn(asio::make_strand(runtime_->io()),
                 mqtt_client::run_mqtt_session(std::move(made.emitter), std::move(config),
                                               std::move(rx), {runtime_.get(), &clock}),
                 [ended = ended_](std::exception_ptr) { *ended = true; });
}

SessionDriver::~SessionDriver() {
  // The command sender is released before waiting on ended, giving the session up to 10 s to
  // finish on its own before the runtime is stopped.
  commands_.reset();
  ended(10s);
  runtime_->stop();
}

// Uses only try_receive, so drain never blocks. Every item received is kept, and the seen
// counters, not removal, mark what was already handed out.
void SessionDriver::drain() {
  for (;;) {
    auto got = frames_rx_.try_receive();
    if (!got.item) break;
    frames_.push_back(std::move(*got.item));
  }
  for (;;) {
    auto got = states_rx_.try_receive();
    if (!got.item) break;
    states_.push_back(std::move(*got.item));
  }
}

std::optional<StateEvent> SessionDriver::next_state(std::chrono::milliseconds limit) {
  if (!eventually(
          [&] {
            drain();
            return states_seen_ < states_.size();
          },
          limit))
    return std::nullopt;
  return states_[states_seen_++];
}

std::optional<FrameEvent> SessionDriver::next_frame(std::chrono::milliseconds limit) {
  if (!eventually(
          [&] {
            drain();
            return frames_seen_ < frames_.size();
          },
          limit))
    return std::nullopt;
  return frames_[frames_seen_++];
}

std::optional<FrameEvent> SessionDriver::frame_with_text(const std::string& text,
                                                         std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Each next_frame call gets only the time left. For example, with a 5000 ms limit and 1200 ms
    // already spent it gets 3800 ms, so the whole scan stays within the limit.
    if (left.count() <= 0) return std::nullopt;
    auto frame = next_frame(left);
    if (!frame) return std::nullopt;
    if (frame->text == text) return frame;
  }
}

std::vector<FrameEvent> SessionDriver::frames_for(std::chrono::milliseconds limit) {
  // Always sleeps the full limit, then returns everything not yet seen and marks it as seen.
  eventually([] { return false; }, limit);
  drain();
  std::vector<FrameEvent> out(frames_.begin() + frames_seen_, frames_.end());
  frames_seen_ = frames_.size();
  return out;
}

session::DoneResult SessionDriver::request(
    std::function<session::SessionCommand(session::DoneReply)> make) {
  auto [reply, answer] = session::make_reply<session::DoneResult>();
  session::SessionCommand command = make(std::move(reply));
  // try_send never waits, so a full or closed channel yields an error result instead of a reply.
  if (commands_.try_send(command) != session::TrySend::ok)
    return std::unexpected(std::string("test: command channel refused"));
  std::optional<session::DoneResult> result;
  eventually(
      [&] {
        auto got = answer.try_receive();
        if (got.item) result = std::move(*got.item);
        // Stops on a reply, or when the reply channel ends without one. Either way it waits at
        // most 10 s.
        return result.has_value() || got.ended();
      },
      10s);
  if (!result) return std::unexpected(std::string("test: no reply"));
  return *result;
}

session::DoneResult SessionDriver::subscribe(std::string topic, std::uint8_t qos) {
  // The lambda takes topic by reference and moves from it. This holds because request calls make
  // once, before subscribe returns.
  return request([&](session::DoneReply reply) {
    return session::Subscribe{std::move(topic), qos, std::move(reply)};
  });
}

session::DoneResult SessionDriver::unsubscribe(std::string topic) {
  return request([&](session::DoneReply reply) {
    return session::Unsubscribe{std::move(topic), std::move(reply)};
  });
}

session::DoneResult SessionDriver::publish(std::string topic, std::string payload, std::uint8_t qos,
                                           bool retain) {
  return request([&](session::DoneReply reply) {
    return session::Publish{std::move(topic), session::Bytes(payload.begin(), payload.end()), qos,
                            retain, std::move(reply)};
  });
}

void SessionDriver::send(session::SessionCommand command) {
  // Unlike request, this awaits no reply, and the send result is not reported.
  commands_.try_send(command);
}

bool SessionDriver::ended(std::chrono::milliseconds limit) {
  return eventually([&] { return ended_->load(); }, limit);
}

MqttConfig mqtt_config(unsigned short port, std::string client_id, std::string username,
                       std::string password, bool clean_session) {
  return MqttConfig{"127.0.0.1",         port,         std::move(client_id), std::move(username),
                    std::move(password), clean_session};
}

}  // namespace tarnwick::test
