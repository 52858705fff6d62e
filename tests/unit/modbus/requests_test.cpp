/*
 * Checks the Modbus request helpers against fixed tables: the validators that return an optional
 * refusal message for a read or a write, the one-line texts that describe requests and read
 * results, the byte form of a read reply, the names of exception codes, and the clamped request
 * timeout. Each check is a value-parameterised gtest, so a table row is one input and its expected
 * output, and a std::nullopt refusal means the request is accepted. Refusal strings are shared
 * between the tables and the error-text test, so a changed message needs changing in one constant
 * only.
 */
#include "protocol/modbus/requests.hpp"
#include "protocol/modbus/modbus_failure.hpp"
#include "protocol/modbus/modbus_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::modbus {
namespace {

// One row for check_modbus_read: function code, read quantity, number of registers to write, and
// the expected refusal, nullopt when accepted.
struct ReadCheckCase {
  std::uint8_t function;
  std::uint16_t quantity;
  // Only function 23 consults this; rows for codes 1 to 4 give it nonzero values to show it is
  // ignored there.
  std::size_t write_count;
  std::optional<std::string> refusal;
};

class ReadCheck : public testing::TestWithParam<ReadCheckCase> {};

TEST_P(ReadCheck, RefusesOutsideTheLimitsOfItsFunction) {
  const auto& c = GetParam();
  EXPECT_EQ(check_modbus_read(c.function, c.quantity, c.write_count), c.refusal);
}

// Expected refusal texts are compared whole, so any change to the messages must be made here too.
const std::string kQuantity2000 = "数量必须在 1 到 2000 之间";
const std::string kQuantity125 = "数量必须在 1 到 125 之间";
const std::string kReadQuantity23 = "读取数量必须在 1 到 125 之间";
const std::string kWriteCount23 = "写入寄存器数量必须在 1 到 121 之间";
// Given for any code other than 1, 2, 3, 4 and 23, as the rows for 0, 5 and 24 show.
const std::string kReadCode = "读功能码只能是 01、02、03、04";

// Rows bracket each range at both ends: codes 1 and 2 accept 1 to 2000, codes 3 and 4 accept 1 to
// 125, and 23 takes a read of 1 to 125 plus a write list of 1 to 121; {1, 0, 5} shows a bad
// quantity is refused even with a write list.
INSTANTIATE_TEST_SUITE_P(
    Limits, ReadCheck,
    testing::Values(
        ReadCheckCase{1, 2000, 0, std::nullopt}, ReadCheckCase{1, 2001, 0, kQuantity2000},
        ReadCheckCase{2, 1, 0, std::nullopt}, ReadCheckCase{2, 0, 0, kQuantity2000},
        ReadCheckCase{1, 0, 5, kQuantity2000}, ReadCheckCase{2, 2000, 0, std::nullopt},
        ReadCheckCase{2, 2001, 0, kQuantity2000}, ReadCheckCase{3, 125, 0, std::nullopt},
        ReadCheckCase{3, 126, 0, kQuantity125}, ReadCheckCase{4, 0, 0, kQuantity125},
        ReadCheckCase{4, 125, 200, std::nullopt}, ReadCheckCase{4, 126, 0, kQuantity125},
        // 23: the read quantity is tested first, whatever the write list holds.
        ReadCheckCase{23, 126, 0, kReadQuantity23}, ReadCheckCase{23, 0, 5, kReadQuantity23},
        ReadCheckCase{23, 10, 0, kWriteCount23}, ReadCheckCase{23, 10, 122, kWriteCount23},
        ReadCheckCase{23, 125, 121, std::nullopt}, ReadCheckCase{23, 1, 1, std::nullopt},
        ReadCheckCase{0, 1, 0, kReadCode}, ReadCheckCase{5, 1, 0, kReadCode},
        ReadCheckCase{24, 1, 0, kReadCode}));

// One row for check_modbus_write: the sizes of the coil and register lists to build, and the
// expected refusal.
struct WriteCheckCase {
  std::uint8_t function;
  std::size_t coils;
  std::size_t registers;
  std::optional<std::string> refusal;
};

class WriteCheck : public testing::TestWithParam<WriteCheckCase> {};

// The lists are filled with true and 7, so only their lengths can decide the outcome here.
TEST_P(WriteCheck, TestsOnlyTheListItsFunctionUses) {
  const auto& c = GetParam();
  std::vector<bool> coils(c.coils, true);
  std::vector<std::uint16_t> registers(c.registers, 7);
  EXPECT_EQ(check_modbus_write(c.function, coils, registers), c.refusal);
}

const std::string kSingleCoil = "写单线圈需要一个 0 或 1";
const std::string kSingleRegister = "写单寄存器需要一个 0 到 65535 的值";
const std::string kCoils = "线圈数量必须在 1 到 1968 之间";
const std::string kRegisters = "寄存器数量必须在 1 到 123 之间";
const std::string kMask = "掩码写需要 AND 和 OR 两个值";
const std::string kWriteCode = "写功能码只能是 05、06、15、16、22";

// Code 5 needs exactly one coil and ignores registers ({5, 1, 9} passes), code 6 exactly one
// register and ignores coils, 15 takes 1 to 1968 coils, 16 takes 1 to 123 registers, and 22
// exactly two registers; read codes 3 and 23 are refused as write codes.
INSTANTIATE_TEST_SUITE_P(
    Limits, WriteCheck,
    testing::Values(WriteCheckCase{5, 1, 0, std::nullopt}, WriteCheckCase{5, 2, 0, kSingleCoil},
                    WriteCheckCase{5, 0, 1, kSingleCoil}, WriteCheckCase{5, 1, 9, std::nullopt},
                    WriteCheckCase{6, 0, 1, std::nullopt}, WriteCheckCase{6, 1, 0, kSingleRegister},
                    WriteCheckCase{6, 0, 2, kSingleRegister},
                    WriteCheckCase{15, 1968, 0, std::nullopt}, WriteCheckCase{15, 1969, 0, kCoils},
                    WriteCheckCase{15, 0, 3, kCoils}, WriteCheckCase{16, 0, 123, std::nullopt},
                    WriteCheckCase{16, 0, 124, kRegisters}, WriteCheckCase{16, 4, 0, kRegisters},
                    WriteCheckCase{22, 0, 2, std::nullopt}, WriteCheckCase{22, 0, 1, kMask},
                    WriteCheckCase{22, 0, 3, kMask}, WriteCheckCase{3, 1, 1, kWriteCode},
                    WriteCheckCase{0, 1, 1, kWriteCode}, WriteCheckCase{23, 0, 2, kWriteCode}));

struct ReadTextCase {
  std::uint8_t function;
  std::uint16_t address;
  std::uint16_t quantity;
  std::string text;
};

class ReadRequestText : public testing::TestWithParam<ReadTextCase> {};

TEST_P(ReadRequestText, NamesTheFunction) {
  const auto& c = GetParam();
  EXPECT_EQ(describe_modbus_read_request(c.function, c.address, c.quantity), c.text);
}

// The description does not validate: quantity 0 and address 65535 are printed as given, and an
// unknown code such as 7 keeps the bare prefix with no function name.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadRequestText,
    testing::Values(ReadTextCase{1, 0, 8, "读线圈 地址 0 数量 8"},
                    ReadTextCase{2, 10, 3, "读离散输入 地址 10 数量 3"},
                    ReadTextCase{3, 65535, 0, "读保持寄存器 地址 65535 数量 0"},
                    ReadTextCase{4, 1000, 125, "读输入寄存器 地址 1000 数量 125"},
                    ReadTextCase{23, 5, 2, "读写多个寄存器 地址 5 数量 2"},
                    ReadTextCase{7, 0, 1, "读 地址 0 数量 1"}));

struct WriteTextCase {
  std::uint8_t function;
  std::vector<bool> coils;
  std::vector<std::uint16_t> registers;
  std::string text;
};

class WriteRequestText : public testing::TestWithParam<WriteTextCase> {};

// The address is fixed at 40 so each row varies only the function and the lists.
TEST_P(WriteRequestText, CopesWithListsOfAnyLength) {
  const auto& c = GetParam();
  EXPECT_EQ(describe_modbus_write(c.function, 40, c.coils, c.registers), c.text);
}

// Single writes print the first element and ignore the rest, falling back to 0 on an empty list;
// code 5 reads only the coil list, so {5, {}, {9}} prints 0. Mask writes take AND then OR from the
// registers, each defaulting to 0, and an unknown code prints only the address.
INSTANTIATE_TEST_SUITE_P(
    Texts, WriteRequestText,
    testing::Values(WriteTextCase{5, {true}, {}, "写单线圈 地址 40 值 1"},
                    WriteTextCase{5, {false, true}, {}, "写单线圈 地址 40 值 0"},
                    WriteTextCase{5, {}, {9}, "写单线圈 地址 40 值 0"},
                    WriteTextCase{6, {}, {65535, 1}, "写单寄存器 地址 40 值 65535"},
                    WriteTextCase{6, {}, {}, "写单寄存器 地址 40 值 0"},
                    WriteTextCase{15, {true, false, true}, {}, "写多线圈 地址 40 数量 3"},
                    WriteTextCase{16, {true}, {1, 2}, "写多寄存器 地址 40 数量 2"},
                    WriteTextCase{22, {}, {61680, 15}, "掩码写 地址 40 AND 61680 OR 15"},
                    WriteTextCase{22, {}, {12}, "掩码写 地址 40 AND 12 OR 0"},
                    WriteTextCase{22, {}, {}, "掩码写 地址 40 AND 0 OR 0"},
                    WriteTextCase{3, {true}, {1}, "写 地址 40"}));

// Each coil becomes a whole byte, 0x01 or 0x00, rather than being packed eight to a byte.
TEST(ReadResult, CoilsAreOneBytePerBitAndListedAsDigits) {
  ModbusReadResult result{1, 0, std::vector<bool>{true, false, true}, std::nullopt};
  EXPECT_EQ(modbus_reply_bytes(result), (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));
  EXPECT_EQ(describe_modbus_read(result), "线圈 1 0 1");
}

// 258 is 0x0102, so it comes out high byte first as 01 02, and the zero register adds 00 00.
TEST(ReadResult, RegistersAreBigEndianAndListedInDecimal) {
  ModbusReadResult result{3, 0, std::nullopt, std::vector<std::uint16_t>{258, 0}};
  EXPECT_EQ(modbus_reply_bytes(result), (std::vector<std::uint8_t>{0x01, 0x02, 0x00, 0x00}));
  EXPECT_EQ(describe_modbus_read(result), "寄存器 258 0");
}

class ExceptionName : public testing::TestWithParam<std::pair<int, std::string>> {};

// The error text of an exception failure is the same name behind a fixed prefix, so one row checks
// both.
TEST_P(ExceptionName, NamesEveryCode) {
  const auto& [code, name] = GetParam();
  EXPECT_EQ(modbus_exception_name(static_cast<std::uint8_t>(code)), name);
  EXPECT_EQ(modbus_error_text(ModbusFailure::exception(static_cast<std::uint8_t>(code))),
            "从站异常: " + name);
}

// Codes 1 to 6, 8, 10 and 11 have names; every other code tried, including 7, 9, 0 and 255, is
// written as Custom with its decimal value.
INSTANTIATE_TEST_SUITE_P(
    Codes, ExceptionName,
    testing::Values(std::pair{1, "IllegalFunction"}, std::pair{2, "IllegalDataAddress"},
                    std::pair{3, "IllegalDataValue"}, std::pair{4, "ServerDeviceFailure"},
                    std::pair{5, "Acknowledge"}, std::pair{6, "ServerDeviceBusy"},
                    std::pair{7, "Custom(7)"}, std::pair{8, "MemoryParityError"},
                    std::pair{9, "Custom(9)"}, std::pair{10, "GatewayPathUnavailable"},
                    std::pair{11, "GatewayTargetDevice"}, std::pair{0, "Custom(0)"},
                    std::pair{255, "Custom(255)"}));

// mentions_transport must recognise transport texts built from both a system error code and an
// asio end-of-file, and must reject timeout, protocol, exception and validation texts.
TEST(ErrorText, OnlyATransportFailureEndsTheSession) {
  const std::string reset = modbus_error_text(ModbusFailure::transport(
      boost::system::error_code(ECONNRESET, boost::system::system_category())));
  // The transport text is a fixed prefix followed by the message of the error code.
  EXPECT_EQ(reset, "传输错误: Connection reset by peer (os error 104)");
  EXPECT_TRUE(mentions_transport(reset));
  EXPECT_TRUE(
      mentions_transport(modbus_error_text(ModbusFailure::transport(boost::asio::error::eof))));

  EXPECT_EQ(modbus_error_text(ModbusFailure::timeout()), "超时");
  // A protocol failure's text passes through unchanged, with no prefix.
  const std::string protocol = "reply has function code 4, expected 3";
  EXPECT_EQ(modbus_error_text(ModbusFailure::protocol(protocol)), protocol);
  // None of these texts, including the refusal messages, may be taken for a transport error.
  for (const std::string& text :
       {protocol, std::string("超时"), modbus_error_text(ModbusFailure::exception(2)), kQuantity125,
        kReadCode, kMask}) {
    EXPECT_FALSE(mentions_transport(text)) << text;
  }
}

class RequestTimeout : public testing::TestWithParam<std::pair<std::uint64_t, int>> {};

// The returned duration's count is compared directly, so each row gives the expected count after
// clamping.
TEST_P(RequestTimeout, IsHeldBetweenATenthOfASecondAndAMinute) {
  EXPECT_EQ(modbus_request_timeout(GetParam().first).count(), GetParam().second);
}

// Inputs below 100 rise to 100 and inputs above 60000 fall to 60000; UINT64_MAX checks that the
// clamp does not overflow.
INSTANTIATE_TEST_SUITE_P(Bounds, RequestTimeout,
                         testing::Values(std::pair<std::uint64_t, int>{0, 100},
                                         std::pair<std::uint64_t, int>{1, 100},
                                         std::pair<std::uint64_t, int>{100, 100},
                                         std::pair<std::uint64_t, int>{1500, 1500},
                                         std::pair<std::uint64_t, int>{60000, 60000},
                                         std::pair<std::uint64_t, int>{600000, 60000},
                                         std::pair<std::uint64_t, int>{UINT64_MAX, 60000}));

}  // namespace
}  // namespace tarnwick::modbus
