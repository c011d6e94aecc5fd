/*
 * Reports changes to a device's name and to each field of its physical location immediately,
 * stamped with the write time. Location uses one listener per field, all under the same name on
 * different variables, and each listener carries its field's label into the event. The raise and
 * withdraw results for location are true when at least one field succeeded.
 */
#include "kx/information_model/event/generation/name_location.hpp"

#include "framework.hpp"
#include "kx/information_model/event/definition/event_definitions.hpp"
#include "kx/information_model/pattern/component/physical_location.hpp"

namespace kx::information_model::event::generation {
namespace {

using pattern::Var;
using pattern::component::PhysicalLocation;

// One location field: the PhysicalLocation getter for its variable and the label put into the
// event.
struct Field {
  Var<std::string> (PhysicalLocation::*get)();
  const char* label;
};

// The order sets only the order of registration and removal; every field is visited on both paths.
const Field FIELDS[] = {
    {&PhysicalLocation::get_country_code, "Country code"},
    {&PhysicalLocation::get_state, "State"},
    {&PhysicalLocation::get_locality, "Locality"},
    {&PhysicalLocation::get_postal_code, "Postal code"},
    {&PhysicalLocation::get_street_1, "Street1"},
    {&PhysicalLocation::get_street_2, "Street2"},
    {&PhysicalLocation::get_organization, "Organization"},
    {&PhysicalLocation::get_site, "Site"},
    {&PhysicalLocation::get_building, "Building"},
    {&PhysicalLocation::get_room, "Room"},
    {&PhysicalLocation::get_position, "Position"},
};

} // namespace

bool raise_event_on_name_changed(IEventDAO& dao, Var<std::string>& name) {
  return name.insert_on_changed(ON_NAME_CHANGED, [&dao](const Var<std::string>& variable, const std::string& previous) {
    // A write that keeps the same text produces no event.
    if (variable.get() == previous) {
      return;
    }
    Event event = definition::create_event_on_name_changed(variable);
    detail::hand_over(dao, event, variable.get_timestamp());
  });
}

bool withdraw_event_on_name_changed(Var<std::string>& name) { return name.remove_on_changed(ON_NAME_CHANGED); }

bool raise_event_on_location_changed(IEventDAO& dao, pattern::component::Location& location) {
  PhysicalLocation physical = location.get_physical_location();
  bool added = false;
  for (const Field& field : FIELDS) {
    // Copied into a std::string so each listener owns its label.
    const std::string label = field.label;
    // The insert comes before the ||, so it runs for every field even after one has succeeded;
    // e.g. if only Room registers, added is still true.
    added = (physical.*field.get)().insert_on_changed(
                ON_LOCATION_CHANGED,
                [&dao, label](const Var<std::string>& variable, const std::string& previous) {
                  if (variable.get() == previous) {
                    return;
                  }
                  Event event = definition::create_event_on_location_changed(label, variable);
                  detail::hand_over(dao, event, variable.get_timestamp());
                }) ||
            added;
  }
  return added;
}

bool withdraw_event_on_location_changed(pattern::component::Location& location) {
  PhysicalLocation physical = location.get_physical_location();
  bool removed = false;
  for (const Field& field : FIELDS) {
    // Same ordering: every field's listener is removed, not just those up to the first success.
    removed = (physical.*field.get)().remove_on_changed(ON_LOCATION_CHANGED) || removed;
  }
  return removed;
}

} // namespace kx::information_model::event::generation
