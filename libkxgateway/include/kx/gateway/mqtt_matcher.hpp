#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::gateway {

/// Matches topics against one topic filter. "+" stands for one or more characters other than "/",
/// "#" for one or more characters of any kind; every other character is literal. So a/+/c matches
/// a/b/c but not a//c, and a/# matches a/b and a/b/c but neither a nor a/. The wildcards keep this
/// meaning anywhere in the filter: "a+" matches "ab" and "a#b" matches "axyb".
/// Built once per filter; matching is linear in the topic length and never recurses.
class MqttMatcher {
 public:
  explicit MqttMatcher(std::string_view filter);
  virtual ~MqttMatcher() = default;

  /// Whether the whole topic matches the filter.
  bool match(std::string_view topic) const;

 private:
  enum class Kind { LITERAL, ONE_LEVEL, ANY, GENERAL };

  bool match_middle(std::string_view middle) const;

  Kind kind = Kind::LITERAL;
  // Literal text before the first and after the last wildcard.
  std::string prefix;
  std::string suffix;
  // Between them: one position per character the middle part must consume, each with the set of
  // bytes it accepts (bit-parallel over positions); a wildcard position may repeat.
  std::size_t positions = 0;
  std::size_t words = 0;
  std::vector<std::uint64_t> accepts;  // [byte * words + word]
  std::vector<std::uint64_t> repeats;  // [word]
};

}  // namespace kx::gateway
