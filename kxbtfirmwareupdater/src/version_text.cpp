/*
 * Text helpers for the firmware updater: strict UTF-8 checking, taking a first line, pulling the
 * version out of "FW-VERSION:" lines and splitting a byte stream into bounded lines across reads.
 */
#include "version_text.hpp"

namespace kx::btfirmware {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Skips one or more digits from position; false when there is none.
bool skip_digits(std::string_view text, std::size_t& position) {
  const std::size_t start = position;
  while (position < text.size() && is_ascii_digit(text[position])) {
    ++position;
  }
  return position > start;
}

}  // namespace

// Each lead byte fixes the length and the range allowed for the second byte, which rejects
// overlong forms, surrogates and values above U+10FFFF; "\xED\xA0\x80" fails because ED caps the
// second byte at 0x9F.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (text.size() - i < length) {
      return false;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The carriage return is removed only when a newline followed it, so "1.2\r" without a newline
  // keeps it.
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

// "FW-VERSION: 1.20.3" gives "1.20.3"; "FW-VERSION:1.2.3", "FW-VERSION: 1.2" and "FW-VERSION:
// 1.2.3 " give nothing, since the prefix needs a blank after it and exactly three digit groups
// must end the line.
std::optional<std::string> parse_version_line(std::string_view line) {
  constexpr std::string_view prefix = "FW-VERSION:";
  if (line.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  std::size_t position = prefix.size();
  const std::size_t blanks = position;
  while (position < line.size() && is_ascii_space(line[position])) {
    ++position;
  }
  if (position == blanks) {
    return std::nullopt;
  }
  const std::size_t version = position;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) {
      if (position >= line.size() || line[position] != '.') {
        return std::nullopt;
      }
      ++position;
    }
    if (!skip_digits(line, position)) {
      return std::nullopt;
    }
  }
  if (position != line.size()) {
    return std::nullopt;
  }
  return std::string(line.substr(version));
}

// Bytes after the last newline wait in partial for the next call; a line longer than MAX_LINE
// after its carriage return is removed is dropped whole, and overlong stays set until its newline
// so the remainder is dropped too.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!overlong) {
      if (partial.size() + piece.size() > MAX_LINE + 1) {
        // One byte of slack for the carriage return that may end a line of MAX_LINE bytes.
        overlong = true;
        partial.clear();
      } else {
        partial.append(piece);
      }
    }
    if (end == std::string_view::npos) {
      break;
    }
    bytes.remove_prefix(end + 1);
    if (!partial.empty() && partial.back() == '\r') {
      partial.pop_back();
    }
    // A line of MAX_LINE + 1 bytes without a carriage return passes the check above but is dropped
    // here.
    if (!overlong && partial.size() <= MAX_LINE) {
      lines.push_back(std::move(partial));
    }
    partial.clear();
    overlong = false;
  }
  return lines;
}

}  // namespace kx::btfirmware
