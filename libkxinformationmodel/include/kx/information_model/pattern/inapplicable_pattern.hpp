#pragma once

#include <exception>
#include <string>

namespace kx::information_model::pattern_type {

/// A pattern type that does not fit what was required. what() is "Inapplicable pattern: "
/// followed by the type name.
class InapplicablePattern : public std::exception {
public:
  explicit InapplicablePattern(const std::string& pattern_type_name);
  const char* what() const noexcept override;

private:
  std::string message_;
};

} // namespace kx::information_model::pattern_type
