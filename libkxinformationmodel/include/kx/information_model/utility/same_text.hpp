#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kx::information_model::utility {

namespace detail {
// The first and the last word of two texts of the same size, at least a word long.
template <typename Word>
bool same_words(const char* x, const char* y, std::size_t size) noexcept {
  Word x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::memcpy(&x0, x, sizeof(Word));
  std::memcpy(&y0, y, sizeof(Word));
  std::memcpy(&x1, x + size - sizeof(Word), sizeof(Word));
  std::memcpy(&y1, y + size - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}
} // namespace detail

/// Equality of two texts; for the short names of a model and of its requests the bytes are
/// compared in at most two overlapping words instead of by a library call.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t size = a.size();
  if (size != b.size()) {
    return false;
  }
  const char* const x = a.data();
  const char* const y = b.data();
  if (size > 16) {
    return std::memcmp(x, y, size) == 0;
  }
  if (size >= 8) {
    return detail::same_words<std::uint64_t>(x, y, size);
  }
  if (size >= 4) {
    return detail::same_words<std::uint32_t>(x, y, size);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

} // namespace kx::information_model::utility
