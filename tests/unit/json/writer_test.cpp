/*
 * Checks the JSON writer: append_string's escaping and its replacement of invalid UTF-8,
 * Writer::number's shortest float digits, the two layouts of to_string, and byte arrays written
 * through the Writer's begin_object, key, value and end_object calls. The reader is used to
 * confirm that written text parses back to an equal value, so the two must agree on number kinds
 * and string escapes.
 */
#include "json/writer.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::json {
namespace {

struct StringCase {
  std::string name;
  std::string text;
  std::string written;
};

// Shows the case name, since the text can hold control and invalid bytes.
void PrintTo(const StringCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteString : public ::testing::TestWithParam<StringCase> {};

// Only the quote, the backslash and bytes below 0x20 are escaped, in the short form where one
// exists; 0x7F, the slash and valid multi-byte UTF-8 pass through. Invalid input is replaced piece
// by piece: the truncated pair E4 B8 gives one U+FFFD, while each byte of the encoded surrogate
// and of the overlong pair gives its own.
TEST_P(WriteString, EscapesOnlyWhatJsonNeeds) {
  std::string out;
  append_string(out, GetParam().text);
  EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WriteString,
    ::testing::Values(
        StringCase{"Plain", "tab-1", R"("tab-1")"},
        StringCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        StringCase{"NamedControls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        StringCase{"OtherControls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        StringCase{"DeleteAndSlashUnchanged", "\x7f/", "\"\x7f/\""},
        StringCase{"Chinese", "\xE5\xAF\xB9\xE7\xAB\xAF", "\"\xE5\xAF\xB9\xE7\xAB\xAF\""},
        StringCase{"FourByteUtf8", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        // Invalid UTF-8: each maximal invalid piece becomes one U+FFFD.
        StringCase{"InvalidByte",
                   "a\xFF"
                   "b",
                   "\"a\xEF\xBF\xBD"
                   "b\""},
        StringCase{"TruncatedSequence", "\xE4\xB8", "\"\xEF\xBF\xBD\""},
        StringCase{"TruncatedThenAscii", "\xE4\xB8x", "\"\xEF\xBF\xBDx\""},
        StringCase{"EncodedSurrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"Overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"LoneContinuation", "\x80", "\"\xEF\xBF\xBD\""}),
    [](const auto& info) { return info.param.name; });

struct NumberCase {
  std::string name;
  double value;
  std::string written;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.written;
}

class WriteNumber : public ::testing::TestWithParam<NumberCase> {};

// 1.0 keeps its .0 and -0.0 keeps its sign, so the text reads back as a float, which the as_double
// check confirms; exponents keep at least two digits, as in 1e-07.
TEST_P(WriteNumber, ShortestDigitsThatReadBackAsFloat) {
  std::string out;
  Writer(out).number(GetParam().value);
  EXPECT_EQ(out, GetParam().written);
  auto back = parse(out);
  ASSERT_TRUE(back) << back.error();
  ASSERT_NE(back->as_double(), nullptr) << out << " did not read back as a float";
  EXPECT_EQ(*back->as_double(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Floats, WriteNumber,
    ::testing::Values(NumberCase{"Whole", 1.0, "1.0"}, NumberCase{"MinusZero", -0.0, "-0.0"},
                      NumberCase{"Half", 2.5, "2.5"}, NumberCase{"Tenth", 0.1, "0.1"},
                      NumberCase{"Large", 1e300, "1e+300"}, NumberCase{"Small", 1e-7, "1e-07"},
                      NumberCase{"BeyondU64", 18446744073709551616.0, "1.8446744073709552e+19"}),
    [](const auto& info) { return info.param.name; });

// Keys come out in byte order whatever their input order, each nested level adds two spaces, empty
// {} and [] stay on one line, and no newline follows the last brace.
TEST(Writer, PrettyLayoutIndentsTwoSpacesAndKeepsEmptyContainersInline) {
  auto v = parse(R"({"b":[1,{"c":null}],"a":{},"e":[],"d":"x"})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(to_string(*v, Layout::Pretty),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\",\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(to_string(*v), R"({"a":{},"b":[1,{"c":null}],"d":"x","e":[]})");
}

// byte_array writes each byte as a decimal number in a list, and an empty one as [].
TEST(Writer, ByteArrayInsideObject) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("none");
  w.byte_array({});
  w.key("some");
  w.byte_array(std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255});
  w.key("all");
  w.byte_array(all);
  w.end_object();
  std::string expected_all = "[";
  for (int i = 0; i < 256; ++i) expected_all += std::to_string(i) + (i < 255 ? "," : "]");
  EXPECT_EQ(out, R"({"none":[],"some":[0,9,10,99,100,255],"all":)" + expected_all + "}");
}

// Each text must survive a write and a read in both layouts unchanged, including the 64-bit
// extremes, -0.0 and escaped control characters.
TEST(Writer, WrittenValuesReadBackEqual) {
  for (const char* text :
       {R"({"k":[1,-2,2.5,-0.0,"\u0001\"\\",true,null,{"z":{}}]})", "18446744073709551615",
        "-9223372036854775808", R"(["中文","\ud83d\ude00"])", "[[[[[[[]]]]]]]"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error();
    for (Layout layout : {Layout::Compact, Layout::Pretty}) {
      auto back = parse(to_string(*v, layout));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, *v) << text;
    }
  }
}

}  // namespace
}  // namespace tarnwick::json
