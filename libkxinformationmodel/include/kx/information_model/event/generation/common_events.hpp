#pragma once

#include <chrono>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

// Event generation over a whole model: every pair that applies, for the system's units and their
// functions, modes and sub-functions, and for its devices. The function enabled and function
// state listeners always settle for 1000 ms; the others for the given time. Running a
// registration again adds only what is missing and keeps the state of the listeners that are
// there. A missing mandatory child stops the walk with PathNotFoundException; what was
// registered before stays.
namespace kx::information_model::event::generation {

void raise_common_events(IEventDAO& dao, pattern::System& system, std::chrono::milliseconds settle);
/// Location and name; the settle time is not used.
void raise_common_events(IEventDAO& dao, pattern::component::Device& device, std::chrono::milliseconds settle);
void raise_common_events(IEventDAO& dao, pattern::unit::Unit& unit, std::chrono::milliseconds settle);
/// One function of the unit, its modes and its sub-functions.
void raise_common_events(IEventDAO& dao, pattern::unit::Unit& unit, pattern::unit::Function& function,
                         std::chrono::milliseconds settle);

void withdraw_common_events(pattern::System& system);
void withdraw_common_events(pattern::component::Device& device);
void withdraw_common_events(pattern::unit::Unit& unit);
void withdraw_common_events(pattern::unit::Function& function);

} // namespace kx::information_model::event::generation
