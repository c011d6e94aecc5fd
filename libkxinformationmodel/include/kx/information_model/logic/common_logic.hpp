#pragma once

#include <chrono>

#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::information_model::logic {

/// Installs the derived state on every unit of the system (devices get none). Applying again adds
/// only what is missing. Failures of the logic propagate; what was installed before stays.
void apply_common_logic(pattern::System& system, std::chrono::milliseconds settle_time);

/// The unit's aggregate alarm state, then every function with its modes and sub-functions.
void apply_common_logic(pattern::unit::Unit& unit, std::chrono::milliseconds settle_time);

/// One function of the unit, also one added later: the unit's aggregate alarm state first takes
/// in whatever direct function it does not follow yet; then the function, its modes and its
/// sub-functions get the logic of their kinds (aggregate alarm state and history suggestion for
/// all; recently used set points for timers; alarm state to aggregate, recently used set points
/// (count 10) and the alarm monitor for control functions; alarm state to aggregate for lids and
/// doors). The unit's "UnitState" gates the recently used set points of all of them.
void apply_common_logic(pattern::unit::Unit& unit, pattern::unit::Function& function,
                        std::chrono::milliseconds settle_time);

/// Nothing: devices have no derived state.
void apply_common_logic(pattern::component::Device& device, std::chrono::milliseconds settle_time);

/// The reverse walks. They leave the history kinds and the alarm-monitor logic of control
/// functions (see withdraw_controlled_function_alarm_monitor_logic) in place.
void withdraw_common_logic(pattern::System& system);
void withdraw_common_logic(pattern::unit::Unit& unit);
void withdraw_common_logic(pattern::unit::Function& function);
void withdraw_common_logic(pattern::component::Device& device);

} // namespace kx::information_model::logic
