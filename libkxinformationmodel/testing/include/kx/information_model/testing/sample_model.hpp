#pragma once

#include <memory>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::testing {

/// The model the server and event tests share. Its root is a common.System ("kxdemo/SN0001"):
/// - "Units/U1" with the functions "Temp" (control, double, with an alarm monitor), "Timer",
///   "Lid" (with the alarm "Alarms/Open") and "Mix" (multi-modal, modes "Heat" and "Cool");
/// - "Devices/D1" with its name "Box A" and an empty physical location;
/// - "Types": a common.Any domain with one variable per value type (see the source).
/// Variables a client may set are writable; "PV" is not. No listeners are installed.
std::shared_ptr<InformationModel> make_sample_model(std::shared_ptr<event::IEventDAO> event_dao = nullptr);

} // namespace kx::information_model::testing
