/*
 * Checks MQTT topic names and filters and matches a topic against a filter level by level.
 * next_level cuts off one '/'-separated level at a time, and its exhausted flag tells a trailing
 * empty level apart from the end of the text.
 */
#include "kxltbox/topic.hpp"

#include "kxltbox/utf8.hpp"

namespace kxltbox::connection {

namespace {

// Cuts the next level off text; false when no level is left.
bool next_level(std::string_view& text, bool& exhausted, std::string_view& level) {
  // The flag matters for trailing slashes: "a/" yields "a", then "", then nothing, and an empty
  // text still yields one empty level.
  if (exhausted) {
    return false;
  }
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    level = text;
    exhausted = true;
  } else {
    level = text.substr(0, slash);
    text.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

bool topic_matches_filter(std::string_view topic, std::string_view filter) {
  // Topics starting with '$' match no filter here, not even an identical one.
  if (!topic.empty() && topic.front() == '$') {
    return false;
  }
  bool topic_done = false;
  bool filter_done = false;
  std::string_view filter_level;
  std::string_view topic_level;
  while (next_level(filter, filter_done, filter_level)) {
    // A '#' matches whatever is left, including nothing, so "a/#" matches "a".
    if (filter_level == "#") {
      return true;
    }
    if (!next_level(topic, topic_done, topic_level) || topic_level == "#") {
      return false;
    }
    if (filter_level != "+" && filter_level != topic_level) {
      return false;
    }
  }
  // Every filter level has matched, but the topic must be used up too, so "a/b" does not match
  // "a/b/".
  return topic_done;
}

bool has_valid_wildcards(std::string_view filter) {
  if (filter.empty()) {
    return false;
  }
  bool done = false;
  std::string_view level;
  while (next_level(filter, done, level)) {
    // A '#' must be a whole level and the last one.
    if (level.find('#') != std::string_view::npos && (level != "#" || !done)) {
      return false;
    }
    if (level.find('+') != std::string_view::npos && level != "+") {
      return false;
    }
  }
  return true;
}

bool is_valid_topic_text(std::string_view text) {
  // 65535 is the largest size a two-byte length prefix can carry.
  return !text.empty() && text.size() <= 65535 && text.find('\0') == std::string_view::npos &&
         utf8::is_valid(text);
}

}  // namespace kxltbox::connection
