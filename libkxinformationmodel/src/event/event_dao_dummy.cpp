/*
 * Implements the event DAO interface without storage: queries yield an empty list and zero, adding
 * reports failure and clearing does nothing.
 */
#include "kx/information_model/event/event_dao_dummy.hpp"

namespace kx::information_model::event {

std::vector<Event> EventDAODummy::get_events(const std::string&, const std::vector<QueryParameter>&) const {
  return {};
}

std::uint32_t EventDAODummy::count_events(const std::string&, const std::vector<QueryParameter>&) const {
  return 0;
}

bool EventDAODummy::add_event(const Event&) { return false; }

void EventDAODummy::set_highest_event_id_delivered(std::int64_t) {}

// Always -1, because the setter discards its argument.
std::int64_t EventDAODummy::get_highest_event_id_delivered() { return -1; }

void EventDAODummy::clear() {}

} // namespace kx::information_model::event
