#pragma once

#include <cstdint>

namespace kx::information_model {

/// The kind of an item.
enum class ITEM_TYPE : std::uint8_t {
  DOMAIN = 0,
  VARIABLE = 1,
  LINK = 2,
};

} // namespace kx::information_model
