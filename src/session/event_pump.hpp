#pragma once

#include "runtime/event_sink.hpp"
#include "session/emitter.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace tarnwick::session {

struct PumpOptions {
  // How often frames lost to a full channel are reported.
  std::chrono::steady_clock::duration report_interval = std::chrono::seconds(1);
  // Events the sink may hold undelivered before the pump stops handing it more. While the pump
  // holds back, the frame channel fills and further frames are counted, so a slow page costs
  // frames instead of memory. About two of the window's batches: one with the page, one ready.
  std::size_t sink_backlog_limit = 1024;
  std::chrono::steady_clock::duration backlog_poll = std::chrono::milliseconds(2);
};

// Frames taken from the channel per turn: one lock for many frames, so busy producers do not
// slow the pump down by contending for the channel with it on every frame. A stalled page thus
// holds back at most the channel's frames plus one batch.
inline constexpr std::size_t kPumpFrameBatch = 64;

inline constexpr std::string_view kFrameEventName = "session://frame";
inline constexpr std::string_view kStateEventName = "session://state";

// Takes a session's events from its two channels and hands their JSON to sink, in channel order.
// Ends once every emitter copy is gone and both channels are drained, after a last report of
// dropped frames.
asio::awaitable<void> run_event_pump(EventSink& sink, std::string session_id,
                                     Receiver<FrameEvent> frames, Receiver<StateEvent> states,
                                     DroppedCounter dropped_frames, PumpOptions options = {});

// Reports (and resets) the count of dropped frames straight to the sink, past the channel.
void flush_dropped_frames(EventSink& sink, const std::string& session_id,
                          std::atomic<std::uint64_t>& dropped_frames);

}  // namespace tarnwick::session
