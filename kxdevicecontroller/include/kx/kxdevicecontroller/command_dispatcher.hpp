#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/kxdevicecontroller/device_data.hpp"
#include "kx/kxdevicecontroller/port_pool.hpp"

namespace kx::gateway {

class Connection;

/// Turns the differences between the selected and the available devices into process commands
/// (start, shutdown, set_nickname) and deselect_resource resource commands. Each pass works on
/// fresh copies of both lists; passes never interleave.
class CommandDispatcher {
 public:
  /// Raises ConfigurationException when the port pool's configuration is unusable.
  CommandDispatcher(std::shared_ptr<DeviceData> available, std::shared_ptr<DeviceData> selected);
  virtual ~CommandDispatcher() = default;

  /// The process map, pid text -> serial number.
  void set_processes(const std::map<std::string, std::string>& processes);
  bool deselect_removed_devices(const nlohmann::json& new_selection);
  bool update_nicknames(const nlohmann::json& new_selection);
  bool stop_unselected_running_devices();
  bool start_selected_idle_devices();
  bool start_device(const std::string& serial);

 private:
  std::optional<std::string> pid_of(const std::string& serial);
  /// Publishes the command to the device's process; empty when no pid is known.
  std::optional<bool> send(const std::string& serial, const nlohmann::json& command);

  Connection& connection;
  std::mutex command_mutex;
  std::mutex process_mutex;
  std::shared_ptr<DeviceData> available;
  std::shared_ptr<DeviceData> selected;
  PortPool port_pool;
  std::map<std::string, std::string> process_ids;  // serial number -> pid text
};

}  // namespace kx::gateway
