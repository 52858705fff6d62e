#pragma once
// The fair select of a session loop.
//
// A loop has several sources (its command channel, a socket, a timer ...). Each turn it tries
// them without waiting, starting at a random one and going on in rotation, and takes the first
// that has something. Only when none has anything does it wait, and then only on readiness
// (Receiver::async_ready, socket.async_wait, a timer) raced with operator||: a readiness wait
// that loses the race consumes nothing, so nothing taken is ever lost. Racing two operations that
// consume (two receives, a receive and a read) would drop whatever the loser had already taken.
//
//   FairTurns turns(2);
//   for (;;) {
//     co_await turns.pace();
//     bool took = false;
//     for (std::size_t source : turns.order()) {
//       took = source == 0 ? try_command() : try_read();
//       if (took) break;
//     }
//     if (!took) { co_await (commands.async_ready(tok) || socket.async_wait(read, tok));
//                  turns.waited(); }
//   }

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick::session {

namespace asio = boost::asio;

// A cheap per-thread generator; only fairness matters, not quality.
std::uint32_t fair_random();

class FairTurns {
 public:
  static constexpr std::size_t kMaxSources = 8;

  // A loop has a handful of sources; the order has room for kMaxSources of them.
  explicit FairTurns(std::size_t sources) : sources_(std::min(sources, kMaxSources)) {}

  // The order in which to try the sources this turn: a random first one, then rotation.
  struct Order {
    std::array<std::size_t, kMaxSources> index{};
    std::size_t count = 0;
    const std::size_t* begin() const { return index.data(); }
    const std::size_t* end() const { return index.data() + count; }
  };
  Order order() const {
    Order out;
    out.count = sources_;
    std::size_t first = sources_ > 1 ? fair_random() % sources_ : 0;
    for (std::size_t i = 0; i < sources_; ++i) out.index[i] = (first + i) % sources_;
    return out;
  }

  // Awaited at the top of every turn. A source that is always ready would keep the thread
  // forever, so after a run of turns that never had to wait the task yields to the runtime. The
  // run length varies between 64 and 128 so that many sessions do not yield in lockstep.
  asio::awaitable<void> pace() {
    if (++immediate_turns_ < budget_) co_return;
    immediate_turns_ = 0;
    budget_ = 64 + fair_random() % 65;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  // To be called after the turn had to wait: a wait gives the runtime its chance anyway.
  void waited() { immediate_turns_ = 0; }

  // How many turns in a row found something at once (for tests).
  std::size_t immediate_turns() const { return immediate_turns_; }

 private:
  std::size_t sources_;
  std::size_t immediate_turns_ = 0;
  std::size_t budget_ = 64;
};

}  // namespace tarnwick::session
