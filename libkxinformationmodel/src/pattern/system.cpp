/*
 * Defines the root System pattern and the exception thrown when an identity lookup fails. A System
 * domain carries a version string, an id, an incarnation id and a Network subtree, plus optional
 * name, units, devices and event catalog entries. get_item searches the system's own domain, then
 * each device, then each unit, for a domain whose identity matches.
 */
#include "kx/information_model/pattern/system.hpp"

#include <utility>

namespace kx::information_model {

// The message is built once here, so what() returns a pointer that stays valid for the life of the
// exception.
IdentityNotFoundException::IdentityNotFoundException(const Identity& identity)
    : message_("Identity not found: " + identity.as_string()) {}

const char* IdentityNotFoundException::what() const noexcept { return message_.c_str(); }

} // namespace kx::information_model

namespace kx::information_model::pattern {

const Path System::PATH_UVO_VERSION("UVOVersion");
const Path System::PATH_NAME("Name");
const Path System::PATH_ID("Id");
const Path System::PATH_INCARNATION_ID("IncarnationId");
const Path System::PATH_UNITS("Units");
const Path System::PATH_DEVICES("Devices");
const Path System::PATH_NETWORK("Network");
const Path System::PATH_EVENT_CATALOG("EventCatalog");

namespace {

// A domain without an identity never matches.
bool carries(const Domain& domain, const Identity& identity) {
  const std::optional<Identity>& own = domain.get_identity();
  return own && *own == identity;
}

} // namespace

// The system's identity combines the SYSTEM type with the two given strings. The domain gets the
// mandatory variables and a freshly built Network tree. Name, units, devices and event catalog
// stay absent until assigned.
System::System(std::string id, std::string incarnation_id, const std::string& identity_a, const std::string& identity_b)
    : Pattern(pattern_type::SYSTEM, "", Identity(pattern_type::SYSTEM, identity_a, identity_b)) {
  Domain& domain = get_domain();
  // The version variable starts with a fixed string literal, independent of the constructor
  // arguments.
  domain.put_variable(PATH_UVO_VERSION, Var<std::string>("3.1.0", "").get_variable(), std::nullopt);
  domain.put_variable(PATH_ID, Var<std::string>(std::move(id), "").get_variable(), std::nullopt);
  domain.put_variable(PATH_INCARNATION_ID, Var<std::string>(std::move(incarnation_id), "").get_variable(), std::nullopt);
  domain.put_domain(PATH_NETWORK, Network().get_domain(), std::nullopt);
}

// Delegates with empty strings for the id, the incarnation id and both identity parts.
System::System() : System("", "", "", "") {}

System::System(Domain& domain) : Pattern(domain, pattern_type::SYSTEM) {}

Var<std::string> System::get_uvo_version() { return Var<std::string>(get_domain().get_variable(PATH_UVO_VERSION)); }

void System::set_uvo_version(std::string uvo_version) { get_uvo_version().set(std::move(uvo_version)); }

Var<std::string> System::get_id() { return Var<std::string>(get_domain().get_variable(PATH_ID)); }

void System::set_id(std::string id) { get_id().set(std::move(id)); }

Var<std::string> System::get_incarnation_id() { return Var<std::string>(get_domain().get_variable(PATH_INCARNATION_ID)); }

void System::set_incarnation_id(std::string incarnation_id) { get_incarnation_id().set(std::move(incarnation_id)); }

Optional<Var<std::string>> System::get_name() { return make_optional<Var<std::string>>(*this, PATH_NAME); }

void System::set_name(std::optional<std::string> name) { get_name().assign(std::move(name)); }

Optional<unit::Units> System::get_units() { return make_optional<unit::Units>(*this, PATH_UNITS); }

Optional<component::Devices> System::get_devices() { return make_optional<component::Devices>(*this, PATH_DEVICES); }

Optional<EventCatalog> System::get_event_catalog() { return make_optional<EventCatalog>(*this, PATH_EVENT_CATALOG); }

Network System::get_network() { return Network(get_domain().get_domain(PATH_NETWORK)); }

// The first match wins, checked in this order: the system itself, then devices, then units. Absent
// device or unit collections are skipped.
Domain& System::get_item(const Identity& identity) {
  Domain& own = get_domain();
  if (carries(own, identity)) {
    return own;
  }
  Optional<component::Devices> devices = get_devices();
  if (devices.has_value()) {
    // Each element is copied into a Device wrapper, and the match is tested on that wrapper's
    // domain.
    for (component::Device device : *devices) {
      if (carries(device.get_domain(), identity)) {
        return device.get_domain();
      }
    }
  }
  Optional<unit::Units> units = get_units();
  if (units.has_value()) {
    for (unit::Unit unit : *units) {
      if (carries(unit.get_domain(), identity)) {
        return unit.get_domain();
      }
    }
  }
  // Reached only when neither the system nor any device or unit carries the identity.
  throw IdentityNotFoundException(identity);
}

} // namespace kx::information_model::pattern
