/*
 * Checks MqttMatcher against a fixed table, one filter of many levels, and a regular expression
 * built from random filters. Every test builds a matcher from a filter string and asks match()
 * about a topic. The meaning the tests hold it to is that "+" stands for one or more characters
 * other than "/", "#" for one or more characters of any kind, and every other byte is literal. The
 * last test writes that meaning as a std::regex and compares the two answers on 3000 random
 * filters with 20 random topics each, from a fixed seed so that any failure repeats.
 */
#include "kx/gateway/mqtt_matcher.hpp"

#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kx::gateway {
namespace {

// One row of the table: the filter, the topic and whether match() must accept the topic.
struct MatchCase {
  std::string filter;
  std::string topic;
  bool matches;
};

TEST(MqttMatcherTest, FilterMeaningTable) {
  // One 100 KiB level with no "/" in it. "x+x+x" matches it because each "+" can take a run of 'x'
  // between the literal x's. "x+y+x" cannot match because the level holds no 'y'.
  const std::string long_level(100 * 1024, 'x');
  const std::vector<MatchCase> cases = {
      // no wildcard: only the identical topic
      {"a/b/c", "a/b/c", true},
      {"a/b/c", "a/b/c/", false},
      {"a/b/c", "a/b", false},
      {"a/b/c", "A/b/c", false},
      {"", "", true},
      {"", "a", false},
      // "+": one or more characters other than "/"
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a/bbb/c", true},
      {"a/+/c", "a//c", false},
      {"a/+/c", "a/b/d/c", false},
      {"a/+", "a/b", true},
      {"a/+", "a/", false},
      {"a/+", "a/b/c", false},
      {"+", "abc", true},
      {"+", "", false},
      {"+", "/", false},
      {"+/+", "a/b", true},
      {"+/+", "/b", false},
      // "+" inside a level still means one or more non-"/" characters
      {"a+", "ab", true},
      {"a+", "a", false},
      {"a+", "a/", false},
      {"a+c", "abbc", true},
      {"a+c", "ac", false},
      {"++", "ab", true},
      {"++", "a", false},
      // "#": one or more characters of any kind
      {"a/#", "a/b", true},
      {"a/#", "a/b/c", true},
      {"a/#", "a/b/", true},
      {"a/#", "a", false},
      {"a/#", "a/", false},
      {"a/#", "a//", true},
      {"#", "x", true},
      {"#", "/", true},
      {"#", "", false},
      {"#/c", "a/b/c", true},
      {"#/c", "/c", false},
      {"a/#/c", "a/b/x/c", true},
      {"a/#/c", "a//c", false},
      {"a#b", "axyb", true},
      {"a#b", "ab", false},
      {"a/+/#", "a/b/c", true},
      {"a/+/#", "a/b/", false},
      {"com/korvalune/gateway/+/status", "com/korvalune/gateway/proc/status", true},
      {"com/korvalune/gateway/+/status", "com/korvalune/gateway/proc/x/status", false},
      // other characters are literal, regex metacharacters included
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
      {"a*", "aaa", false},
      {"a*", "a*", true},
      {"(x|y)", "x", false},
      {"(x|y)", "(x|y)", true},
      {"[ab]/+", "[ab]/c", true},
      {"a\\d", "a\\d", true},
      {"a\\d", "a5", false},
      {"a?", "a", false},
      {"^a$", "^a$", true},
      {"x/{2}", "x/{2}", true},
      // "#" covers line breaks and bytes beyond ASCII
      {"a/#", "a/b\nc", true},
      {"a/+", "a/\xc3\xbc", true},
      {std::string("a/\0/b", 5), std::string("a/\0/b", 5), true},
      {std::string("a/\0/b", 5), "a/", false},
      // very long topics
      {"a/+", "a/" + long_level, true},
      {"a/+/c", "a/" + long_level + "/c", true},
      {"a/+/c", "a/" + long_level + "/d", false},
      {"a/#", "a/" + long_level + "/" + long_level, true},
      {"x+x+x", long_level, true},
      {"x+y+x", long_level, false},
      {"+/+", long_level + "/" + long_level, true},
      {long_level, long_level, true},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters of each side go into the trace, so the long_level rows stay
    // readable. substr returns the whole string when it is shorter than that.
    SCOPED_TRACE("filter '" + c.filter.substr(0, 40) + "' topic '" + c.topic.substr(0, 40) + "'");
    // A new matcher is built for every row, so each row is checked on its own.
    EXPECT_EQ(MqttMatcher(c.filter).match(c.topic), c.matches);
  }
}

// Builds 40 groups "lN/+/" followed by "#", which gives 80 "+" and literal levels before the final
// wildcard. For level 0 the filter gains "l0/+/" and the topic gains "l0/v/".
TEST(MqttMatcherTest, FiltersLongerThanOneMachineWord) {
  std::string filter;
  std::string topic;
  for (int level = 0; level < 40; ++level) {
    filter += "l" + std::to_string(level) + "/+/";
    topic += "l" + std::to_string(level) + "/v/";
  }
  filter += "#";
  // "#" needs at least one character, so the topic ends in "end" rather than in the trailing "/".
  topic += "end";
  EXPECT_TRUE(MqttMatcher(filter).match(topic));
  // Cutting the last 4 characters removes "/end", and the "/" added back leaves "...l39/v/". That
  // gives "#" nothing to cover, so the match must fail.
  EXPECT_FALSE(MqttMatcher(filter).match(topic.substr(0, topic.size() - 4) + "/"));
  std::string wrong = topic;
  // "l39/" is 4 characters long, so this replaces the 'v' of the last "+" level with "/", giving
  // "l39///end". That last "+" then has an empty level, which it must refuse even at the far end
  // of a long filter.
  wrong[wrong.find("l39/v/") + 4] = '/';
  EXPECT_FALSE(MqttMatcher(filter).match(wrong));
}

// The filter's meaning written as the regular expression it stands for; "." is given as
// [\s\S] so that "#" covers every character.
TEST(MqttMatcherTest, AgreesWithTheRegularExpressionOnRandomFilters) {
  // Fixed seed: the same filters and topics come up in every run.
  std::mt19937 random(12345);
  const std::string filter_alphabet = "ab/+#";
  // Topics hold only the literals the filters can hold, so random filters often match and both
  // outcomes get tested.
  const std::string topic_alphabet = "ab/";
  auto random_text = [&random](const std::string& alphabet, int max_length) {
    // Lengths run from 0 to max_length inclusive, so empty filters and empty topics occur too.
    std::uniform_int_distribution<int> length(0, max_length);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (int i = length(random); i > 0; --i) {
      text += alphabet[pick(random)];
    }
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string filter = random_text(filter_alphabet, 7);
    std::string pattern;
    for (const char c : filter) {
      // "+" becomes "[^/]+" and "#" becomes "[\s\S]+". Every other filter character is 'a', 'b' or
      // '/', none of which is special in a regex, so each is copied as it is.
      pattern += c == '+' ? std::string("[^/]+") : c == '#' ? std::string("[\\s\\S]+") : std::string(1, c);
    }
    const std::regex expression(pattern);
    const MqttMatcher matcher(filter);
    for (int probe = 0; probe < 20; ++probe) {
      const std::string topic = random_text(topic_alphabet, 9);
      // regex_match only succeeds when the whole topic matches, which is the same anchoring
      // match() is expected to apply. ASSERT stops at the first disagreement and reports that
      // pair.
      ASSERT_EQ(matcher.match(topic), std::regex_match(topic, expression))
          << "filter '" << filter << "' topic '" << topic << "'";
    }
  }
}

}  // namespace
}  // namespace kx::gateway
