/*
 * Checks Modbus framing: TCP frames built with an MBAP header, RTU frames with a trailing CRC, and
 * how many bytes an RTU reply will take, predicted from its first bytes.
 */
#include "protocol/modbus/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarnwick::modbus::framing {
namespace {

TEST(TcpFrame, CarriesTransactionLengthAndUnit) {
  const Bytes pdu{0x03, 0x00, 0x00, 0x00, 0x0A};
  // The length counts the unit byte plus the PDU, 1 + 5 = 6, and the transaction is big-endian.
  EXPECT_EQ(tcp_frame(0x1234, 0xF7, pdu),
            (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0xF7, 0x03, 0x00, 0x00, 0x00, 0x0A}));
  const auto header = read_mbap_header(tcp_frame(0xFFFF, 255, pdu));
  EXPECT_EQ(header.transaction, 0xFFFF);
  EXPECT_EQ(header.protocol, 0);
  EXPECT_EQ(header.length, 6);
  EXPECT_EQ(header.unit, 255);
}

TEST(RtuFrame, AppendsTheCrcLowByteFirst) {
  // Slave 1, read 10 holding registers from 0: the CRC is 0xCDC5.
  const Bytes frame = rtu_frame(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x0A});
  // The CRC 0xCDC5 is appended as C5, then CD.
  EXPECT_EQ(frame, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_TRUE(rtu_crc_ok(frame));
  Bytes corrupted = frame;
  corrupted[3] ^= 0x01;
  EXPECT_FALSE(rtu_crc_ok(corrupted));
  // A three-byte frame is refused as well.
  EXPECT_FALSE(rtu_crc_ok(Bytes{0x01, 0x03, 0x00}));
}

struct LengthCase {
  Bytes head;
  std::optional<std::size_t> length;
};

class RtuReplyLength : public testing::TestWithParam<LengthCase> {};

TEST_P(RtuReplyLength, FollowsTheFunctionCode) {
  // nullopt means more bytes are needed. An exception reply is 5 bytes; for reads the third byte
  // is a byte count, so 0x14 gives 3 + 20 + 2 = 25. Write echoes are a fixed 8 bytes, mask write
  // 10, and function 0x2B yields 0 rather than nullopt.
  EXPECT_EQ(rtu_reply_length(GetParam().head), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, RtuReplyLength,
    testing::Values(LengthCase{{0x01}, std::nullopt}, LengthCase{{0x01, 0x83}, 5},
                    LengthCase{{0x01, 0x90, 0x02}, 5}, LengthCase{{0x01, 0x03}, std::nullopt},
                    LengthCase{{0x01, 0x03, 0x14}, 25}, LengthCase{{0x01, 0x01, 0x02}, 7},
                    LengthCase{{0x01, 0x02, 0xFA}, 255}, LengthCase{{0x01, 0x04, 0x02}, 7},
                    LengthCase{{0x01, 0x17, 0x04}, 9}, LengthCase{{0x01, 0x05}, 8},
                    LengthCase{{0x01, 0x06}, 8}, LengthCase{{0x01, 0x0F}, 8},
                    LengthCase{{0x01, 0x10}, 8}, LengthCase{{0x01, 0x16}, 10},
                    LengthCase{{0x01, 0x2B}, 0}));

}  // namespace
}  // namespace tarnwick::modbus::framing
