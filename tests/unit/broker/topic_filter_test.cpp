/*
 * Table-tests topic_matches over filter and topic pairs in two parameterised suites. Each
 * MatchCase holds one filter, one topic and the expected answer, and a failure prints both texts.
 */
#include "broker/topic_filter.hpp"

#include <gtest/gtest.h>

namespace tarnwick::broker {
namespace {

struct MatchCase {
  const char* filter;
  const char* topic;
  bool matches;
};

class TopicMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(TopicMatchTest, Matches) {
  EXPECT_EQ(topic_matches(GetParam().filter, GetParam().topic), GetParam().matches)
      << "filter '" << GetParam().filter << "' topic '" << GetParam().topic << "'";
}

// '+' takes exactly one level, even an empty one ("a/+" matches "a/" but not "a"). '#' also
// matches its parent level ("a/#" matches "a"), but not a longer first level. A '#' that is not
// last matches nothing here. '+' and '#' inside a longer level are literal, and empty levels count
// as levels.
INSTANTIATE_TEST_SUITE_P(
    Levels, TopicMatchTest,
    testing::Values(
        MatchCase{"a/b", "a/b", true}, MatchCase{"a/b", "a/b/", false},
        MatchCase{"a/b", "a", false}, MatchCase{"a/b", "a/c", false}, MatchCase{"a/+", "a/b", true},
        MatchCase{"a/+", "a/", true}, MatchCase{"a/+", "a", false},
        MatchCase{"a/+", "a/b/c", false}, MatchCase{"+", "", true}, MatchCase{"+", "a/b", false},
        MatchCase{"a/#", "a", true}, MatchCase{"a/#", "a/", true}, MatchCase{"a/#", "a/b/c", true},
        MatchCase{"a/#", "ab", false}, MatchCase{"a/b/#", "a", false}, MatchCase{"#", "", true},
        MatchCase{"#", "/", true}, MatchCase{"a/#/b", "a/x/b", false}, MatchCase{"+/+", "/", true},
        MatchCase{"/+", "/x", true}, MatchCase{"", "", true}, MatchCase{"", "a", false},
        MatchCase{"a", "+", false}, MatchCase{"+", "+", true}, MatchCase{"a+", "a+", true},
        MatchCase{"a+", "ab", false}, MatchCase{"#b", "#b", true}, MatchCase{"a//b", "a//b", true},
        MatchCase{"a/+/b", "a//b", true}));

// In these cases '#' and '+' match a $-topic at the first level as they match any other level. A
// filter without the '$' does not match.
INSTANTIATE_TEST_SUITE_P(DollarTopics, TopicMatchTest,
                         testing::Values(MatchCase{"#", "$SYS/x", true},
                                         MatchCase{"+/x", "$SYS/x", true},
                                         MatchCase{"+", "$SYS", true},
                                         MatchCase{"$SYS/#", "$SYS/broker/load", true},
                                         MatchCase{"SYS/#", "$SYS/x", false}));

}  // namespace
}  // namespace tarnwick::broker
