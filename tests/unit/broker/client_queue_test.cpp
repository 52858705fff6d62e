/*
 * Exercises both ends of a client queue with a 100-byte limit, counting each wake callback that a
 * push hands back. The tests check when a wake fires, how take honours its byte budget, and what
 * closing, overflow and a vanished receiver do.
 */
#include "broker/client_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tarnwick::broker {
namespace {

SharedPacket packet_of(std::size_t size, std::uint8_t fill = 0) {
  return std::make_shared<const mqtt::Bytes>(size, fill);
}

struct QueueFixture : testing::Test {
  std::atomic<int> wakes{0};
  std::pair<QueueSender, QueueReceiver> ends = make_client_queue(100, [this] { ++wakes; });
  QueueSender& sender = ends.first;
  QueueReceiver& receiver = ends.second;
  std::vector<SharedPacket> out;

  void push(std::size_t size, std::uint8_t fill = 0) {
    // push returns a wake only when the receiver must be told, and the caller runs it.
    if (auto wake = sender.push(packet_of(size, fill))) wake();
  }
};

TEST_F(QueueFixture, WakesOnlyAReceiverThatAskedAndKeepsOrder) {
  push(10, 1);  // nobody waiting yet
  EXPECT_EQ(wakes, 0);
  ASSERT_EQ(receiver.take(out, 1000), QueueReceiver::Take::packets);
  // Finding the queue empty is what registers interest, so the next push wakes once and the one
  // after it does not.
  EXPECT_EQ(receiver.take(out, 1000), QueueReceiver::Take::empty);
  push(10, 2);
  push(10, 3);
  EXPECT_EQ(wakes, 1);
  ASSERT_EQ(receiver.take(out, 1000), QueueReceiver::Take::packets);
  // take appends to out, which still holds the first packet.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ((*out[0])[0], 1);
  EXPECT_EQ((*out[2])[0], 3);
}

TEST_F(QueueFixture, TakesAtLeastOnePacketAndStopsAtTheByteBudget) {
  push(30);
  push(30);
  push(30);
  ASSERT_EQ(receiver.take(out, 10), QueueReceiver::Take::packets);
  EXPECT_EQ(out.size(), 1u);
  // 30 + 30 equals the budget of 60, so both remaining packets fit.
  ASSERT_EQ(receiver.take(out, 60), QueueReceiver::Take::packets);
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(QueueFixture, ClosedOnlyAfterWhatWasQueuedIsTaken) {
  push(10);
  push(10);
  { QueueSender dropped = std::move(sender); }
  EXPECT_EQ(wakes, 1);  // told at once, although it had not asked
  EXPECT_TRUE(receiver.sender_gone());
  ASSERT_EQ(receiver.take(out, 1000), QueueReceiver::Take::packets);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(receiver.take(out, 1000), QueueReceiver::Take::closed);
}

TEST_F(QueueFixture, OverflowDropsTheBacklogAndEverythingAfter) {
  push(60);
  push(40);  // exactly at the limit
  EXPECT_FALSE(receiver.overflowed());
  // At 101 bytes the queue passes its limit: it is marked overflowed and the receiver is woken
  // without having asked.
  push(1);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(receiver.overflowed());
  push(1);
  EXPECT_EQ(receiver.take(out, 1000), QueueReceiver::Take::overflowed);
  EXPECT_TRUE(out.empty());
}

TEST_F(QueueFixture, PushAfterTheReceiverIsGoneIsDropped) {
  { QueueReceiver dropped = std::move(receiver); }
  push(10);
  EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace tarnwick::broker
