/*
 * Table-tests encode_payload, which turns a mode name, some text and a CRC flag into bytes or into
 * one exact error message. It also checks crc16_modbus against its check value. Each row expects
 * either bytes or the refusal text verbatim, so the wording of each message is tested too.
 */
#include "codec/payload_codec.hpp"
#include "codec/crc16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::codec {
namespace {

// An empty error means the row expects success and these bytes. Otherwise the bytes are ignored
// and the refusal text must match exactly.
struct Case {
  std::string mode;
  std::string payload;
  bool crc;
  std::vector<std::uint8_t> bytes;  // expected when error is empty
  std::string error = {};
};

// Lets gtest print a row by its mode and payload instead of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.mode << " [" << c.payload << "]";
}

class EncodePayload : public testing::TestWithParam<Case> {};

TEST_P(EncodePayload, GivesBytesOrTheExactRefusal) {
  const Case& c = GetParam();
  auto result = encode_payload(c.mode, c.payload, c.crc);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.bytes);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// Hex rows: the 0x and 0X prefixes, commas (ASCII and full-width), underscores and whitespace,
// including Unicode spaces, are skipped, so "0x01,0x03" gives 01 03. An odd digit count or an
// empty result is refused, and the first unknown character is named. Ascii rows: text goes out as
// UTF-8 bytes, with \r, \n, \t, \\, \0 and two-digit \xHH escapes. Other escapes, a short \x and a
// trailing backslash are refused, and the first fault wins. With crc set, the CRC follows the data
// low byte first: "123456789" has CRC 0x4B37 and ends 37 4B. Mode names match exactly, case and
// spaces included.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodePayload,
    testing::Values(
        // hexadecimal
        Case{"hex", "01 03 00 00 00 01", true, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        Case{"hex", "0x01,0x03", false, {0x01, 0x03}}, Case{"hex", "0X0A0B", false, {0x0A, 0x0B}},
        Case{"hex", "1，2_3 4", false, {0x12, 0x34}},
        Case{"hex", "00x1", false, {0x01}},  // 0 kept, then 0x dropped
        Case{"hex", "ff\t\n\u00a0\u3000\u2028EE", false, {0xFF, 0xEE}},
        Case{"hex", "A B C", false, {}, "HEX 位数必须是偶数"},
        Case{"hex", "12 3g", false, {}, "HEX 中有无法识别的字符: g"},
        Case{"hex", "0 x12", false, {}, "HEX 中有无法识别的字符: x"},
        Case{"hex", "12、34", false, {}, "HEX 中有无法识别的字符: 、"},
        Case{"hex", "-1", false, {}, "HEX 中有无法识别的字符: -"},
        Case{"hex", "0", false, {}, "HEX 位数必须是偶数"},
        Case{"hex", "0x", true, {}, "发送内容为空"}, Case{"hex", " , _", false, {}, "发送内容为空"},
        // text with escapes
        Case{"ascii", "AB\\r\\n", false, {0x41, 0x42, 0x0D, 0x0A}},
        Case{"ascii", "中", false, {0xE4, 0xB8, 0xAD}},
        Case{"ascii", "\\x7f\\0", false, {0x7F, 0x00}},
        // Broken UTF-8 goes out byte for byte, and a backslash ends a broken sequence.
        Case{"ascii", "\xE4\\n\xC3", false, {0xE4, 0x0A, 0xC3}},
        Case{"ascii", "\\\\\\t\\xAb", false, {0x5C, 0x09, 0xAB}},
        Case{"ascii",
             "123456789",
             true,
             {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x37, 0x4B}},
        Case{"ascii", "\\x4", false, {}, "\\x 需要两位十六进制"},
        Case{"ascii", "\\x", false, {}, "\\x 需要两位十六进制"},
        Case{"ascii", "\\x4g", false, {}, "无效转义 \\x4g"},
        Case{"ascii", "\\x中a", false, {}, "无效转义 \\x中a"},
        Case{"ascii", "abc\\", false, {}, "转义序列不完整"},
        Case{"ascii", "\\a", false, {}, "不支持的转义 \\a"},
        Case{"ascii", "\\N", false, {}, "不支持的转义 \\N"},
        Case{"ascii", "\\中", false, {}, "不支持的转义 \\中"},
        Case{"ascii", "\\q\\", false, {}, "不支持的转义 \\q"},  // first error wins
        Case{"ascii", "", true, {}, "发送内容为空"},
        // mode
        Case{"ASCII", "abc", false, {}, "未知编码: ASCII"}, Case{"", "zz", false, {}, "未知编码: "},
        Case{" hex", "00", false, {}, "未知编码:  hex"}));

// 0x4B37 is the standard CRC-16/MODBUS check value for "123456789". Empty input returns the
// initial register 0xFFFF unchanged.
TEST(Crc16Modbus, MatchesTheCheckValue) {
  const std::string check = "123456789";
  std::vector<std::uint8_t> bytes(check.begin(), check.end());
  EXPECT_EQ(crc16_modbus(bytes), 0x4B37);
  EXPECT_EQ(crc16_modbus({}), 0xFFFF);
}

}  // namespace
}  // namespace tarnwick::codec
