#pragma once

#include <optional>
#include <string>

#include "kx/information_model/identity_not_found_exception.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/pattern/network.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern {

/// The root of a device service's model (type common.System): its identity strings, interface
/// version, optional name, the network description and, when filled, the devices, the units and
/// the event catalog.
class System : public Pattern {
public:
  static const Path PATH_UVO_VERSION;
  static const Path PATH_NAME;
  static const Path PATH_ID;
  static const Path PATH_INCARNATION_ID;
  static const Path PATH_UNITS;
  static const Path PATH_DEVICES;
  static const Path PATH_NETWORK;
  static const Path PATH_EVENT_CATALOG;

  /// A new root whose identity is made from common.System and the two identity strings, holding
  /// "UVOVersion" "3.1.0", the id, the incarnation id and a new network.
  System(std::string id, std::string incarnation_id, const std::string& identity_a, const std::string& identity_b);
  /// The same with four empty strings.
  System();
  /// A view; InapplicablePattern unless the type is common.System or derives from it.
  System(Domain& domain);

  Var<std::string> get_uvo_version();
  void set_uvo_version(std::string uvo_version);
  Var<std::string> get_id();
  void set_id(std::string id);
  Var<std::string> get_incarnation_id();
  void set_incarnation_id(std::string incarnation_id);

  Optional<Var<std::string>> get_name();
  /// Writes or creates "Name"; an empty value removes it when present.
  void set_name(std::optional<std::string> name);

  Optional<unit::Units> get_units();
  Optional<component::Devices> get_devices();
  Optional<EventCatalog> get_event_catalog();
  Network get_network();

  /// The domain carrying the identity: the system itself, one of its devices or one of its units,
  /// searched in that order; items nested deeper are not searched. IdentityNotFoundException when
  /// none carries it.
  Domain& get_item(const Identity& identity);
};

} // namespace kx::information_model::pattern
