#pragma once

#include "kx/information_model/event/ievent_dao.hpp"

namespace kx::information_model::event {

/// An event store that keeps nothing: no events, no delivered number, no threads.
class EventDAODummy : public IEventDAO {
public:
  std::vector<Event> get_events(const std::string& statement,
                                const std::vector<QueryParameter>& parameters = {}) const override;
  std::uint32_t count_events(const std::string& statement,
                             const std::vector<QueryParameter>& parameters = {}) const override;
  bool add_event(const Event& event) override;
  void set_highest_event_id_delivered(std::int64_t id) override;
  std::int64_t get_highest_event_id_delivered() override;
  void clear() override;
};

} // namespace kx::information_model::event
