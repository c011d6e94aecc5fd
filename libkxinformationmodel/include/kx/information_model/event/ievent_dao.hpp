#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kx/information_model/event/event.hpp"

namespace kx::information_model::event {

/// One value bound to a positional placeholder of a query.
using QueryParameter = std::variant<std::string, std::int64_t, double>;

/// The event store of one device's model: accepts events without blocking and answers queries
/// over its table "Event" (columns id, timestamp, priority, kind, message, context,
/// proceduralContext, subclass, typeId).
class IEventDAO {
public:
  virtual ~IEventDAO();

  /// Runs one query yielding the nine columns of "Event" in table order; every request value is a
  /// placeholder of the statement and bound from parameters, in order. One record per row.
  virtual std::vector<Event> get_events(const std::string& statement,
                                        const std::vector<QueryParameter>& parameters = {}) const = 0;
  /// Runs one query whose first row's first column is a count; 0 when it yields no row.
  virtual std::uint32_t count_events(const std::string& statement,
                                     const std::vector<QueryParameter>& parameters = {}) const = 0;
  /// Accepts a copy of the event; false when the store refuses it (full or ending).
  virtual bool add_event(const Event& event) = 0;
  virtual void set_highest_event_id_delivered(std::int64_t id) = 0;
  /// -1 when no number was ever set.
  virtual std::int64_t get_highest_event_id_delivered() = 0;
  /// Removes every stored event; the numbering goes on.
  virtual void clear() = 0;
};

} // namespace kx::information_model::event
