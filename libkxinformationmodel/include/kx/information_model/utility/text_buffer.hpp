#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace kx::information_model::utility {

/// A reply text being written: appends inline, without the string's calls per piece. The
/// string is kept at its full size; only the written part counts.
class TextBuffer {
public:
  explicit TextBuffer(std::size_t reserve) { buffer.resize(reserve); }

  TextBuffer& operator+=(char c) {
    room(1);
    buffer[length++] = c;
    return *this;
  }
  TextBuffer& operator+=(std::string_view text) {
    room(text.size());
    std::memcpy(buffer.data() + length, text.data(), text.size());
    length += text.size();
    return *this;
  }
  TextBuffer& operator+=(const char* text) { return *this += std::string_view(text); }
  void append(const char* text, std::size_t size) { *this += std::string_view(text, size); }
  void append(std::size_t count, char c) {
    room(count);
    std::memset(buffer.data() + length, c, count);
    length += count;
  }

  /// The first count bytes of a short array: all of it is copied at once (a fixed-size copy), only
  /// count bytes are kept.
  template <std::size_t N>
  void append_first(const char (&source)[N], std::size_t count) {
    room(N);
    std::memcpy(buffer.data() + length, source, N);
    length += count;
  }

  /// Room for size bytes written straight at the end; advance() keeps what was written.
  char* tail(std::size_t size) {
    room(size);
    return buffer.data() + length;
  }
  void advance(const char* written_end) { length = static_cast<std::size_t>(written_end - buffer.data()); }

  std::size_t size() const { return length; }
  /// The written bytes, to be overwritten in place.
  char* data() { return buffer.data(); }
  std::string take() {
    buffer.resize(length);
    return std::move(buffer);
  }

private:
  // The check inline, the growing apart: the appends stay small enough to be inlined, and the
  // length of a literal is then known where it is appended.
  void room(std::size_t size) {
    if (length + size > buffer.size()) {
      grow(size);
    }
  }
  [[gnu::noinline]] void grow(std::size_t size) { buffer.resize(std::max(buffer.size() * 2, length + size)); }

  std::string buffer;
  std::size_t length = 0;
};

} // namespace kx::information_model::utility
