#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "kx/kxdevicecontroller/command_dispatcher.hpp"
#include "kx/gateway/concurrent_queue.hpp"
#include "kx/kxdevicecontroller/device_data.hpp"

namespace kx::gateway {

using SelectionQueue = ConcurrentQueue<nlohmann::json, 0>;
using ProcessRecordQueue = ConcurrentQueue<std::pair<std::string, nlohmann::json>, 0>;

/// The selection thread: turns changes of the retained selection into commands.
class SelectedDevicesMessageHandler {
 public:
  virtual ~SelectedDevicesMessageHandler();
  void start(SelectionQueue& queue, std::shared_ptr<DeviceData> selected,
             std::shared_ptr<CommandDispatcher> dispatcher);
  static void run(SelectionQueue& queue, std::shared_ptr<DeviceData> selected,
                  std::shared_ptr<CommandDispatcher> dispatcher);

 private:
  std::thread thread;
};

/// The process-record thread: turns the devices' metadata records into the available list.
class ServiceMessageHandler {
 public:
  /// Time after the subscription within which the retained process records have arrived; list
  /// entries that none of them claimed are then dropped.
  static constexpr std::chrono::seconds CLAIM_WAIT{2};

  virtual ~ServiceMessageHandler();
  void start(ProcessRecordQueue& queue, std::shared_ptr<DeviceData> available,
             std::shared_ptr<DeviceData> selected, std::shared_ptr<CommandDispatcher> dispatcher,
             std::chrono::steady_clock::time_point subscribed);
  static void run(ProcessRecordQueue& queue, std::shared_ptr<DeviceData> available,
                  std::shared_ptr<DeviceData> selected, std::shared_ptr<CommandDispatcher> dispatcher,
                  std::chrono::steady_clock::time_point subscribed);

  /// The digits of ROOT/proc/<digits>/data in the topic; empty when there are none.
  static std::string get_pid_from_topic(const std::string& topic);
  /// The same without logging.
  static std::string find_pid_in_topic(const std::string& topic);
  static bool update_selected_nickname(const std::string& serial, const nlohmann::json& record,
                                       const std::shared_ptr<DeviceData>& selected);

 private:
  std::thread thread;
};

/// Keeps the available list from the devices' metadata and sends the commands that selection
/// changes call for.
class DeviceController {
 public:
  /// Raises ConfigurationException (or the JSON library's error) for an unusable configuration.
  DeviceController();
  virtual ~DeviceController();
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

 private:
  SelectionQueue selection_queue;
  ProcessRecordQueue process_record_queue;
  SelectedDevicesMessageHandler selection_handler;
  ServiceMessageHandler process_record_handler;
  bool subscribed = false;
};

}  // namespace kx::gateway
