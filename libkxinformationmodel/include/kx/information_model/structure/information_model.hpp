#pragma once

#include <memory>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/structure/domain.hpp"

namespace kx::information_model {

/// The model of one device: a root domain of its own (a deep copy, with its own lock) and the
/// shared event store.
class InformationModel {
public:
  InformationModel(const Domain& root, std::shared_ptr<event::IEventDAO> event_dao);

  Domain& get_information_tree() { return *information_tree_; }
  const Domain& get_information_tree() const { return *information_tree_; }
  std::shared_ptr<event::IEventDAO> get_event_dao() { return event_dao_; }
  std::shared_ptr<event::IEventDAO> get_event_dao() const { return event_dao_; }

private:
  std::shared_ptr<Domain> information_tree_;
  std::shared_ptr<event::IEventDAO> event_dao_;
};

} // namespace kx::information_model
