/*
 * Turns selection changes into commands that are published to the device processes. set_processes
 * fills a serial-to-pid map, and send looks a serial up in it to publish on TOPIC_PROC/<pid>
 * followed by SUFFIX_PROC_CMD. Each public pass takes command_mutex, so passes never overlap. The
 * pid map has its own process_mutex, so set_processes from the process-record thread can run in
 * the middle of a pass. start_device takes a port pair from port_pool and sends it with the start
 * command.
 */
#include "kx/kxdevicecontroller/command_dispatcher.hpp"

#include <set>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_command.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/resources.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

using nlohmann::json;

// port_pool is built after these members from its default constructor, so a bad port configuration
// makes this constructor throw before any command can be sent.
CommandDispatcher::CommandDispatcher(std::shared_ptr<DeviceData> available_data,
                                     std::shared_ptr<DeviceData> selected_data)
    : connection(Connection::get_instance("", system_path(MQTT_CONFIG_PATH))),
      available(std::move(available_data)),
      selected(std::move(selected_data)) {}

// Inverts the pid-to-serial map. When two pids carry the same serial, the later one in key order
// wins. For example, {"12":"A","9":"A"} gives A -> "9", because "9" sorts after "12" as text.
void CommandDispatcher::set_processes(const std::map<std::string, std::string>& processes) {
  std::lock_guard<std::mutex> lock(process_mutex);
  process_ids.clear();
  for (const auto& [pid, serial] : processes) {
    process_ids[serial] = pid;
  }
}

std::optional<std::string> CommandDispatcher::pid_of(const std::string& serial) {
  std::lock_guard<std::mutex> lock(process_mutex);
  const auto found = process_ids.find(serial);
  if (found == process_ids.end()) {
    return std::nullopt;
  }
  return found->second;
}

// The lock is held across the publish, so the pid cannot be replaced between the lookup and the
// publish. An empty result means there was no pid; otherwise the result is the publish outcome.
std::optional<bool> CommandDispatcher::send(const std::string& serial, const json& command) {
  std::lock_guard<std::mutex> lock(process_mutex);
  const auto found = process_ids.find(serial);
  if (found == process_ids.end()) {
    return std::nullopt;
  }
  return connection.publish(std::string(TOPIC_PROC) + "/" + found->second + std::string(SUFFIX_PROC_CMD),
                            command);
}

bool CommandDispatcher::start_device(const std::string& serial) {
  auto logger = MqttLogger::get();
  // Only a device with a known process takes a pair from the pool.
  if (!pid_of(serial)) {
    logger->error("error starting device: no pid known for serial {}", serial);
    return false;
  }
  std::set<std::string> running;
  if (available) {
    // Running devices are passed as spared, so their port pairs are evicted only as a last resort.
    const json running_devices = available->filter_by_state("running");
    for (const auto& item : running_devices.items()) {
      running.insert(item.key());
    }
  }
  // The low 16 bits are the OPC port and the high 16 bits the REST port. For example, 0x1F911F90
  // gives OPC 8080 and REST 8081.
  const std::uint32_t packed = port_pool.get_ports(serial, running);
  const std::optional<bool> sent =
      send(serial, DeviceCommand::start(static_cast<std::uint16_t>(packed & 0xFFFFu),
                                        static_cast<std::uint16_t>(packed >> 16))
                       .to_json());
  if (!sent) {
    logger->error("error starting device: no pid known for serial {}", serial);
    return false;
  }
  return *sent;
}

bool CommandDispatcher::start_selected_idle_devices() {
  if (!available || !selected) {
    return false;
  }
  std::lock_guard<std::mutex> lock(command_mutex);
  auto logger = MqttLogger::get();
  bool result = true;
  try {
    // Both lists are snapshots taken once; changes made during the loop are not seen by this pass.
    const json idle = available->filter_by_state("idle");
    const json selection = selected->get();
    for (const auto& item : selection.items()) {
      if (idle.is_object() && idle.contains(item.key())) {
        logger->debug("starting selected idle device {}", item.key());
        // start_device comes first, so every idle selected device is still tried after an earlier
        // failure.
        result = start_device(item.key()) && result;
      }
    }
  } catch (const std::exception& e) {
    logger->error("error starting selected idle device: {}", e.what());
    return false;
  }
  return result;
}

bool CommandDispatcher::stop_unselected_running_devices() {
  if (!available || !selected) {
    return false;
  }
  std::lock_guard<std::mutex> lock(command_mutex);
  auto logger = MqttLogger::get();
  bool result = true;
  try {
    const json running = available->filter_by_state("running");
    for (const auto& item : running.items()) {
      const std::string& serial = item.key();
      // This reads the current selection, which the selection thread stores before it calls this
      // pass.
      if (selected->contains(serial)) {
        continue;
      }
      logger->debug("stopping unselected running device {}", serial);
      const std::optional<bool> sent = send(serial, DeviceCommand::shutdown().to_json());
      if (!sent) {
        // A stale entry must not keep the other devices running.
        logger->error("error stopping unselected running device: no pid known for serial {}", serial);
        result = false;
        continue;
      }
      // One failed publish makes the pass false but does not stop the shutdowns of the other
      // devices.
      result = *sent && result;
    }
  } catch (const std::exception& e) {
    logger->error("error stopping unselected running device: {}", e.what());
    return false;
  }
  return result;
}

bool CommandDispatcher::update_nicknames(const json& new_selection) {
  if (!selected) {
    return false;
  }
  std::lock_guard<std::mutex> lock(command_mutex);
  auto logger = MqttLogger::get();
  bool result = true;
  try {
    const json stored = selected->get();
    // Only serials already in the stored selection are compared. A record without a string
    // "nickname" throws, which ends the whole pass with false.
    for (const auto& item : new_selection.items()) {
      const std::string& serial = item.key();
      if (!stored.is_object() || !stored.contains(serial)) {
        continue;
      }
      const std::string old_name = stored.at(serial).at("nickname").get<std::string>();
      const std::string new_name = new_selection.at(serial).at("nickname").get<std::string>();
      if (old_name == new_name) {
        continue;
      }
      logger->debug("updating device nickname for {} from {} to {}", serial, old_name, new_name);
      const std::optional<bool> sent =
          send(serial, DeviceCommand::set_nickname(new_name).to_json());
      if (!sent) {
        logger->error("error updating device nickname: no pid known for serial {}", serial);
        result = false;
        continue;
      }
      result = *sent && result;
    }
  } catch (const std::exception& e) {
    logger->error("error updating device nickname: {}", e.what());
    return false;
  }
  return result;
}

bool CommandDispatcher::deselect_removed_devices(const json& new_selection) {
  if (!selected) {
    return false;
  }
  std::lock_guard<std::mutex> lock(command_mutex);
  bool result = true;
  const json stored = selected->get();
  // Every stored entry missing from the new selection is treated as removed. When the new
  // selection is not an object, every stored entry counts as removed.
  for (const auto& item : stored.items()) {
    if (new_selection.is_object() && new_selection.contains(item.key())) {
      continue;
    }
    // The try is per entry, so one malformed entry does not stop the deselects of the others.
    try {
      const std::string cls = item.value().at("class").get<std::string>();
      // Only these two classes get a deselect_resource command; removed devices of other classes
      // are skipped here.
      if (cls == "cycler" || cls == "spectrometer") {
        const json command = make_deselect_resource_command(item.value().at("resource"));
        result = connection.publish(std::string(TOPIC_RESOURCES_CMD), command) && result;
      }
    } catch (const std::exception& e) {
      MqttLogger::get()->error("error deselecting device: {}", e.what());
      result = false;
    }
  }
  return result;
}

}  // namespace kx::gateway
