/*
 * Builds the seeded fixture: an event store without a file attached to the sample model, filled
 * with 15 events one second apart from a fixed start. address turns a model path into the absolute
 * address text that events carry as context. ids_of pulls event ids out of a JSON reply.
 */
#include "support/events.hpp"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kx/information_model/testing/sample_model.hpp"

namespace kx::information_model::json::test {

// dao is declared before model, so it exists when the model is made with it.
SeededModel::SeededModel()
    : dao(std::make_shared<event::EventDAO>(std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
      model(testing::make_sample_model(dao)) {
  const auto at = [this](const std::string& path) { return AbsolutePath(address(path)); };
  TimePoint time = date_time_from_iso8601_string("2024-03-05T10:00:00Z");
  // Time advances before each store, so ids 1 to 15 get 10:00:01 to 10:00:15. A refused event
  // throws rather than leaving a gap in the ids.
  const auto add = [&](event::Event event) {
    time += std::chrono::seconds(1);
    event.timestamp = time;
    if (!dao->add_event(event)) {
      throw std::runtime_error("event refused");
    }
  };
  event::Event start(at("."));
  start.message = "The event log has started.";
  start.type_id = "1111000.0";
  add(start);
  // i from 1 to 12 gives ids 2 to 13, with N1 at id 2 and N12 at id 13.
  for (int i = 1; i <= 12; ++i) {
    event::Event name(at("Devices/D1/Name"));
    name.priority = symbol_list::PRIORITY::Notice;
    name.message = "Name changed to \"N" + std::to_string(i) + "\".";
    name.subclass = event::SUBCLASS_VALUE_CHANGED;
    name.type_id = "1111000.502";
    add(name);
  }
  event::Event alarm(at("Units/U1/Functions/Temp"));
  alarm.priority = symbol_list::PRIORITY::Alarm;
  alarm.kind = symbol_list::KIND::coming;
  alarm.message = "Temperature above alert limit 40 degC.";
  alarm.procedural_context = at("Units/U1");
  alarm.subclass = event::SUBCLASS_VALUE_ALARM;
  alarm.type_id = "1111000.3";
  add(alarm);
  event::Event warning(at("Units/U1/Functions/Temp"));
  warning.priority = symbol_list::PRIORITY::Warn;
  warning.kind = symbol_list::KIND::going;
  warning.message = "Temperature above warning limit 35 degC.";
  warning.subclass = event::SUBCLASS_VALUE_ALARM;
  warning.type_id = "1111000.4";
  add(warning);
  // Waits until the queue is stored.
  if (dao->count_events("SELECT COUNT(id) FROM Event") != 15) {
    throw std::runtime_error("events not stored");
  }
}

std::string SeededModel::address(const std::string& path) const {
  return model->get_information_tree().get_item(Path(path), false).get_absolute_path().as_string();
}

std::vector<long> ids_of(const std::string& reply) {
  std::vector<long> ids;
  // An invalid reply makes parse throw, and a missing "events" or "id" makes at() throw.
  const nlohmann::json parsed = nlohmann::json::parse(reply);
  for (const nlohmann::json& event : parsed.at("events")) {
    ids.push_back(event.at("id").get<long>());
  }
  return ids;
}

} // namespace kx::information_model::json::test
