#pragma once

// Header-only: include it only from tests that link the information model library.

#include <string>
#include <vector>

#include "kx/information_model/event/event_dao_dummy.hpp"

namespace kx::testsupport {

/// An event store in memory that keeps every event added, in order.
class RecordingEvents : public kx::information_model::event::EventDAODummy {
 public:
  bool add_event(const kx::information_model::event::Event& event) override {
    events.push_back(event);
    return true;
  }

  /// The events whose type id starts with the prefix.
  std::vector<kx::information_model::event::Event> with_type_prefix(const std::string& prefix) const {
    std::vector<kx::information_model::event::Event> found;
    for (const auto& event : events) {
      if (event.type_id.rfind(prefix, 0) == 0) {
        found.push_back(event);
      }
    }
    return found;
  }

  std::vector<kx::information_model::event::Event> events;
};

}  // namespace kx::testsupport
