// The system information service's "/v1/services" document built from available-devices messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/kxsysteminfo/system_information.hpp"
#include "kx/gateway/utils/json.hpp"

KX_FUZZ_TARGET(systeminfo_available_devices) {
  nlohmann::json message;
  try {
    message = kx::utils::json::parse(kx::fuzz::text_of(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const auto built = kx::gateway::systeminfo::build_services_document(message);
  const auto& systems = built.document.at("systems");
  kx::fuzz::check(systems.is_array(), "systems is an array");
  kx::fuzz::check(systems.size() <= ((message.is_object() || message.is_array()) ? message.size() : 0),
                  "at most one element per entry");
  for (const auto& system : systems) {
    kx::fuzz::check(system.at("name").is_string() && system.at("services").size() == 2, "name and two services");
  }
  const std::string text = kx::utils::json::to_string(built.document, true);
  kx::fuzz::check(kx::utils::json::parse(text) == built.document, "the document reads back");
  return 0;
}
