/*
 * Checks the JSON reader against exact outputs: each ParseCase text is parsed, and either its
 * compact rewriting by to_string or the full error text with line and column must match. Three
 * table suites cover numbers, structure and strings. The TextReader tests then drive the
 * step-by-step reader directly, calling enter, key or element, colon, value and leave in the order
 * the text is written. Parsed values come back with keys in byte order and only the last of a
 * repeated key, whereas the step reader hands members back in text order with every repeat.
 */
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tarnwick::json {
namespace {

// A text and what parsing it gives: the compact writing of the value, or the exact error.
struct ParseCase {
  std::string name;
  std::string text;
  std::string value;  // empty when an error is expected
  // Picks the branch in the test: an empty error means success is expected, and only then is value
  // compared.
  std::string error;
};

// Lets gtest show a failing case by its input text rather than as raw struct bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.text;
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesValueOrMessage) {
  const ParseCase& c = GetParam();
  auto v = parse(c.text);
  if (c.error.empty()) {
    // The streamed message is built only when the assertion fails, so v.error() is read only when
    // v holds an error; the same holds for *v on the error branch below.
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(to_string(*v), c.value);
  } else {
    ASSERT_FALSE(v) << to_string(*v);
    EXPECT_EQ(v.error(), c.error);
  }
}

std::string nested(std::size_t depth) {
  // Depth 3 gives [[[]]]: depth brackets open, then as many close.
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":...: the n-th brace stands at column 5 * (n - 1) + 1.
std::string nested_objects(std::size_t depth) {
  std::string s;
  // Depth 2 gives {"a":{"a":1}}.
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s.append(depth, '}');
  return s;
}

// The lambda names each instance after ParseCase::name, so names must stay unique within a suite
// and use only letters, digits and underscores. Integers stay integers up to the full unsigned and
// signed 64-bit ranges; one past either end, -0, fractions and exponents become floats, written
// with a fractional part or an exponent. 1e-400 quietly underflows to 0.0, while 1e400 fails at
// its last character, column 5.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Parse,
    ::testing::Values(
        ParseCase{"Integer", "42", "42", ""}, ParseCase{"Negative", "-1", "-1", ""},
        ParseCase{"U64Max", "18446744073709551615", "18446744073709551615", ""},
        ParseCase{"I64Min", "-9223372036854775808", "-9223372036854775808", ""},
        // Beyond 64 bits, -0, fractions and exponents are floats.
        ParseCase{"AboveU64IsFloat", "18446744073709551616", "1.8446744073709552e+19", ""},
        ParseCase{"BelowI64IsFloat", "-9223372036854775809", "-9.223372036854776e+18", ""},
        ParseCase{"MinusZeroIsFloat", "-0", "-0.0", ""},
        ParseCase{"WholeFraction", "9000.0", "9000.0", ""},
        ParseCase{"Exponent", "1e2", "100.0", ""}, ParseCase{"Fraction", "2.5", "2.5", ""},
        ParseCase{"Underflow", "1e-400", "0.0", ""},
        ParseCase{"Overflow", "1e400", "", "number out of range at line 1 column 5"},
        ParseCase{"LeadingZero", "01", "", "invalid number at line 1 column 2"},
        ParseCase{"BareMinus", "-x", "", "invalid number at line 1 column 2"},
        ParseCase{"PointWithoutDigits", "1.e5", "", "invalid number at line 1 column 3"},
        ParseCase{"ExponentWithoutDigits", "[1e]", "", "invalid number at line 1 column 4"},
        ParseCase{"PlusSign", "+1", "", "expected value at line 1 column 1"}),
    [](const auto& info) { return info.param.name; });

// Error columns point at the offending character: in "[1] x" the x at column 5, in 129 nested
// lists the 129th bracket. For EOF errors the column is that of the last character read, and 0 for
// empty text. The byte order mark is not skipped and fails at column 1. In DeepObjectsBeyondLimit
// the 129th brace stands at 5 * 128 + 1 = 641.
INSTANTIATE_TEST_SUITE_P(
    Structure, Parse,
    ::testing::Values(
        ParseCase{"RepeatedKeyKeepsLast", R"({"a":1,"a":2})", R"({"a":2})", ""},
        ParseCase{"KeysInByteOrder", R"({"b":1,"B":2,"a":3})", R"({"B":2,"a":3,"b":1})", ""},
        ParseCase{"WhiteSpace", " \t\r\n[ 1 , { } ,[]]\n", "[1,{},[]]", ""},
        ParseCase{"Literals", "[true,false,null]", "[true,false,null]", ""},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF[]", "", "expected value at line 1 column 1"},
        ParseCase{"Empty", "", "", "EOF while parsing a value at line 1 column 0"},
        ParseCase{"TrailingCharacters", "[1] x", "", "trailing characters at line 1 column 5"},
        ParseCase{"TwoValues", "{}{}", "", "trailing characters at line 1 column 3"},
        ParseCase{"OpenList", "[", "", "EOF while parsing a list at line 1 column 1"},
        ParseCase{"OpenObject", "{\"a\":1", "", "EOF while parsing an object at line 1 column 6"},
        ParseCase{"ListTrailingComma", "[1,]", "", "trailing comma at line 1 column 4"},
        ParseCase{"ObjectTrailingComma", R"({"a":1,})", "", "trailing comma at line 1 column 8"},
        ParseCase{"MissingColon", R"({"a" 1})", "", "expected `:` at line 1 column 6"},
        ParseCase{"KeyNotString", "{1:2}", "", "key must be a string at line 1 column 2"},
        ParseCase{"ListWithoutComma", "[1 2]", "", "expected `,` or `]` at line 1 column 4"},
        ParseCase{"ObjectWithoutComma", R"({"a":1 "b":2})", "",
                  "expected `,` or `}` at line 1 column 8"},
        ParseCase{"BadLiteral", "[trux]", "", "expected ident at line 1 column 5"},
        ParseCase{"ShortLiteral", "nul", "", "EOF while parsing a value at line 1 column 3"},
        ParseCase{"PositionOnLaterLine", "[\n  1,\n  x\n]", "",
                  "expected value at line 3 column 3"},
        ParseCase{"DepthAtLimit", nested(128), nested(128), ""},
        ParseCase{"DepthBeyondLimit", nested(129), "",
                  "recursion limit exceeded at line 1 column 129"},
        ParseCase{"DeepObjectsBeyondLimit", nested_objects(129), "",
                  "recursion limit exceeded at line 1 column 641"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Strings, Parse,
    ::testing::Values(
        ParseCase{"Escapes", R"(["\"\\\/\b\f\n\r\t"])", R"(["\"\\/\b\f\n\r\t"])", ""},
        ParseCase{"UnicodeEscapes", R"("\u00e9\u4e2d\ud83d\ude00")",
                  "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", ""},
        ParseCase{"NulEscape", R"("a\u0000b")", R"("a\u0000b")", ""},
        ParseCase{"RawUtf8", "\"\xE4\xB8\xAD\xE6\x96\x87\"", "\"\xE4\xB8\xAD\xE6\x96\x87\"", ""},
        ParseCase{"LoneLeadingSurrogate", R"("\ud800")", "",
                  "lone leading surrogate in hex escape at line 1 column 7"},
        ParseCase{"LeadingSurrogateBeforeOther", R"("\ud800\u0041")", "",
                  "lone leading surrogate in hex escape at line 1 column 13"},
        ParseCase{"LoneTrailingSurrogate", R"("\udc00")", "",
                  "lone leading surrogate in hex escape at line 1 column 7"},
        ParseCase{"BadEscape", R"("\x")", "", "invalid escape at line 1 column 3"},
        ParseCase{"BadHex", R"("\u12g4")", "", "invalid escape at line 1 column 6"},
        ParseCase{"ControlCharacter", "\"a\tb\"", "",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 3"},
        ParseCase{"InvalidUtf8", "\"a\xFF\"", "", "invalid unicode code point at line 1 column 3"},
        ParseCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", "",
                  "invalid unicode code point at line 1 column 2"},
        ParseCase{"UnterminatedString", "\"abc", "",
                  "EOF while parsing a string at line 1 column 4"}),
    [](const auto& info) { return info.param.name; });

// next_key yields an empty optional at the closing brace, and first is true only on the first
// call. Unlike parse, the reader gives both b members in text order, so b=1 comes before a and b=3
// after it.
TEST(TextReader, WalksMembersInTextOrderWithRepeats) {
  TextReader r(R"({"b":1,"a":[2],"b":3})");
  ASSERT_TRUE(r.enter_object());
  std::string seen;
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    ASSERT_TRUE(key) << key.error();
    if (!*key) break;
    ASSERT_TRUE(r.take_colon());
    auto v = r.read_value();
    ASSERT_TRUE(v) << v.error();
    seen += **key + "=" + to_string(*v) + ";";
  }
  ASSERT_TRUE(r.leave_object());
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(seen, "b=1;a=[2];b=3;");
}

TEST(TextReader, ErrorHereIsAfterWhatWasRead) {
  TextReader r("[\n  \"abc\" ]");
  ASSERT_TRUE(r.enter_array());
  ASSERT_TRUE(r.next_element(true).value());
  ASSERT_TRUE(r.read_value());
  EXPECT_EQ(r.error_here("x"), "x at line 2 column 7");
  EXPECT_EQ(r.error_next("y"), "y at line 2 column 8");
}

// After one element, leave_array reports the first thing past the comma: for "[1,2]" the 2 at
// column 4 is trailing characters, and for "[1,]" the ] at column 4 is a trailing comma.
TEST(TextReader, LeaveArrayRefusesLeftoverElements) {
  for (auto [text, message] : {std::pair{"[1,2]", "trailing characters at line 1 column 4"},
                               std::pair{"[1,]", "trailing comma at line 1 column 4"}}) {
    TextReader r(text);
    ASSERT_TRUE(r.enter_array());
    ASSERT_TRUE(r.next_element(true).value());
    ASSERT_TRUE(r.read_value());
    auto left = r.leave_array();
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error(), message);
  }
}

}  // namespace
}  // namespace tarnwick::json
