// Cloud write requests on a small device model: every element gives a result object with one of
// the four result texts, never a crash; "value" comes with the two write results only.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/cloud_requests.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/location.hpp"
#include "kx/information_model/pattern/component/physical_location.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace uvo_write_request_fuzz {

namespace {

namespace im = kx::information_model;

// Builds one device "S1" whose name and room are writable, plus five variables of different value
// types, all writable except "Fixed".
void fill_model(im::pattern::System& system) {
  auto devices = system.get_devices().get_or_create();
  auto device = devices.put_device(im::Name("S1"), im::pattern::component::Device("S1", "FK1", "S1"), 1073741823);
  device.get_name().get_or_create().get_variable().set_writable(true);
  device.get_location().get_physical_location().get_room().get_variable().set_writable(true);
  // The values are uint8, double, bool, string and float, so requests reach each type's
  // conversion.
  const std::pair<const char*, im::Value> variables[] = {
      {"Byte", im::Value(std::uint8_t(5))}, {"Real", im::Value(1.5)}, {"Flag", im::Value(true)},
      {"Text", im::Value("a")},           {"Fixed", im::Value(2.0f)}};
  for (const auto& [name, value] : variables) {
    im::Variable variable(value, name);
    variable.set_writable(std::string(name) != "Fixed");
    device->put_variable(im::Path(name), variable, std::nullopt);
  }
}

}  // namespace

KX_FUZZ_TARGET(uvo_write_request) {
  // With a null callback and exceptions off, invalid JSON gives a discarded value instead of
  // throwing.
  const nlohmann::json request = nlohmann::json::parse(data, data + size, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("variables")) {
    return 0;
  }
  // A fresh model for each input keeps one run's writes out of the next.
  im::pattern::System system("unknown/S1", "", "S1", "");
  fill_model(system);
  im::Domain& root = system.get_domain();
  std::string renamed;
  // Iterating an array yields its elements and an object its values; a scalar yields itself once
  // and null yields nothing.
  for (const auto& element : request.at("variables")) {
    std::string diagnostic;
    const nlohmann::json result = kx::gateway::write_uvo_variable(
        system, root, element, [&renamed](const std::string& name) { renamed = name; }, diagnostic);
    // at and get throw when "result" is missing or not a string, which ends the run with that
    // exception.
    const std::string text = result.at("result").get<std::string>();
    const bool written = text == "Successful" || text == "ValueChanged";
    kx::fuzz::check(written || text == "NewerValueAvailable" || text == "Failed", "known result text");
    // The two checks together require exactly one of "value" and "message" in every result.
    kx::fuzz::check(result.contains("value") == written, "value only with a write");
    kx::fuzz::check(result.contains("message") == !written, "message only without a write");
  }
  return 0;
}

}  // namespace uvo_write_request_fuzz
