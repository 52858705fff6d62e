/*
 * Packs session events into two channels that the event pump drains. Frames go to a bounded
 * channel and are counted rather than waited for when it is full; states go to a channel made with
 * kUnbounded. new_session_emitter creates both channels and one dropped-frame counter, and shares
 * that counter between the emitter and the pump. now_text stamps each frame with the local time.
 */
#include "session/emitter.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tarnwick::session {

SessionEmitter::SessionEmitter(std::string session_id, Sender<FrameEvent> frame_tx,
                               Sender<StateEvent> state_tx, DroppedCounter dropped_frames)
    : session_id_(std::move(session_id)),
      frame_tx_(std::move(frame_tx)),
      state_tx_(std::move(state_tx)),
      dropped_frames_(std::move(dropped_frames)) {}

void SessionEmitter::emit_frame(FrameDirection direction, std::span<const std::uint8_t> bytes,
                                std::optional<std::string> text, std::optional<std::string> peer) {
  const bool traffic = direction == FrameDirection::Tx || direction == FrameDirection::Rx;
  // A racy pre-check: if it says there is room but the channel fills meanwhile, try_send below
  // still reports full and the frame is counted there.
  if (traffic && frame_tx_.looks_full()) {  // dropped anyway: spare the copy and the time stamp
    dropped_frames_->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  FrameEvent event{session_id_,     now_text(),
                   direction,       std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                   std::move(text), std::move(peer)};
  // Info and Error frames may go up to kNoticeFrameRoom past the capacity, so the reason a session
  // ended outlives a traffic flood.
  const TrySend sent = traffic ? frame_tx_.try_send(event)
                               : frame_tx_.try_send_past_capacity(event, kNoticeFrameRoom);
  // Only a full channel counts as a drop; a closed channel loses the frame without counting it.
  if (sent == TrySend::full) dropped_frames_->fetch_add(1, std::memory_order_relaxed);
}

void SessionEmitter::emit_state(SessionState state, std::optional<std::string> message,
                                std::vector<ClientInfo> clients,
                                std::optional<std::string> listen_addr) {
  StateEvent event{session_id_, state, std::move(message), std::move(clients),
                   std::move(listen_addr)};
  // The send result is ignored.
  state_tx_.try_send(event);
}

NewEmitter new_session_emitter(std::string session_id, std::size_t frame_capacity) {
  auto [frame_tx, frame_rx] = make_channel<FrameEvent>(frame_capacity);
  auto [state_tx, state_rx] = make_channel<StateEvent>(kUnbounded);
  // The same counter goes to the emitter, which adds to it, and to the pump, which reads and
  // resets it.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  return NewEmitter{
      SessionEmitter(std::move(session_id), std::move(frame_tx), std::move(state_tx), dropped),
      std::move(frame_rx), std::move(state_rx), dropped};
}

std::string now_text() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto whole = floor<seconds>(now);
  // The sub-second remainder. For example, at 14:03:07.0427 this gives 42, so milliseconds are
  // truncated, not rounded.
  auto millis = duration_cast<milliseconds>(now - whole).count();
  // Converting to local time takes a process-wide lock; frames come far more often than seconds
  // change, so each thread keeps the text of its last second.
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached_text;
  // Whole seconds since the epoch serve as the cache key, so the local time is converted at most
  // once per second per thread.
  std::int64_t second = whole.time_since_epoch().count();
  if (second != cached_second) {
    std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    cached_text = fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
    cached_second = second;
  }
  // Joins the cached seconds with zero-padded milliseconds, for example "14:03:07.042".
  return fmt::format("{}.{:03}", cached_text, millis);
}

}  // namespace tarnwick::session
