/*
 * Tests the MQTT topic-filter and topic-name checks.
 */
#include "protocol/mqtt/topic_check.hpp"

#include <gtest/gtest.h>

namespace tarnwick::mqtt_client {
namespace {

struct FilterCase {
  const char* filter;
  bool valid;
};

class FilterCheck : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterCheck, WildcardsOnlyAsWholeLevels) {
  EXPECT_EQ(is_valid_filter(GetParam().filter), GetParam().valid) << GetParam().filter;
}

// A filter must be non-empty, + and # must each fill a whole level, and # only the last one; empty
// levels, as in a//b or /, are allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterCheck,
    testing::Values(FilterCase{"a/b", true}, FilterCase{"#", true}, FilterCase{"+", true},
                    FilterCase{"a/#", true}, FilterCase{"a/+/c", true}, FilterCase{"+/+", true},
                    FilterCase{"/#", true}, FilterCase{"a//b", true}, FilterCase{"/", true},
                    FilterCase{"", false}, FilterCase{"a/#/b", false}, FilterCase{"#/a", false},
                    FilterCase{"a#", false}, FilterCase{"a/b#", false}, FilterCase{"a/b+", false},
                    FilterCase{"+a/b", false}, FilterCase{"a/++", false}, FilterCase{"##", false}));

TEST(TopicCheck, NoWildcardAnywhere) {
  // Topic names accept spaces, non-ASCII text and empty levels but no + or # in any position.
  for (const char* topic : {"a/b", "/", "a b", "主题/1"}) EXPECT_TRUE(is_valid_topic(topic));
  for (const char* topic : {"a/+", "a/#", "#", "+", "a+b", "x#"})
    EXPECT_FALSE(is_valid_topic(topic));
}

}  // namespace
}  // namespace tarnwick::mqtt_client
