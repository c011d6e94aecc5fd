#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::btfirmware {

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// The text up to the first line feed, without it and without a carriage return right before it.
std::string_view first_line(std::string_view text);

/// The version of a line "FW-VERSION:" <one or more ASCII blanks> <digits>.<digits>.<digits> and
/// nothing else; the line comes without its line feed. Empty when the line does not match.
std::optional<std::string> parse_version_line(std::string_view line);

/// Cuts the byte stream of the serial line into lines. A partial line is kept until its line
/// feed arrives; the line feed and a carriage return before it are removed. A line longer than
/// MAX_LINE bytes is dropped whole.
class LineSplitter {
 public:
  static constexpr std::size_t MAX_LINE = 8192;

  /// The lines completed by these bytes, in order.
  std::vector<std::string> feed(std::string_view bytes);

 private:
  std::string partial;
  bool overlong = false;
};

}  // namespace kx::btfirmware
