/*
 * Checks utf8_lossy, is_valid_utf8 and trim_unicode_whitespace. Each lossy case also checks that
 * the output is valid, and that the input counts as valid exactly when it comes through unchanged.
 */
#include "system/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::system {
namespace {

struct LossyCase {
  const char* label;
  std::string input;
  std::string expected;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalBadSubpart) {
  EXPECT_EQ(utf8_lossy(GetParam().input), GetParam().expected);
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(GetParam().input)));
  // Ties the validity check to the lossy conversion: the input is valid exactly when replacement
  // leaves it unchanged.
  EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().input == GetParam().expected);
}

const std::string kFffd = "\xEF\xBF\xBD";

// A truncated three-byte sequence is one maximal bad subpart and gives one mark. In the surrogate
// and overlong cases no prefix can start a valid sequence, so each byte gets its own mark. A valid
// four-byte sequence is kept whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Lossy,
    ::testing::Values(LossyCase{"ascii", "eth0", "eth0"}, LossyCase{"chinese_kept", "网口", "网口"},
                      LossyCase{"lone_ff",
                                "a\xFF"
                                "b",
                                "a" + kFffd + "b"},
                      LossyCase{"two_bad_bytes_two_marks", "\xFF\xFE", kFffd + kFffd},
                      LossyCase{"truncated_three_byte_sequence_is_one_mark", "\xE2\x82", kFffd},
                      LossyCase{"surrogate_encoding_refused", "\xED\xA0\x80",
                                kFffd + kFffd + kFffd},
                      LossyCase{"overlong_refused", "\xC0\xAF", kFffd + kFffd},
                      LossyCase{"four_byte_kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.label); });

struct TrimCase {
  const char* label;
  std::string input;
  std::string expected;
};

class UnicodeTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(UnicodeTrim, RemovesWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode_whitespace(GetParam().input), GetParam().expected);
}

// White space here includes ASCII blanks, the ideographic space, no-break space and next line, but
// not zero-width space. Only the ends are trimmed, so the inner space of "a b" stays, and input
// that is all white space becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeTrim,
    ::testing::Values(TrimCase{"ascii_blanks", " \t a b \r\n", "a b"},
                      TrimCase{"ideographic_space", "\xE3\x80\x80名\xE3\x80\x80", "名"},
                      TrimCase{"only_white_space", " \xE3\x80\x80\xC2\xA0\n", ""},
                      TrimCase{"next_line_and_nbsp", "\xC2\x85x\xC2\xA0", "x"},
                      TrimCase{"zero_width_space_is_not_white", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                      TrimCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnwick::system
