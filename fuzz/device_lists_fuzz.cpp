// The device controller's readers of process-record topics and metadata records, and the
// auto-starter's pass over an available list and a selection. Input: a topic line, then one JSON
// document holding "list", "selection", "removed" and "added".
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "kx/kxautostarter/auto_starter.hpp"
#include "kx/kxdevicecontroller/device_controller.hpp"
#include "kx/kxdevicecontroller/device_data.hpp"

// Gives the topic line to the pid finder and traps if a pid it finds is not all digits or does not
// sit in the topic's process-data path. It then parses the rest as JSON and runs three steps on
// it: the device validity check, the idle filter on "list", and the selection planner over
// "selection", "list", "removed" and "added". The planner's result must be an object whose free
// slot is not below -1. A trap or crash is the finding; the planner may still throw a
// std::exception.
KX_FUZZ_TARGET(device_lists) {
  using nlohmann::json;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\n');
  const std::string topic = text.substr(0, split);
  const std::string pid = kx::gateway::ServiceMessageHandler::find_pid_in_topic(topic);
  // An empty pid means none was found and needs no check; a found one must be digits only and
  // appear inside the process-data topic built from it.
  if (!pid.empty() && (topic.find("com/korvalune/gateway/proc/" + pid + "/data") == std::string::npos ||
                       pid.find_first_not_of("0123456789") != std::string::npos)) {
    __builtin_trap();
  }
  // With no newline the whole input is the topic, so there is no document to read.
  if (split == std::string::npos) {
    return 0;
  }
  const json document = json::parse(text.substr(split + 1), nullptr, false);
  if (document.is_discarded()) {
    return 0;
  }
  static_cast<void>(kx::gateway::AvailableDevicesRegistry::is_valid_device(document));
  // A missing member, or a document that is no object, gives the fallback, so the readers also see
  // null and empty objects.
  const auto member = [&](const char* name, const json& fallback) {
    return document.is_object() && document.contains(name) ? document[name] : fallback;
  };
  const json list = member("list", json());
  kx::gateway::DeviceData available(list);
  const json idle = available.filter_by_state("idle");
  // For any list, the filter's result must be an object.
  if (!idle.is_object()) {
    __builtin_trap();
  }
  try {
    const auto selection = kx::gateway::plan_selection(member("selection", json()), list,
                                                       member("removed", json::object()),
                                                       member("added", json::object()));
    // An empty optional passes unchecked; a plan may give -1 from find_free_slot but nothing
    // lower.
    if (selection && (!selection->is_object() || kx::gateway::find_free_slot(*selection) < -1)) {
      __builtin_trap();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
