#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::gateway {

class DeviceService;

/// A serial number that can name the model's device and unit, the persistence directory and the
/// cloud topics: not empty and a model Name.
bool is_proper_serial_number(const std::string& serial_number);

/// Throws Refusal (default-constructed, its text the family's) unless the serial number is proper.
template <typename Refusal>
void require_proper_serial_number(const std::string& serial_number) {
  if (!is_proper_serial_number(serial_number)) {
    throw Refusal();
  }
}

/// What the device part every family shares is built from.
struct DeviceIdentity {
  std::string serial_number;
  /// The model name: General's Model and the item names "<type name> device" and "<type name> unit".
  std::string type_name;
  std::string type_id;
  std::string software_revision;
  std::optional<std::string> hardware_revision;
  /// Id of the event catalog of device and unit (version "0.0.1").
  std::string event_catalog;
};

/// The device and the unit, both named by the serial number.
struct DeviceSkeleton {
  information_model::pattern::component::Device device;
  information_model::pattern::unit::Unit unit;
};

/// The number of empty contacts every device gets.
inline constexpr unsigned DEVICE_CONTACTS = 20;
/// The settle time of the common model logic and of the common events.
inline constexpr std::chrono::milliseconds MODEL_SETTLE_TIME{1000};

/// Contacts "1" to count and an empty "Ordering".
void create_empty_contacts(information_model::pattern::component::Device& device, unsigned count);
/// An empty RegistrationNumber in the device's General.
void create_empty_device_details(information_model::pattern::component::Device& device);

/// Builds the device (without explicit order) with its general information (manufacturer
/// "Korvalune"), the empty contacts and registration number, the unit, the event catalog of both
/// and the association of each with the other. The caller holds the tree lock.
DeviceSkeleton build_device_skeleton(information_model::pattern::System& system, const DeviceIdentity& identity);

/// Activates the persistence of a finished model; nickname: whether the framework keeps the
/// nickname (a device that keeps its own does not).
using PersistenceActivation = std::function<void(information_model::pattern::System&, bool nickname)>;

/// Finishes a built model in the order the persistence needs: the activations, then
/// before_activated_model, then the common model logic, then the common events, both with the
/// settle time. Restoring persisted values therefore raises no event, and everything written
/// after this is watched.
void finish_model(information_model::pattern::System& system, information_model::event::IEventDAO& events,
                  const PersistenceActivation& activate_persistence, bool nickname,
                  const std::function<void()>& before_activated_model = {},
                  std::chrono::milliseconds settle_time = MODEL_SETTLE_TIME);

/// The service's persistence activations: contacts, location, the nickname when asked, device
/// details.
PersistenceActivation persistence_activations(DeviceService& service);

}  // namespace kx::gateway
