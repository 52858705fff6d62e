// The tool's own MQTT session against its own broker.

#include "../../unit/broker/hex.hpp"
#include "session_driver.hpp"
#include "test_broker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwick::broker::test {
namespace {

using namespace std::chrono_literals;

TEST(OwnSessionTest, QosTwoPublishesCompleteSoTheInFlightWindowNeverFills) {
  TestBroker broker;
  ASSERT_NE(broker.start(), 0);
  RawClient watcher(broker.port());
  ASSERT_TRUE(watcher.send(hex("10 0C 00 04 4D 51 54 54 04 02 00 3C 00 00")));
  ASSERT_EQ(watcher.read(4), hex("20 02 00 00"));
  ASSERT_TRUE(watcher.send(hex("82 06 00 01 00 01 74 00")));
  ASSERT_EQ(watcher.read(5), hex("90 03 00 01 00"));

  tarnwick::test::SessionDriver s{"s1", tarnwick::test::mqtt_config(broker.port(), "quill")};
  ASSERT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port())));
  // One more than the session keeps in flight: without PUBREC and PUBCOMP the last of these,
  // and everything after it, would never leave the session.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(s.publish("t", "q2", 2, false));
  ASSERT_TRUE(s.publish("t", "last", 0, false));

  const mqtt::Bytes q2 = hex("30 05 00 01 74 71 32");
  const mqtt::Bytes last = hex("30 07 00 01 74 6C 61 73 74");
  const auto got = watcher.read(101 * q2.size() + last.size(), 10s);
  ASSERT_EQ(got.size(), 101 * q2.size() + last.size());
  EXPECT_EQ(mqtt::Bytes(got.end() - long(last.size()), got.end()), last);
  EXPECT_TRUE(watcher.silent_for(100ms));  // each QoS 2 message was routed once
}

}  // namespace
}  // namespace tarnwick::broker::test
