#pragma once

#include <string_view>

/// Topic and topic-filter rules of the lightweight client; no I/O.
namespace kxltbox::connection {

/// MQTT 3.1.1 matching of a topic against a filter, levels split at every "/" (empty levels
/// included): "+" matches any one level, "#" the rest (also no level at all, so "a/#" matches
/// "a"). A topic that begins with "$" matches no filter.
bool topic_matches_filter(std::string_view topic, std::string_view filter);

/// The wildcard rules of a subscription filter: not empty; a level holding "#" is exactly "#" and
/// the last one; a level holding "+" is exactly "+".
bool has_valid_wildcards(std::string_view filter);

/// Text a broker accepts as a topic or filter: not empty, at most 65535 bytes, well-formed UTF-8
/// without NUL.
bool is_valid_topic_text(std::string_view text);

}  // namespace kxltbox::connection
