#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kx/device/incubator/incubator.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::gateway::incubator_detail {

namespace symbol_list = information_model::symbol_list;

inline const std::array<symbol_list::STATE, 4> CONTROLLER_STATE_TO_STATE = {
    symbol_list::STATE::Off, symbol_list::STATE::On, symbol_list::STATE::Error, symbol_list::STATE::On};

/// std::out_of_range for a state outside the table.
inline symbol_list::STATE to_state(device::incubator::ControllerState state) {
  return CONTROLLER_STATE_TO_STATE.at(static_cast<std::size_t>(static_cast<std::uint32_t>(state)));
}

/// count × factor milliseconds, saturated at the limits of the 64-bit range.
inline information_model::Duration saturated_milliseconds(std::int64_t count, std::int64_t factor) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
  if (count > largest / factor) {
    return information_model::Duration(largest);
  }
  if (count < smallest / factor) {
    return information_model::Duration(smallest);
  }
  return information_model::Duration(count * factor);
}

}  // namespace kx::gateway::incubator_detail
