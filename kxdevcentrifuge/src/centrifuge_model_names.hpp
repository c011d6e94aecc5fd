#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::gateway::centrifuge_model {

inline const information_model::Name CENTRIFUGE("Centrifuge");
inline const information_model::Name TEMPERATURE("Temperature");
inline const information_model::Name LID("Lid");
inline const information_model::Name TIMER("TimerFunction");
inline const information_model::Name RCF("RCF");
inline const information_model::Name RPM("RPM");

/// Seconds as model milliseconds, saturated to the 64-bit range.
inline information_model::Duration to_duration(std::chrono::seconds seconds) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  const std::int64_t count = seconds.count();
  if (count > limit) {
    return information_model::Duration::max();
  }
  if (count < -limit) {
    return information_model::Duration::min();
  }
  return information_model::Duration(count * 1000);
}

}  // namespace kx::gateway::centrifuge_model
