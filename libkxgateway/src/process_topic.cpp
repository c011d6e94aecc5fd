/*
 * Extracts a process id from a topic of the form TOPIC_PROC "/" id suffix. process_id_of_topic
 * checks the prefix, the slash and the suffix, then passes the middle to parse_process_id. That
 * accepts only decimal digits whose value lies from 1 to the int32 maximum; leading zeros are
 * allowed, so "007" gives 7.
 */
#include "kx/gateway/process_topic.hpp"

#include <limits>

#include "kx/gateway/topics.hpp"

namespace kx::gateway {

std::optional<std::int32_t> parse_process_id(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char character : text) {
    if (character < '0' || character > '9') {
      return std::nullopt;
    }
    // The 64-bit accumulator is checked after every digit, so it never grows past one step beyond
    // the int32 limit; "2147483648" is rejected on its last digit.
    value = value * 10 + (character - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
  }
  if (value == 0) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> process_id_of_topic(std::string_view topic, std::string_view suffix) {
  const std::string_view prefix = TOPIC_PROC;
  if (topic.size() < prefix.size() + 1 + suffix.size() || topic.substr(0, prefix.size()) != prefix ||
      topic[prefix.size()] != '/' || topic.substr(topic.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::size_t begin = prefix.size() + 1;
  return parse_process_id(topic.substr(begin, topic.size() - suffix.size() - begin));
}

}  // namespace kx::gateway
