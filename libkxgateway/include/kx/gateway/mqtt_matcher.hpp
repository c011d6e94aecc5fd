#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kx::gateway {

/// Matches topics against one topic filter. "+" stands for one or more characters other than "/",
/// "#" for one or more characters of any kind; every other character is literal. So a/+/c matches
/// a/b/c but not a//c, and a/# matches a/b and a/b/c but neither a nor a/.
/// Built once per filter; matching is linear in the topic and filter lengths and never recurses.
class MqttMatcher {
 public:
  explicit MqttMatcher(std::string_view filter);
  virtual ~MqttMatcher() = default;

  /// Whether the whole topic matches the filter.
  bool match(std::string_view topic) const;

 private:
  std::string filter;
};

}  // namespace kx::gateway
