// A packet that the broker's parsers refuse after the CONNECT is dropped without a reply, and the
// connection goes on: the client's next PINGREQ is answered, with nothing before its PINGRESP.
#include "../../unit/broker/hex.hpp"
#include "test_broker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::broker::test {
namespace {

using namespace std::chrono_literals;

struct Malformed {
  std::string name;
  std::vector<int> levels;
  // The packet at levels 3 and 4, and at level 5 where it differs (the property length).
  std::string bytes;
  std::string level5_bytes;
};

const std::vector<Malformed> kMalformed{
    {"PublishShorterThanATopicCount", {3, 4, 5}, "30 01 00", ""},
    {"PublishTopicBeyondTheBody", {3, 4, 5}, "30 03 00 05 61", ""},
    {"PublishTopicNotUtf8", {3, 4, 5}, "30 03 00 01 FF", ""},
    {"PublishQos1WithoutPacketId", {3, 4, 5}, "32 03 00 01 74", ""},
    {"PublishWithoutPropertyLength", {5}, "", "30 03 00 01 74"},
    {"SubscribeShorterThanItsPacketId", {3, 4, 5}, "82 01 00", ""},
    {"SubscribeFilterBeyondTheBody", {3, 4, 5}, "82 05 00 01 00 09 61", "82 06 00 01 00 00 09 61"},
    {"SubscribeFilterNotUtf8", {3, 4, 5}, "82 06 00 01 00 01 FF 01", "82 07 00 01 00 00 01 FF 01"},
    {"SubscribeWithoutPropertyLength", {5}, "", "82 02 00 01"},
    {"UnsubscribeShorterThanItsPacketId", {3, 4, 5}, "A2 01 00", ""},
    {"UnsubscribeFilterBeyondTheBody", {3, 4, 5}, "A2 05 00 01 00 09 61",
     "A2 06 00 01 00 00 09 61"},
    {"UnsubscribeFilterNotUtf8", {3, 4, 5}, "A2 05 00 01 00 01 FF", "A2 06 00 01 00 00 01 FF"},
    {"UnsubscribeWithoutPropertyLength", {5}, "", "A2 02 00 01"},
};

struct Case {
  int level;
  Malformed packet;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Malformed& m : kMalformed)
    for (int level : m.levels) out.push_back({level, m});
  return out;
}

class MalformedAfterConnect : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_NE(broker.start(), 0); }
  TestBroker broker;
};

TEST_P(MalformedAfterConnect, IsDroppedAndTheNextPingreqIsAnswered) {
  const Case& c = GetParam();
  RawClient client(broker.port());
  ASSERT_TRUE(client.connected());
  // CONNECT with the name MQTT, clean session, keep-alive 60 and an empty client id.
  const bool five = c.level == 5;
  ASSERT_TRUE(client.send(five ? hex("10 0D 00 04 4D 51 54 54 05 02 00 3C 00 00 00")
                               : hex("10 0C 00 04 4D 51 54 54 0" + std::to_string(c.level) +
                                     " 02 00 3C 00 00")));
  ASSERT_EQ(client.read(five ? 5 : 4), five ? hex("20 03 00 00 00") : hex("20 02 00 00"));

  const std::string& bytes =
      five && !c.packet.level5_bytes.empty() ? c.packet.level5_bytes : c.packet.bytes;
  ASSERT_TRUE(client.send(hex(bytes)));
  ASSERT_TRUE(client.send(hex("C0 00")));
  EXPECT_EQ(client.read(2), hex("D0 00")) << "the connection did not go on";
  EXPECT_TRUE(client.silent_for(100ms));
}

INSTANTIATE_TEST_SUITE_P(Packets, MalformedAfterConnect, testing::ValuesIn(cases()),
                         [](const auto& info) {
                           return info.param.packet.name + "_Level" +
                                  std::to_string(info.param.level);
                         });

}  // namespace
}  // namespace tarnwick::broker::test
