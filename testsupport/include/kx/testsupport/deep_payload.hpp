#pragma once

#include <cstddef>
#include <string>

namespace kx::testsupport {

/// A JSON text of 100,000 nested arrays, far deeper than the connection parses.
inline std::string deep_json_payload() { return std::string(100000, '[') + std::string(100000, ']'); }

/// The warning a service's connection logs when it drops such a payload arriving on topic.
inline std::string deep_payload_warning(const std::string& topic) {
  return "dropping the message on '" + topic + "': JSON document nested deeper than 128 levels";
}

/// How many of the messages (probe messages, with a payload text) are such warnings.
template <typename Messages>
std::size_t deep_payload_warnings(const Messages& messages) {
  std::size_t count = 0;
  for (const auto& message : messages) {
    count += message.payload.find("JSON document nested deeper than 128 levels") != std::string::npos;
  }
  return count;
}

}  // namespace kx::testsupport
