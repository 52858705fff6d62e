/*
 * Drains a session's frame and state channels into the sink and reports dropped frames
 * periodically. FairTurns rotates among three sources: frames taken in batches of up to
 * kPumpFrameBatch, single states, and a report tick that flushes the dropped counter. Before each
 * emit, wait_for_sink holds back while the sink's backlog is over the limit. When no source has
 * anything, the loop races readiness waits only, so nothing already taken is lost. The loop ends
 * when both channels have ended, then reports dropped frames one last time.
 */
#include "session/event_pump.hpp"

#include "session/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace tarnwick::session {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// as_tuple hands errors such as a cancelled timer back as values instead of throwing them out of
// the coroutine.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The page's side may lag; hold back until it has caught up, without bound on the wait: the
// transport does not wait for us, it counts frames instead.
asio::awaitable<void> wait_for_sink(EventSink& sink, const PumpOptions& options,
                                    asio::steady_timer& timer) {
  // The sink gives no signal when it drains, so its backlog is polled every backlog_poll until it
  // is at or below the limit.
  while (sink.backlog() > options.sink_backlog_limit) {
    timer.expires_after(options.backlog_poll);
    co_await timer.async_wait(kTok);
  }
}

}  // namespace

void flush_dropped_frames(EventSink& sink, const std::string& session_id,
                          std::atomic<std::uint64_t>& dropped_frames) {
  // exchange reads and resets in one atomic step, so drops counted by emitters in between are
  // neither lost nor reported twice.
  std::uint64_t n = dropped_frames.exchange(0);
  if (n == 0) return;
  FrameEvent report{
      session_id,  now_text(), FrameDirection::Info, {}, fmt::format("接收过快，已丢弃 {} 帧", n),
      std::nullopt};
  sink.emit(kFrameEventName, to_json(report));
}

asio::awaitable<void> run_event_pump(EventSink& sink, std::string session_id,
                                     Receiver<FrameEvent> frames, Receiver<StateEvent> states,
                                     DroppedCounter dropped_frames, PumpOptions options) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  asio::steady_timer backlog_timer(executor);
  Clock::time_point next_tick = Clock::now();  // the first tick is due at once
  bool frames_open = true;
  bool states_open = true;
  FairTurns turns(3);
  std::vector<FrameEvent> batch;
  batch.reserve(kPumpFrameBatch);
  // These indices are the three sources given to FairTurns.
  enum Source : std::size_t { kFrames, kStates, kTick };

  while (frames_open || states_open) {
    co_await turns.pace();
    bool took = false;
    for (std::size_t source : turns.order()) {
      if (source == kFrames && frames_open) {
        batch.clear();
        auto status = frames.try_receive_many(batch, kPumpFrameBatch);
        if (status == Received<FrameEvent>::Status::ended) {
          frames_open = false;
          took = true;
        } else if (status == Received<FrameEvent>::Status::item) {
          for (const FrameEvent& frame : batch) {
            co_await wait_for_sink(sink, options, backlog_timer);
            sink.emit(kFrameEventName, to_json(frame));
          }
          took = true;
        }
      } else if (source == kStates && states_open) {
        auto got = states.try_receive();
        if (got.ended()) {
          states_open = false;
          took = true;
        } else if (got.item) {
          co_await wait_for_sink(sink, options, backlog_timer);
          sink.emit(kStateEventName, to_json(*got.item));
          took = true;
        }
      } else if (source == kTick && frames_open) {
        Clock::time_point now = Clock::now();
        if (now >= next_tick) {
          flush_dropped_frames(sink, session_id, *dropped_frames);
          // A late tick counts once; the next is one period after it was seen.
          next_tick = now + options.report_interval;
          took = true;
        }
      }
      // Stopping at the first source that took something makes the next turn start from a fresh
      // random source.
      if (took) break;
    }
    if (took) continue;

    // Nothing at hand: wait for readiness only, so a lost race takes nothing.
    tick.expires_at(next_tick);
    if (frames_open && states_open) {
      co_await (frames.async_ready(kTok) || states.async_ready(kTok) || tick.async_wait(kTok));
    } else if (frames_open) {
      co_await (frames.async_ready(kTok) || tick.async_wait(kTok));
    } else if (states_open) {
      co_await states.async_ready(kTok);
    }
    // The turn had to wait, so the run of immediate turns that triggers a yield starts again.
    turns.waited();
  }
  flush_dropped_frames(sink, session_id, *dropped_frames);
}

}  // namespace tarnwick::session
