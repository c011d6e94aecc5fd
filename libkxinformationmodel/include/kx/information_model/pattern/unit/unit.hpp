#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::pattern::unit {

/// The part of a device engaged for its primary use (type common.Unit, with an identity): its
/// state, its aggregate alarm state, the devices associated with it and its general information;
/// a name, functions, programming and an event catalog appear only when a caller adds them.
class Unit : public Pattern {
public:
  static const Path PATH_ASSOCIATED_DEVICES;
  static const Path PATH_ITEM_NAME;
  static const Path PATH_NAME;
  static const Path PATH_AGGREGATE_ALARM_STATE;
  static const Path PATH_UNIT_STATE;
  static const Path PATH_GENERAL;
  static const Path PATH_FUNCTIONS;
  static const Path PATH_PROGRAMMING;
  static const Path PATH_EVENT_CATALOG;

  /// A new unit domain with the identity of common.Unit and the two strings, and its five
  /// mandatory children.
  Unit(std::string item_name, const std::string& identity_a, const std::string& identity_b);
  Unit();
  /// A view; InapplicablePattern unless the type is common.Unit or derives from it.
  Unit(Domain& domain);

  Var<std::vector<AbsolutePath>> get_associated_devices();
  void set_associated_devices(std::vector<AbsolutePath> devices);
  Var<std::string> get_item_name();
  void set_item_name(std::string item_name);
  Var<symbol_list::AGGREGATE_ALARM_STATE> get_aggregate_alarm_state();
  void set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE state);
  Var<symbol_list::UNIT_STATE> get_unit_state();
  void set_unit_state(symbol_list::UNIT_STATE state);
  General get_general();

  Optional<Var<std::string>> get_name();
  void set_name(std::optional<std::string> name);
  /// InapplicablePattern for a child domain of another type.
  Optional<Functions> get_functions();
  Optional<Programming> get_programming();
  Optional<EventCatalog> get_event_catalog();
};

} // namespace kx::information_model::pattern::unit
