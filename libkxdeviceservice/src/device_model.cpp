/*
 * Builds the information-model skeleton for one device and finishes the model around it.
 * build_device_skeleton puts a device item and a unit item under the system, both named by the
 * serial number, and links each to the other. The device also gets general information, empty
 * contacts and an empty registration number, and both items get the same event catalog.
 * finish_model then runs the persistence activation, an optional hook, common logic and common
 * events in that order, so saved values are back in the tree before logic and events are derived
 * from it. persistence_activations supplies the activation step bound to one DeviceService.
 */
#include "kx/gateway/device_model.hpp"

#include "kx/gateway/device_service.hpp"
#include "kx/information_model/event/generation/common_events.hpp"
#include "kx/information_model/logic/common_logic.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/general_information.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/tree.hpp"
#include "kx/information_model/utility/list_variable.hpp"

namespace kx::gateway {

namespace im = information_model;

// An empty string is refused before im::Name::verify is asked, so an empty serial never counts as
// proper.
bool is_proper_serial_number(const std::string& serial_number) {
  return !serial_number.empty() && im::Name::verify(serial_number);
}

// Contacts are named "1" up to count, so count 3 gives "1", "2" and "3"; count 0 adds no contact
// but still creates the contacts item and its ordering.
void create_empty_contacts(im::pattern::component::Device& device, unsigned count) {
  for (unsigned i = 1; i <= count; ++i) {
    device.get_contacts().get_or_create().put_contact(im::Name(std::to_string(i)),
                                                      im::pattern::component::Contact());
  }
  // The ordering starts as an empty list of paths; persistence may later restore a saved ordering
  // over it.
  device.get_contacts().get_or_create().get_ordering().set_value(std::vector<im::Path>());
}

void create_empty_device_details(im::pattern::component::Device& device) {
  // The registration number is created as an empty string so that the variable exists for
  // persistence to restore and watch.
  device.get_general_information().get_registration_number().get_or_create().set_value(std::string());
}

// The device and the unit share one im::Name built from the serial number, so the serial must
// satisfy the name rules. The device gets DEVICE_CONTACTS empty contacts.
DeviceSkeleton build_device_skeleton(im::pattern::System& system, const DeviceIdentity& identity) {
  const im::Name name(identity.serial_number);
  im::pattern::component::Devices devices = system.get_devices().get_or_create();
  im::pattern::component::Device device = devices.put_device(
      name, im::pattern::component::Device(identity.type_name + " device", identity.serial_number, ""),
      im::NO_EXPLICIT_ORDER);
  im::pattern::component::GeneralInformation general = device.get_general_information();
  general.set_model(identity.type_name);
  general.set_manufacturer(std::string("Korvalune"));
  general.set_type_id(identity.type_id);
  general.set_serial_number(identity.serial_number);
  if (identity.hardware_revision) {
    general.set_hardware_revision(*identity.hardware_revision);
  }
  general.set_software_revision(identity.software_revision);
  create_empty_contacts(device, DEVICE_CONTACTS);
  create_empty_device_details(device);

  im::pattern::unit::Units units = system.get_units().get_or_create();
  im::pattern::unit::Unit unit =
      units.put_unit(name, im::pattern::unit::Unit(identity.type_name + " unit", identity.serial_number, ""));
  // Device and unit carry the same catalog id at the same fixed version.
  device.get_event_catalog().get_or_create().set_id_and_version(identity.event_catalog, std::string("0.0.1"));
  unit.get_event_catalog().get_or_create().set_id_and_version(identity.event_catalog, std::string("0.0.1"));
  // The link is made in both directions: the unit lists the device's absolute path and the device
  // lists the unit's.
  im::append(unit.get_associated_devices(), device->get_absolute_path());
  im::append(device.get_associated_units(), unit->get_absolute_path());
  return DeviceSkeleton{device, unit};
}

void finish_model(im::pattern::System& system, im::event::IEventDAO& events,
                  const PersistenceActivation& activate_persistence, bool nickname,
                  const std::function<void()>& before_activated_model, std::chrono::milliseconds settle_time) {
  // Activation comes first so the hook, the logic and the events all see values restored from the
  // file.
  activate_persistence(system, nickname);
  if (before_activated_model) {
    before_activated_model();
  }
  im::logic::apply_common_logic(system, settle_time);
  im::event::generation::raise_common_events(events, system, settle_time);
}

PersistenceActivation persistence_activations(DeviceService& service) {
  return [&service](im::pattern::System& system, bool nickname) {
    service.activate_contacts_persistence(system);
    service.activate_location_persistence(system);
    if (nickname) {
      service.activate_nickname_persistence(system);
    }
    service.activate_device_details_persistence(system);
  };
}

}  // namespace kx::gateway
