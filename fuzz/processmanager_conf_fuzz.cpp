// The process manager's configuration (processmanager.conf): a document whose every resource type
// has a retry delay and services with an "exec" text, or an exception of the configuration or
// JSON family.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/kxprocessmanager/process_manager.hpp"

KX_FUZZ_TARGET(processmanager_conf) {
  kx::fuzz::write_input("/etc/korvalune/gateway/processmanager.conf", data, size);
  nlohmann::json configuration;
  try {
    configuration = kx::gateway::ProcessManager::load_configuration();
  } catch (const kx::gateway::ConfigurationException&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  kx::fuzz::check(configuration.at("device_services").is_object(), "resource types");
  for (const auto& [type, settings] : configuration.at("device_services").items()) {
    kx::fuzz::check(settings.at("retry_delay").is_number_integer() && settings.at("services").is_array(),
                    "retry delay and services of each type");
    for (const auto& service : settings.at("services")) {
      kx::fuzz::check(service.at("exec").is_string(), "each service's program");
    }
  }
  return 0;
}
