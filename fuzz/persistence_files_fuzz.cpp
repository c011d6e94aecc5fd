// The persistence manager's readers of its configuration document and of its data file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/kxpersistencemanager/persistence_files.hpp"

KX_FUZZ_TARGET(persistence_files) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    std::istringstream input(text);
    const auto configuration = kx::gateway::persistence::read_configuration(input, "persistence.conf");
    for (const auto& filter : configuration.at("persisted_topics")) {
      static_cast<void>(filter.get<std::string>());  // every element is a text once accepted
    }
  } catch (const kx::gateway::ConfigurationException&) {
  }
  try {
    std::istringstream input(text);
    const auto stored = kx::gateway::persistence::read_persisted_data(input);
    if (!stored.is_object()) {
      __builtin_trap();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
