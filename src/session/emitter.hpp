#pragma once
// How a session reports to the page: frames (traffic and log lines) and states.

#include "model/payloads.hpp"
#include "session/channel.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::session {

// A tx or rx frame that finds this many frames waiting for the pump is counted and dropped.
inline constexpr std::size_t kFrameCapacity = 256;
// Info and error frames say what happened to the session (the peer closed, a send failed): they
// queue past a channel full of traffic, up to this many more, so a flood does not swallow the
// reason it ended with. A source that says more than that while the page lags is counted and
// dropped like traffic: the room stays bounded.
inline constexpr std::size_t kNoticeFrameRoom = 256;

using DroppedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Held by the session task (and by each connection task of a TCP server). Copies share the
// channels and the dropped-frame counter; the pump ends once every copy is gone.
// Neither emit ever waits: a slow page costs frames (counted), never the transport's speed.
class SessionEmitter {
 public:
  SessionEmitter(std::string session_id, Sender<FrameEvent> frame_tx, Sender<StateEvent> state_tx,
                 DroppedCounter dropped_frames);

  void emit_frame(FrameDirection direction, std::span<const std::uint8_t> bytes,
                  std::optional<std::string> text = std::nullopt,
                  std::optional<std::string> peer = std::nullopt);

  void emit_state(SessionState state, std::optional<std::string> message,
                  std::vector<ClientInfo> clients = {},
                  std::optional<std::string> listen_addr = std::nullopt);

  // Frames lost before they reached the session (a datagram the system dropped because the
  // socket's receive buffer was full) go into the same report as the ones dropped here.
  void count_dropped(std::uint64_t frames) {
    dropped_frames_->fetch_add(frames, std::memory_order_relaxed);
  }

  const std::string& session_id() const { return session_id_; }

 private:
  std::string session_id_;
  Sender<FrameEvent> frame_tx_;
  Sender<StateEvent> state_tx_;
  DroppedCounter dropped_frames_;
};

struct NewEmitter {
  SessionEmitter emitter;
  Receiver<FrameEvent> frames;
  Receiver<StateEvent> states;
  DroppedCounter dropped_frames;
};

// frame_capacity is a parameter only so tests can make overflow cheap.
NewEmitter new_session_emitter(std::string session_id, std::size_t frame_capacity = kFrameCapacity);

// The local wall-clock time as HH:MM:SS.mmm (milliseconds truncated).
std::string now_text();

}  // namespace tarnwick::session
