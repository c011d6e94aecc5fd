#pragma once

#include <string>
#include <string_view>

namespace kx::information_model {

/// One element name of an item tree: empty, or runs of [A-Za-z0-9_-] joined by single dots.
class Name {
public:
  /// Throws InvalidPathException when the text is not a valid name.
  Name(std::string text);
  Name(const char* text);

  /// True for the empty text and for every text of the name grammar; never throws.
  static bool verify(std::string_view text) noexcept;
  /// A character of the runs a name is made of.
  static constexpr bool is_name_character(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  const std::string& as_string() const noexcept { return text_; }
  operator const std::string&() const noexcept { return text_; }

private:
  std::string text_;
};

} // namespace kx::information_model
