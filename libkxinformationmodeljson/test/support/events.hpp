#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kx/information_model/event/event_dao.hpp"
#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::json::test {

/// The sample model with a fresh in-memory event store holding 15 events, ids 1 to 15:
/// 1 the start of the log (Info, at the root); 2 to 13 "Name changed to "N1"." to "N12"."
/// (Notice, at Devices/D1/Name, type 1111000.502); 14 an alarm (Alarm, coming, at
/// Units/U1/Functions/Temp, procedural context Units/U1, type 1111000.3); 15 a warning (Warn,
/// going, at the same function, type 1111000.4).
struct SeededModel {
  SeededModel();

  std::shared_ptr<event::EventDAO> dao;
  std::shared_ptr<InformationModel> model;

  /// The address text of the item at the path.
  std::string address(const std::string& path) const;
};

/// The ids of the events in the reply's "events", in order.
std::vector<long> ids_of(const std::string& reply);

} // namespace kx::information_model::json::test
