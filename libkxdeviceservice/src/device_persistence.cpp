// Persistence of nickname, location, contacts and registration numbers in im_data.json.
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kx/gateway/device_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/general_information.hpp"
#include "kx/information_model/pattern/component/location.hpp"
#include "kx/information_model/pattern/component/physical_location.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/item_type.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace serialization = information_model::serialization;

namespace {

// Bound of im_data.json read back (a few properties per variable).
constexpr std::size_t MAX_PERSISTENCE_FILE_SIZE = 4 * 1024 * 1024;
// This is the property selection written each time a watched variable changes; reading back
// applies every property found in the file.
constexpr std::uint32_t PERSISTED_PROPERTIES = 120;  // value type, value, timestamp, modified timestamp

// The variables directly below a domain (domains and links skipped).
std::vector<im::Variable*> child_variables(im::Domain& domain) {
  // Only direct children are collected, so nested domains need their own call, as the contacts
  // code does for each contact.
  std::vector<im::Variable*> variables;
  for (const auto& child : domain.get_children()) {
    if (auto* variable = dynamic_cast<im::Variable*>(child.tree.get())) {
      variables.push_back(variable);
    }
  }
  return variables;
}

}  // namespace

std::filesystem::path DeviceService::persistence_file() const { return persistence_directory / "im_data.json"; }

// Makes the variable writable and hooks a change callback under the given name. Each change
// serializes that variable into the service's shared serializer and rewrites the whole file
// atomically. A failed write is only logged, so the change in the model still stands.
void DeviceService::register_persistence_callback(im::Variable& variable, const std::string& name) {
  variable.set_writable(true);
  variable.insert_on_changed(name, [this](const im::Variable& changed, const im::Value&) {
    serializer.serialize(changed, serialization::PROPERTIES(PERSISTED_PROPERTIES), std::nullopt);
    try {
      serializer.write_file_atomically(persistence_file().string());
    } catch (const std::exception& e) {
      MqttLogger::get()->error("Error persisting variable '{}': {}", changed.get_name().as_string(), e.what());
    }
  });
}

// Returns true only when the file exists, can be read within MAX_PERSISTENCE_FILE_SIZE, parses,
// and holds a JSON object at top level. A missing file, or an error while checking for it, returns
// false without a log entry.
bool DeviceService::read_persisted_values(serialization::SerializationHandler& handler) const {
  const std::filesystem::path path = persistence_file();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return false;
  }
  try {
    // Errors raised by read_file, including one for a file over the size bound, land in the catch
    // below and give false.
    std::istringstream stream(kx::utils::read_file(path.string(), MAX_PERSISTENCE_FILE_SIZE));
    if (!handler.read(stream) || !handler.get_json().is_object()) {
      // A result that is not an object is replaced with an empty object, so the handler never
      // keeps a non-object document.
      if (!handler.get_json().is_object()) {
        handler.set_json(nlohmann::json::object());
      }
      // Nothing of a file that does not parse is applied.
      MqttLogger::get()->warn("Could not parse persistence data {}", path.string());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    MqttLogger::get()->warn("Could not read persistence data ({}): {}", path.string(), e.what());
    return false;
  }
}

// Returns true whenever the file exists, even when it cannot be read or parsed; the result of
// read_persisted_values is not used.
bool DeviceService::read_im_persistence_file(serialization::SerializationHandler& handler) const {
  std::error_code error;
  if (!std::filesystem::exists(persistence_file(), error)) {
    return false;
  }
  read_persisted_values(handler);
  return true;
}

// Copies every stored property for this item from the serializer's current JSON into the model.
void DeviceService::apply_persisted(im::Item& item) {
  serializer.deserialize(item, serialization::PROPERTIES(serialization::PROPERTIES::ALL), std::nullopt);
}

// Each activation reads the file into the serializer again. When the file is missing or bad, apply
// is false: values are not restored, but change callbacks are still registered. Unit and device
// names also get a hook that calls update_nickname, so the metadata and the device information
// follow a rename.
void DeviceService::activate_nickname_persistence(im::pattern::System& system) {
  const bool apply = read_persisted_values(serializer);
  const auto persist_name = [&](im::pattern::Var<std::string>& name, bool update) {
    if (apply) {
      apply_persisted(name.get_variable());
    }
    register_persistence_callback(name.get_variable(), "_NicknameChanged");
    if (update) {
      name.insert_on_changed("_UpdateNicknameChanged", [this](const im::pattern::Var<std::string>& changed,
                                                              const im::Value&) { update_nickname(changed.get()); });
    }
  };
  // The system's own name is persisted but does not update the nickname.
  persist_name(system.get_name().get_or_create(), false);
  auto units = system.get_units();
  if (units.has_value()) {
    for (auto unit : *units) {
      persist_name(unit.get_name().get_or_create(), true);
    }
  }
  auto devices = system.get_devices();
  if (devices.has_value()) {
    for (auto device : *devices) {
      persist_name(device.get_name().get_or_create(), true);
    }
  }
}

// Restores the whole location domain, but change callbacks go only on the direct variables of the
// physical location, so only those changes are written back.
void DeviceService::activate_location_persistence(im::pattern::System& system) {
  const bool apply = read_persisted_values(serializer);
  auto devices = system.get_devices();
  if (!devices.has_value()) {
    return;
  }
  for (auto device : *devices) {
    auto location = device.get_location();
    if (apply) {
      apply_persisted(location.get_domain());
    }
    auto physical = location.get_physical_location();
    for (im::Variable* variable : child_variables(physical.get_domain())) {
      // The callback name is built from the variable's name; a variable named Street would get
      // "_StreetChanged".
      register_persistence_callback(*variable, "_" + variable->get_name().as_string() + "Changed");
    }
  }
}

// Devices without a contacts item are skipped. For the rest, the ordering and the direct variables
// of each contact are watched.
void DeviceService::activate_contacts_persistence(im::pattern::System& system) {
  const bool apply = read_persisted_values(serializer);
  auto devices = system.get_devices();
  if (!devices.has_value()) {
    return;
  }
  for (auto device : *devices) {
    auto present = device.get_contacts();
    if (!present.has_value()) {
      continue;
    }
    auto contacts = *present;
    if (apply) {
      apply_persisted(contacts.get_domain());
    }
    register_persistence_callback(contacts.get_ordering().get_variable(), "_OrderingChanged");
    for (auto contact : contacts) {
      for (im::Variable* variable : child_variables(contact.get_domain())) {
        register_persistence_callback(*variable, "_" + variable->get_name().as_string() + "Changed");
      }
    }
  }
}

void DeviceService::activate_device_details_persistence(im::pattern::System& system) {
  const bool apply = read_persisted_values(serializer);
  auto devices = system.get_devices();
  if (!devices.has_value()) {
    return;
  }
  for (auto device : *devices) {
    // get_or_create makes the registration number exist even on devices built without
    // create_empty_device_details.
    auto number = device.get_general_information().get_registration_number().get_or_create();
    if (apply) {
      apply_persisted(number.get_variable());
    }
    register_persistence_callback(number.get_variable(), "_RegistrationNumberChanged");
  }
}

// Reads the stored nickname without a live model. It builds a scratch System holding only this
// device's item and name, deserializes the file into it, and copies the name. A separate handler
// leaves the service's serializer untouched. When the file cannot be used, the nickname is
// whatever the freshly created name holds.
void DeviceService::load_persisted_nickname() {
  im::pattern::System scratch("", "", "", "");
  // The mutex is recursive because init calls this while already holding metadata_mutex.
  std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
  // A service without a serial number (the gateway without its system information) has no
  // device item and nothing persisted under it.
  if (device_metadata.at("serial_number").get<std::string>().empty()) {
    device_metadata["nickname"] = "";
    return;
  }
  auto devices = scratch.get_devices().get_or_create();
  im::pattern::component::Device device =
      devices.put_device(im::Name(device_metadata.at("serial_number").get<std::string>()),
                         im::pattern::component::Device(), im::NO_EXPLICIT_ORDER);
  auto name = device.get_name().get_or_create();
  serialization::SerializationHandler handler;
  if (read_persisted_values(handler)) {
    handler.deserialize(scratch.get_domain(), serialization::PROPERTIES(serialization::PROPERTIES::ALL),
                        std::nullopt);
  }
  device_metadata["nickname"] = name.get();
}

}  // namespace kx::gateway
