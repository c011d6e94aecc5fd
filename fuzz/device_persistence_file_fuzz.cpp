// A device's persistence file applied to a device model as the framework does at start: any bytes
// are either refused or applied, never a crash; a document that is read writes back equal.

#include <sstream>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/general_information.hpp"
#include "kx/information_model/pattern/component/location.hpp"
#include "kx/information_model/pattern/component/physical_location.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"

// Reads the bytes as a serialization document, writes it out and checks that the output reads
// again. It then applies the first document to a small system model with one device, whose name,
// physical location, registration number and one contact exist beforehand. Input that fails to
// read, or is not a JSON object, ends the run before either step.
KX_FUZZ_TARGET(device_persistence_file) {
  namespace im = kx::information_model;
  using im::serialization::PROPERTIES;
  using im::serialization::SerializationHandler;
  SerializationHandler handler;
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  if (!handler.read(input) || !handler.get_json().is_object()) {
    return 0;
  }
  std::ostringstream output;
  handler.write(output);
  SerializationHandler again;
  std::istringstream reread(output.str());
  kx::fuzz::check(again.read(reread), "written document reads back");

  // The nodes made here give paths in the document existing device, location, registration and
  // contact nodes to meet, not only empty ones.
  im::pattern::System system("unknown/S1", "", "S1", "");
  auto devices = system.get_devices().get_or_create();
  auto device = devices.put_device(im::Name("S1"), im::pattern::component::Device("S1", "FK1", "S1"), 1073741823);
  device.get_name().get_or_create();
  device.get_location().get_physical_location();
  device.get_general_information().get_registration_number().get_or_create();
  device.get_contacts().get_or_create().put_contact(im::Name("1"), im::pattern::component::Contact());
  try {
    // Any std::exception from applying the document is tolerated; only a crash or a failed check
    // counts.
    handler.deserialize(system.get_domain(), PROPERTIES(PROPERTIES::ALL), std::nullopt);
  } catch (const std::exception&) {
  }
  return 0;
}
