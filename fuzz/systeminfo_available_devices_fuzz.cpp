// The system information service's "/v1/services" document built from available-devices messages,
// against the rules built here step by step: the entries of an object or array in order; one that
// is no object, or lacks "state", ends the list with an error; entries whose state is not
// "running" are left out; a running one needs the string "nickname" (when empty, "Korvalune "
// and the string "name"), "rest_port" and "opc_port", and gives {"name", "services": ai-json on the
// REST port, ai-opcxml on the OPC port}. The document reads back from its text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/utils/json.hpp"
#include "kx/kxsysteminfo/system_information.hpp"

namespace systeminfo_available_devices_fuzz {

namespace {

using nlohmann::json;

// The member, or the error text when it is missing (or, for text, no string).
std::optional<json> member(const json& entry, const char* name, bool text, std::string& error) {
  if (!entry.contains(name)) {
    error = std::string("missing member '") + name + "'";
    return std::nullopt;
  }
  if (text && !entry.at(name).is_string()) {
    error = std::string("member '") + name + "' is not a string";
    return std::nullopt;
  }
  return entry.at(name);
}

kx::gateway::systeminfo::ServicesDocument expected_document(const json& message) {
  kx::gateway::systeminfo::ServicesDocument result{{{"systems", json::array()}}, std::nullopt};
  if (!message.is_object() && !message.is_array()) return result;
  std::string error;
  for (const auto& entry : message) {
    if (!entry.is_object()) {
      result.error = "entry is not an object";
      return result;
    }
    const auto state = member(entry, "state", false, error);
    if (!state) break;
    if (*state != "running") continue;
    const auto nickname = member(entry, "nickname", true, error);
    if (!nickname) break;
    std::string name = nickname->get<std::string>();
    if (name.empty()) {
      const auto device_name = member(entry, "name", true, error);
      if (!device_name) break;
      name = "Korvalune " + device_name->get<std::string>();
    }
    const auto rest = member(entry, "rest_port", false, error);
    if (!rest) break;
    const auto opc = member(entry, "opc_port", false, error);
    if (!opc) break;
    result.document["systems"].push_back(
        {{"name", name},
         {"services", json::array({{{"service", "ai-json"}, {"port", *rest}}, {{"service", "ai-opcxml"}, {"port", *opc}}})}});
  }
  if (!error.empty()) result.error = error;
  return result;
}

}  // namespace

KX_FUZZ_TARGET(systeminfo_available_devices) {
  using kx::fuzz::check;
  json message;
  try {
    message = kx::utils::json::parse(kx::fuzz::text_of(data, size));
  } catch (const json::exception&) {
    return 0;
  }
  const auto built = kx::gateway::systeminfo::build_services_document(message);
  const auto expected = expected_document(message);
  check(built.error == expected.error, "the error of the rules");
  check(built.document == expected.document, "the document of the rules");
  const std::string text = kx::utils::json::to_string(built.document, true);
  check(kx::utils::json::parse(text) == built.document, "the document reads back");
  return 0;
}

}  // namespace systeminfo_available_devices_fuzz
