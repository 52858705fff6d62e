#include "commands/reply_deadlines.hpp"
#include "commands/session_commands.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = ReplyDeadlines::Clock;

// Deadlines added out of order, one of them cancelled: each that passes is called once, in the
// order they pass, although the first timer was armed for the latest of them.
TEST(ReplyDeadlinesTest, ExpireInTheOrderTheyPassAndNotWhenCancelled) {
  boost::asio::io_context io;
  auto deadlines = ReplyDeadlines::create(io.get_executor());
  std::vector<int> fired;
  const auto start = Clock::now();
  deadlines->add(start + 300ms, [&] { fired.push_back(300); });
  deadlines->add(start + 20ms, [&] { fired.push_back(20); });
  const auto cancelled = deadlines->add(start + 100ms, [&] { fired.push_back(100); });
  deadlines->add(start + 150ms, [&] { fired.push_back(150); });
  deadlines->cancel(cancelled);
  io.run_for(5s);  // returns once no timer is left
  EXPECT_EQ(fired, (std::vector<int>{20, 150, 300}));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(deadlines->size(), 0u);
}

// A deadline that passes before the one the timer is armed for must not wait for it: each round
// adds one that has passed already while a far one is armed (first by add, then by the re-arm
// after the previous round fired). Only the order against a plain timer decides, never how long
// anything took: that timer merely stops a test whose deadline would wait for the far one.
TEST(ReplyDeadlinesTest, AnEarlierDeadlineAddedLaterDoesNotWaitForTheArmedOne) {
  boost::asio::io_context io;
  auto deadlines = ReplyDeadlines::create(io.get_executor());
  std::vector<std::string> fired;
  deadlines->add(Clock::now() + 24h, [&] { fired.push_back("far"); });
  for (const char* round : {"added while armed by add", "added while armed by the re-arm"}) {
    fired.clear();
    deadlines->add(Clock::now(), [&] { fired.push_back("passed"); });
    boost::asio::steady_timer bound(io, 20s);
    bound.async_wait([&](const boost::system::error_code& error) {
      if (!error) fired.push_back("bound");
    });
    while (fired.empty() && io.run_one() > 0) {
    }
    EXPECT_EQ(fired, (std::vector<std::string>{"passed"})) << round;
    bound.cancel();
    while (io.poll_one() > 0) {
    }
  }
  EXPECT_EQ(deadlines->size(), 1u);  // the far one, left to go with the io_context
}

// The session's reply and the deadline race for the one answer: whichever settles the call first
// is the only answer given, also when the reply came before the wait began.
TEST(WaitingCallTest, AnswersOnceWithWhicheverComesFirst) {
  boost::asio::io_context io;
  auto deadlines = ReplyDeadlines::create(io.get_executor());
  std::vector<CommandAnswer> answers;
  auto record = [&](CommandAnswer answer) { answers.push_back(std::move(answer)); };

  auto replied_at_once = std::make_shared<WaitingCall>(record);
  replied_at_once->finish(std::unexpected(std::string("QoS 只能是 0、1 或 2")));
  replied_at_once->wait_for_reply(deadlines, 0ms);

  auto never_replied = std::make_shared<WaitingCall>(record);
  never_replied->wait_for_reply(deadlines, 10ms);
  io.run_for(5s);
  never_replied->finish(CommandAnswer("null"));  // a late reply is discarded

  EXPECT_EQ(answers, (std::vector<CommandAnswer>{std::unexpected("QoS 只能是 0、1 或 2"),
                                                 std::unexpected("等待响应超时")}));
  EXPECT_EQ(deadlines->size(), 0u);
}

}  // namespace
}  // namespace tarnwick
