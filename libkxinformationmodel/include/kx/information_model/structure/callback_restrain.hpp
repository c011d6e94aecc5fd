#pragma once

#include <cstdint>

namespace kx::information_model {

/// The reactions a variable write runs: the on-change hook, the named listeners, both or none.
enum class CALLBACK_RESTRAIN : std::uint8_t {
  NONE = 0,
  ON_CHANGE = 1,
  ON_CHANGED = 2,
  ALL = 3,
};

constexpr CALLBACK_RESTRAIN operator|(CALLBACK_RESTRAIN a, CALLBACK_RESTRAIN b) noexcept {
  return static_cast<CALLBACK_RESTRAIN>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

constexpr CALLBACK_RESTRAIN operator&(CALLBACK_RESTRAIN a, CALLBACK_RESTRAIN b) noexcept {
  return static_cast<CALLBACK_RESTRAIN>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}

constexpr CALLBACK_RESTRAIN operator~(CALLBACK_RESTRAIN a) noexcept {
  return static_cast<CALLBACK_RESTRAIN>(~static_cast<std::uint8_t>(a) & 3u);
}

/// Whether every flag of part is set in flags.
constexpr bool has_flag(CALLBACK_RESTRAIN flags, CALLBACK_RESTRAIN part) noexcept { return (flags & part) == part; }

} // namespace kx::information_model
