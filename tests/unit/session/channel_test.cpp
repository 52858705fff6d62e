/*
 * Tests the session channel primitives. make_channel gives a Sender and a Receiver over a queue of
 * a given capacity or kUnbounded, with try_send results, senders waiting in order, items that skip
 * the wait, and receive, ready and matching waits as coroutines. make_reply gives a one-shot
 * answer, and FairTurns orders the polling of several sources. Coroutine tests run on an
 * io_context through run_bounded, so a hang fails the test instead of blocking it.
 */
#include "session/channel_send.hpp"
#include "session/channel.hpp"
#include "session/select.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace tarnwick::session {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// as_tuple turns errors, such as the cancellation of the losing side of an || race, into values
// instead of exceptions.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Runs a coroutine on io until it finishes, bounded in time.
template <class F>
void run_bounded(asio::io_context& io, F body, std::chrono::milliseconds limit = 5000ms) {
  bool done = false;
  // The completion handler rethrows what the coroutine threw, so a failure inside it escapes
  // run_for into the test.
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  // run_for returns after the limit even if work remains, and that is how a hang becomes the
  // failure below.
  io.run_for(limit);
  ASSERT_TRUE(done) << "coroutine did not finish in time";
}

TEST(Channel, TrySendTellsOkFullAndClosed) {
  auto [tx, rx] = make_channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(a), TrySend::ok);
  EXPECT_EQ(tx.try_send(b), TrySend::ok);
  // Two items use up the capacity of 2; the item passed by reference is left as it was.
  EXPECT_EQ(tx.try_send(c), TrySend::full);
  EXPECT_EQ(c, 3);  // not taken
  rx.close();
  // The sender sees that the receiving end was closed.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(c), TrySend::closed);
}

TEST(Channel, QueuedItemsOutliveTheLastSender) {
  auto [tx, rx] = make_channel<std::string>(kUnbounded);
  for (int i = 0; i < 3; ++i) {
    std::string item = std::to_string(i);
    ASSERT_EQ(tx.try_send(item), TrySend::ok);
  }
  // The copy keeps a sender alive, so the channel does not end while one is left.
  Sender<std::string> copy = tx;
  tx.reset();
  EXPECT_TRUE(rx.try_receive().item.has_value());
  copy.reset();
  // Ended only once the queue is drained.
  EXPECT_EQ(*rx.try_receive().item, "1");
  EXPECT_EQ(*rx.try_receive().item, "2");
  // Ended only after the last sender has gone and the queue is empty.
  EXPECT_TRUE(rx.try_receive().ended());
}

TEST(Channel, EmptyIsNotEnded) {
  auto [tx, rx] = make_channel<int>(1);
  // Senders are left but nothing is queued, so the channel reports empty, not ended.
  EXPECT_TRUE(rx.try_receive().empty());
  tx.reset();
  EXPECT_TRUE(rx.try_receive().ended());
}

TEST(Channel, SendWaitsForRoomAndReceiveWakesIt) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  run_bounded(io, [&]() -> asio::awaitable<void> {
    int first = 1;
    EXPECT_EQ(tx.try_send(first), TrySend::ok);
    bool second_sent = false;
    // Runs apart so this coroutine can check that the send still waits while the channel is full.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sent = co_await async_send(tx, 2);
          EXPECT_TRUE(sent.has_value());
          second_sent = true;
        },
        asio::detached);
    asio::steady_timer timer(io);
    timer.expires_after(50ms);
    co_await timer.async_wait(kTok);
    EXPECT_FALSE(second_sent);  // still waiting for room
    EXPECT_EQ(*co_await rx.async_receive(), 1);
    EXPECT_EQ(*co_await rx.async_receive(), 2);
    // Taking the first item moved the waiting one in; its sender hears so on its own turn.
    co_await asio::post(io, asio::use_awaitable);
    EXPECT_TRUE(second_sent);
  });
}

TEST(Channel, ClosingTheReceiverGivesAWaitingSendItsItemBack) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(1);
  run_bounded(io, [&]() -> asio::awaitable<void> {
    std::string first = "queued";
    EXPECT_EQ(tx.try_send(first), TrySend::ok);
    // Posted so the close happens while the send below waits for room.
    asio::post(io, [&] { rx.close(); });
    auto sent = co_await async_send(tx, "waiting");
    EXPECT_FALSE(sent.has_value());
    if (!sent) {
      // The error carries the item that was never queued.
      EXPECT_EQ(sent.error(), "waiting");
    }
  });
}

// Room goes to the senders in the order they began to wait, and one that comes later may not go
// past them although a place is free at that moment.
TEST(Channel, WaitingSendersGetRoomInTheirOrder) {
  auto [tx, rx] = make_channel<int>(2);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(tx.try_send(i), TrySend::ok);
  std::vector<int> accepted;
  for (int i = 2; i < 6; ++i)
    tx.send_in_order(i, [&accepted, i](std::optional<int> back) {
      // An empty optional means the item was accepted; a value would be the item given back.
      if (!back) accepted.push_back(i);
    });
  std::vector<int> taken{*rx.try_receive().item};
  int late = 99;
  // The late item may not jump the four waiting senders.
  EXPECT_EQ(tx.try_send(late), TrySend::full);
  for (auto got = rx.try_receive(); got.item; got = rx.try_receive()) taken.push_back(*got.item);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // Each waiting sender heard of its acceptance in its own order.
  EXPECT_EQ(accepted, (std::vector<int>{2, 3, 4, 5}));
  // With no sender waiting and room free, an ordinary send works again.
  EXPECT_EQ(tx.try_send(late), TrySend::ok);
}

TEST(Channel, ClosingTheReceiverGivesEveryWaitingSenderItsItemBackInOrder) {
  auto [tx, rx] = make_channel<int>(1);
  int first = 0;
  ASSERT_EQ(tx.try_send(first), TrySend::ok);
  std::vector<int> back;
  for (int i = 1; i < 4; ++i)
    tx.send_in_order(i, [&back](std::optional<int> item) { back.push_back(item.value_or(-1)); });
  rx.close();
  // Each waiting item comes back to its own callback, in the order the sends were made.
  EXPECT_EQ(back, (std::vector<int>{1, 2, 3}));
  tx.send_in_order(4, [&back](std::optional<int> item) { back.push_back(item.value_or(-1)); });
  // A send on a closed channel gives its item straight back.
  EXPECT_EQ(back.back(), 4);
}

// An item that must not wait goes in past a full channel, behind what is queued and ahead of the
// waiting senders; one already queued stands for a second one.
TEST(Channel, SendNowGoesAheadOfWaitingSendersOnce) {
  auto [tx, rx] = make_channel<int>(1);
  int first = 0;
  ASSERT_EQ(tx.try_send(first), TrySend::ok);
  tx.send_in_order(1, [](std::optional<int>) {});
  auto is_urgent = [](int v) { return v == 9; };
  int urgent = 9;
  // No 9 is queued yet, so it goes in although the channel is full.
  EXPECT_EQ(tx.send_now(urgent, is_urgent), TrySend::ok);
  // A 9 is already queued, so this reports ok without adding another; the taken list holds only
  // one.
  EXPECT_EQ(tx.send_now(urgent, is_urgent), TrySend::ok);
  std::vector<int> taken;
  for (auto got = rx.try_receive(); got.item; got = rx.try_receive()) taken.push_back(*got.item);
  // First the queued item, then the urgent one, then the waiting sender's.
  EXPECT_EQ(taken, (std::vector<int>{0, 9, 1}));
  rx.close();
  EXPECT_EQ(tx.send_now(urgent, is_urgent), TrySend::closed);
}

TEST(Channel, ReceiveEndsWhenTheLastSenderGoesWhileWaiting) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  run_bounded(io, [&]() -> asio::awaitable<void> {
    // Posted so the last sender goes while the receive is already waiting.
    asio::post(io, [&] { tx.reset(); });
    EXPECT_FALSE((co_await rx.async_receive()).has_value());
  });
}

TEST(Reply, CarriesOneValueOrClosesUnanswered) {
  {
    auto [reply, answer] = make_reply<int>();
    reply.send(7);
    auto got = answer.try_receive();
    ASSERT_TRUE(got.item.has_value());
    EXPECT_EQ(*got.item, 7);
    // After its one value the answer is ended.
    EXPECT_TRUE(answer.try_receive().ended());
  }
  {
    auto [reply, answer] = make_reply<int>();
    { auto dropped = std::move(reply); }
    // Dropping the reply unanswered ends the answer.
    EXPECT_TRUE(answer.try_receive().ended());
  }
  {
    auto [reply, answer] = make_reply<int>();
    answer.close();
    reply.send(7);  // discarded without complaint
  }
}

TEST(Channel, ReadinessLosingARaceTakesNothingAndLeavesNoWaiter) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(8);
  run_bounded(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    timer.expires_after(10ms);
    // The timer wins because nothing is queued, and the losing ready wait is cancelled.
    auto won = co_await (rx.async_ready(kTok) || timer.async_wait(kTok));
    EXPECT_EQ(won.index(), 1u);
    int item = 5;
    EXPECT_EQ(tx.try_send(item), TrySend::ok);
    // A fresh wait sees the item at once; the cancelled one did not swallow the wake-up.
    timer.expires_after(1s);
    won = co_await (rx.async_ready(kTok) || timer.async_wait(kTok));
    EXPECT_EQ(won.index(), 0u);
    EXPECT_EQ(*rx.try_receive().item, 5);
  });
}

TEST(Channel, WaitForMatchingItemIgnoresOthersWithoutSpinning) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(8);
  run_bounded(io, [&]() -> asio::awaitable<void> {
    int other = 1;
    tx.try_send(other);
    auto is_close = [](int v) { return v == 99; };
    asio::steady_timer timer(io);
    timer.expires_after(30ms);
    auto first = co_await (rx.async_wait_for(is_close, kTok) || timer.async_wait(kTok));
    EXPECT_EQ(first.index(), 1u);  // the queued 1 does not count
    // Posted so the 99 arrives while the loop below waits.
    asio::post(io, [&] {
      int close = 99;
      tx.try_send(close);
    });
    timer.expires_after(1s);
    int wakes = 0;
    // The loop is capped at ten wakes, so a wait that keeps waking on the queued 1 still ends.
    while (!rx.any_queued(is_close) && wakes < 10) {
      co_await (rx.async_wait_for(is_close, kTok) || timer.async_wait(kTok));
      ++wakes;
    }
    EXPECT_TRUE(rx.any_queued(is_close));
    // Two wakes at most, so the non-matching item does not keep waking a wait that ignores it.
    EXPECT_LE(wakes, 2);
  });
}

// Two producers on other threads keep two channels busy; one loop selects between them the way a
// session does. Every item must arrive exactly once, in order per channel.
TEST(FairSelect, NothingTakenIsEverLostWithTwoReadySources) {
  // Capacity 16 is far below 20000 items, so the producers fill the channels and then send as room
  // appears.
  constexpr int kItems = 20000;
  asio::io_context io;
  asio::thread_pool producers(2);
  auto [tx_a, rx_a] = make_channel<int>(16);
  auto [tx_b, rx_b] = make_channel<int>(16);
  auto produce = [](Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) co_await async_send(tx, i);
  };
  asio::co_spawn(producers, produce(std::move(tx_a)), asio::detached);
  asio::co_spawn(producers, produce(std::move(tx_b)), asio::detached);

  // next holds the value expected next from each channel, which is also the count received so far.
  int next[2] = {0, 0};
  int out_of_order = 0;
  run_bounded(
      io,
      [&]() -> asio::awaitable<void> {
        Receiver<int>* sources[2] = {&rx_a, &rx_b};
        bool open[2] = {true, true};
        FairTurns turns(2);
        while (open[0] || open[1]) {
          co_await turns.pace();
          bool took = false;
          // Tries the sources in the order FairTurns gives, takes at most one item, then starts a
          // new turn.
          for (std::size_t s : turns.order()) {
            if (!open[s]) continue;
            auto got = sources[s]->try_receive();
            if (got.empty()) continue;
            took = true;
            if (got.ended()) {
              open[s] = false;
            } else if (*got.item != next[s]++) {
              ++out_of_order;
            }
            break;
          }
          if (took) continue;
          // Nothing was ready: waits until either open source has an item or ends.
          if (open[0] && open[1])
            co_await (rx_a.async_ready(kTok) || rx_b.async_ready(kTok));
          else
            co_await sources[open[0] ? 0 : 1]->async_ready(kTok);
          turns.waited();
        }
      },
      20000ms);
  // Joins the producers so they have finished before the counts are checked.
  producers.join();
  EXPECT_EQ(next[0], kItems);
  EXPECT_EQ(next[1], kItems);
  EXPECT_EQ(out_of_order, 0);
}

TEST(FairSelect, AlwaysReadySourcesAreServedEvenly) {
  FairTurns turns(3);
  int first[3] = {0, 0, 0};
  // Over 3000 orders each source should come first about 1000 times; the bounds allow 200 either
  // way.
  for (int i = 0; i < 3000; ++i) ++first[*turns.order().begin()];
  for (int count : first) {
    EXPECT_GT(count, 800);
    EXPECT_LT(count, 1200);
  }
}

TEST(FairSelect, PaceLetsOtherTasksRunOnABusyThread) {
  asio::io_context io;
  int busy_turns_when_other_ran = -1;
  int turns_done = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FairTurns turns(2);
        // Stops as soon as the posted handler has run, or after 1000 turns.
        for (turns_done = 0; turns_done < 1000 && busy_turns_when_other_ran < 0; ++turns_done)
          co_await turns.pace();
      },
      asio::detached);
  // Posted after the busy coroutine was spawned, so it can run only when pace yields.
  asio::post(io, [&] { busy_turns_when_other_ran = turns_done; });
  io.run_for(5s);
  EXPECT_GE(busy_turns_when_other_ran, 0);
  // pace must yield within 128 turns for the handler to have run by then.
  EXPECT_LE(busy_turns_when_other_ran, 128);
}

}  // namespace
}  // namespace tarnwick::session
