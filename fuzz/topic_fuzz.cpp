// Topic filters and topics: the input's first line is the filter, the rest the topic. Matching
// never crashes; a filter without wildcards matches exactly its own text, and "#" anything
// non-empty.

#include "fuzz_check.hpp"
#include "kx/gateway/mqtt_matcher.hpp"

KX_FUZZ_TARGET(topic) {
  const std::string text = kx::fuzz::text_of(data, size);
  const auto split = text.find('\n');
  const std::string filter = text.substr(0, split);
  const std::string topic = split == std::string::npos ? std::string() : text.substr(split + 1);
  const kx::gateway::MqttMatcher matcher(filter);
  const bool matched = matcher.match(topic);
  if (filter.find_first_of("+#") == std::string::npos) {
    kx::fuzz::check(matched == (filter == topic), "a literal filter matches only itself");
    kx::fuzz::check(matcher.match(filter), "a literal filter matches its own text");
  }
  if (!topic.empty()) {
    kx::fuzz::check(kx::gateway::MqttMatcher("#").match(topic), "# matches every topic");
  }
  return 0;
}
