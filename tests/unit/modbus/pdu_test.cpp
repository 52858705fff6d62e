/*
 * Checks Modbus PDU building and reply checking. Each request builder must produce the exact bytes
 * of the application protocol. check_reply must sort a reply into success, a Modbus exception with
 * its code, or a protocol error with a description. The reply readers must unpack coil bits and
 * registers. check_reply takes the request as well as the reply, since whether a reply fits
 * depends on the function, counts, address and value asked for.
 */
#include "protocol/modbus/pdu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::modbus::pdu {
namespace {

struct BuildCase {
  std::string name;
  Bytes built;
  Bytes wire;
};

class RequestBytes : public testing::TestWithParam<BuildCase> {};

// Addresses, quantities and values follow the function code big-endian.
TEST_P(RequestBytes, MatchTheApplicationProtocol) {
  EXPECT_EQ(GetParam().built, GetParam().wire);
}

// For ten coils the byte count is 2 and the packed bits are 0xCD, then 0x01; for registers the
// byte count is twice the register count, so two registers give 4.
INSTANTIATE_TEST_SUITE_P(
    Functions, RequestBytes,
    testing::Values(
        BuildCase{"ReadCoils", read_request(1, 0x0013, 0x0013), {0x01, 0x00, 0x13, 0x00, 0x13}},
        BuildCase{"ReadHolding", read_request(3, 0x006B, 3), {0x03, 0x00, 0x6B, 0x00, 0x03}},
        BuildCase{
            "CoilOn", write_single_coil_request(0x00AC, true), {0x05, 0x00, 0xAC, 0xFF, 0x00}},
        BuildCase{"CoilOff", write_single_coil_request(1, false), {0x05, 0x00, 0x01, 0x00, 0x00}},
        BuildCase{
            "Register", write_single_register_request(1, 0x0304), {0x06, 0x00, 0x01, 0x03, 0x04}},
        // Ten coils 1 0 1 1 0 0 1 1 1 0: the first coil in the lowest bit of the first byte.
        BuildCase{"Coils",
                  write_multiple_coils_request(0x0013, {true, false, true, true, false, false, true,
                                                        true, true, false}),
                  {0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
        BuildCase{"Registers",
                  write_multiple_registers_request(1, std::vector<std::uint16_t>{0x000A, 0x0102}),
                  {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
        BuildCase{"Mask",
                  mask_write_register_request(4, 0x00F2, 0x0025),
                  {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
        BuildCase{"ReadWrite",
                  read_write_registers_request(3, 6, 0x000E,
                                               std::vector<std::uint16_t>{0x00FF, 0x00FF, 0x00FF}),
                  {0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00,
                   0xFF, 0x00, 0xFF}}),
    [](const auto& info) { return info.param.name; });

enum class Outcome { ok, exception, protocol };

struct ReplyCase {
  std::string name;
  Bytes request;
  Bytes reply;
  Outcome outcome;
  // Read only for Outcome::exception.
  std::uint8_t exception_code = 0;
};

class ReplyCheck : public testing::TestWithParam<ReplyCase> {};

// An exception reply must carry the request's function with the high bit set and exactly one code
// byte: 0x84 against a read of function 3, or a third byte, is a protocol error instead.
TEST_P(ReplyCheck, AcceptsOnlyTheAnswerToTheRequest) {
  const auto& c = GetParam();
  auto checked = check_reply(c.request, c.reply);
  switch (c.outcome) {
    case Outcome::ok:
      EXPECT_TRUE(checked.has_value());
      break;
    case Outcome::exception:
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, ModbusFailure::Kind::Exception);
      EXPECT_EQ(checked.error().exception_code, c.exception_code);
      break;
    case Outcome::protocol:
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, ModbusFailure::Kind::Protocol);
      EXPECT_FALSE(checked.error().description.empty());
      break;
  }
}

// Arguments are function code, start address and quantity, so ten coils need a byte count of 2 in
// the reply, and two registers need 4.
const Bytes kRead10Coils = read_request(1, 0, 10);
const Bytes kRead2Registers = read_request(3, 0, 2);
const Bytes kWrite2Registers =
    write_multiple_registers_request(7, std::vector<std::uint16_t>{1, 2});
const Bytes kCoilOn = write_single_coil_request(9, true);

// Write echoes must repeat the request: a single coil echo must match byte for byte, and a
// multiple write echo must match the address and quantity. In the read-write case one register is
// read, so the reply carries byte count 2.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyCheck,
    testing::Values(
        ReplyCase{"Coils", kRead10Coils, {0x01, 0x02, 0xFF, 0x03}, Outcome::ok},
        ReplyCase{"CoilsShortByteCount", kRead10Coils, {0x01, 0x01, 0xFF}, Outcome::protocol},
        ReplyCase{"CoilsLengthDisagrees", kRead10Coils, {0x01, 0x02, 0xFF}, Outcome::protocol},
        ReplyCase{"Registers", kRead2Registers, {0x03, 0x04, 0, 1, 0, 2}, Outcome::ok},
        ReplyCase{"RegistersOtherCount", kRead2Registers, {0x03, 0x02, 0, 1}, Outcome::protocol},
        ReplyCase{"OtherFunction", kRead2Registers, {0x04, 0x04, 0, 1, 0, 2}, Outcome::protocol},
        ReplyCase{"Exception", kRead2Registers, {0x83, 0x02}, Outcome::exception, 2},
        ReplyCase{"ExceptionCustom", kCoilOn, {0x85, 0x07}, Outcome::exception, 7},
        ReplyCase{"ExceptionOfOtherFunction", kRead2Registers, {0x84, 0x02}, Outcome::protocol},
        ReplyCase{"ExceptionTooLong", kRead2Registers, {0x83, 0x02, 0x00}, Outcome::protocol},
        ReplyCase{"Empty", kRead2Registers, {}, Outcome::protocol},
        ReplyCase{"EchoSingle", kCoilOn, kCoilOn, Outcome::ok},
        ReplyCase{
            "EchoSingleOtherValue", kCoilOn, {0x05, 0x00, 0x09, 0x00, 0x00}, Outcome::protocol},
        ReplyCase{"EchoMultiple", kWrite2Registers, {0x10, 0x00, 0x07, 0x00, 0x02}, Outcome::ok},
        ReplyCase{"EchoMultipleOtherQuantity",
                  kWrite2Registers,
                  {0x10, 0x00, 0x07, 0x00, 0x01},
                  Outcome::protocol},
        ReplyCase{"EchoMultipleOtherAddress",
                  kWrite2Registers,
                  {0x10, 0x00, 0x08, 0x00, 0x02},
                  Outcome::protocol},
        ReplyCase{"MaskEcho", mask_write_register_request(4, 1, 2),
                  mask_write_register_request(4, 1, 2), Outcome::ok},
        ReplyCase{"ReadWrite",
                  read_write_registers_request(0, 1, 5, std::vector<std::uint16_t>{9}),
                  {0x17, 0x02, 0x12, 0x34},
                  Outcome::ok}),
    [](const auto& info) { return info.param.name; });

TEST(ReplyData, BitsComeInAddressOrderAndStopAtTheQuantity) {
  // 0xCD = 1100 1101: coils 0..7 are 1 0 1 1 0 0 1 1; 0x01 gives coil 8; coil 9 and the padding
  // bits above it are not asked for.
  const Bytes reply{0x01, 0x02, 0xCD, 0xFD};
  EXPECT_EQ(reply_bits(reply, 10),
            (std::vector<bool>{true, false, true, true, false, false, true, true, true, false}));
}

TEST(ReplyData, RegistersAreBigEndian) {
  const Bytes reply{0x03, 0x04, 0x01, 0x02, 0xFF, 0x00};
  // Each register is high byte first: 01 02 gives 0x0102, and FF 00 gives 0xFF00.
  EXPECT_EQ(reply_registers(reply), (std::vector<std::uint16_t>{0x0102, 0xFF00}));
}

}  // namespace
}  // namespace tarnwick::modbus::pdu
