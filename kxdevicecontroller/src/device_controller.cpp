/*
 * Keeps the available device list and the selection in step with the retained MQTT topics. The
 * constructor loads both lists, builds the shared dispatcher and subscribes to the process-record
 * and selection topics. The subscription callbacks only push into queues. Two threads drain those
 * queues: one turns selection changes into dispatcher passes, and the other keeps a pid-to-serial
 * map and registers or deregisters entries of the available list. The destructor removes the
 * subscriptions and then destroys the queues. That wakes both threads, and the handler members
 * join them afterwards.
 */
#include "kx/kxdevicecontroller/device_controller.hpp"

#include <cctype>
#include <set>
#include <stdexcept>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::gateway {

using nlohmann::json;

namespace {

Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

// A null payload, {} or [] counts as a deregistration. Any other payload is read as a
// registration.
bool is_empty_record(const json& payload) {
  return payload.is_null() || ((payload.is_object() || payload.is_array()) && payload.empty());
}

// Runs one dispatcher call; an error is reported and the message handling goes on.
template <typename Call>
void guarded(Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    MqttLogger::get()->error("error handling device selection: {}", e.what());
  }
}

}  // namespace

// The thread ends only when the program stops running or when pop throws QueueDestroyedException.
// The controller destroys its queues in its destructor body, before this member destructor runs.
SelectedDevicesMessageHandler::~SelectedDevicesMessageHandler() {
  if (thread.joinable()) {
    thread.join();
  }
}

void SelectedDevicesMessageHandler::start(SelectionQueue& queue, std::shared_ptr<DeviceData> selected,
                                          std::shared_ptr<CommandDispatcher> dispatcher) {
  // With a null argument no thread is started, and the joinable check in the destructor covers
  // that case.
  if (!selected || !dispatcher) {
    return;
  }
  // The queue is captured by reference, so it must outlive the thread. In DeviceController the
  // queues are declared before the handlers and are therefore destroyed after them.
  thread = std::thread(MqttLogger::log_unhandled_exceptions(
      "selected devices", [&queue, selected = std::move(selected), dispatcher = std::move(dispatcher)]() mutable {
        run(queue, std::move(selected), std::move(dispatcher));
      }, true));
}

void SelectedDevicesMessageHandler::run(SelectionQueue& queue, std::shared_ptr<DeviceData> selected,
                                        std::shared_ptr<CommandDispatcher> dispatcher) {
  try {
    while (ProgramStatus::get_instance().is_running()) {
      const json selection = queue.pop();
      // A message equal to the stored selection, such as the echo of a retained republish, causes
      // no commands.
      if (selection == selected->get()) {
        continue;
      }
      // Deselect and nickname updates compare against the old stored selection, so they run before
      // set. Stop and start read the new selection, so they run after it.
      guarded([&] { dispatcher->deselect_removed_devices(selection); });
      guarded([&] { dispatcher->update_nicknames(selection); });
      selected->set(selection);
      guarded([&] { dispatcher->stop_unselected_running_devices(); });
      guarded([&] { dispatcher->start_selected_idle_devices(); });
    }
  } catch (const QueueDestroyedException&) {
  }
}

ServiceMessageHandler::~ServiceMessageHandler() {
  if (thread.joinable()) {
    thread.join();
  }
}

void ServiceMessageHandler::start(ProcessRecordQueue& queue, std::shared_ptr<DeviceData> available,
                                  std::shared_ptr<DeviceData> selected,
                                  std::shared_ptr<CommandDispatcher> dispatcher,
                                  std::chrono::steady_clock::time_point subscribed) {
  thread = std::thread(MqttLogger::log_unhandled_exceptions(
      "process records", [&queue, available = std::move(available), selected = std::move(selected),
                          dispatcher = std::move(dispatcher), subscribed]() mutable {
        run(queue, std::move(available), std::move(selected), std::move(dispatcher), subscribed);
      }, true));
}

std::string ServiceMessageHandler::get_pid_from_topic(const std::string& topic) {
  std::string pid = find_pid_in_topic(topic);
  if (pid.empty()) {
    MqttLogger::get()->debug("no pid found in topic {}", topic);
  }
  return pid;
}

// Tries each occurrence of the prefix in turn. A digit run is accepted only when SUFFIX_PROC_DATA
// follows it directly. For example, TOPIC_PROC/1234 followed by the suffix yields "1234", while a
// run followed by anything else keeps the search going from the next position.
std::string ServiceMessageHandler::find_pid_in_topic(const std::string& topic) {
  const std::string prefix = std::string(TOPIC_PROC) + "/";
  const std::string suffix(SUFFIX_PROC_DATA);
  for (std::size_t start = topic.find(prefix); start != std::string::npos;
       start = topic.find(prefix, start + 1)) {
    const std::size_t first = start + prefix.size();
    std::size_t end = first;
    while (end < topic.size() && std::isdigit(static_cast<unsigned char>(topic[end]))) {
      ++end;
    }
    if (end > first && topic.compare(end, suffix.size(), suffix) == 0) {
      return topic.substr(first, end - first);
    }
  }
  return "";
}

// Changes only serials that are already selected, and only for records that carry a nickname. Then
// the whole selection is republished retained.
bool ServiceMessageHandler::update_selected_nickname(const std::string& serial, const json& record,
                                                     const std::shared_ptr<DeviceData>& selected) {
  if (!selected) {
    return false;
  }
  json copy = selected->get();
  if (!copy.is_object() || !copy.contains(serial) || !record.is_object() || !record.contains("nickname")) {
    return false;
  }
  json& entry = copy[serial];
  const json old_name = entry.is_object() && entry.contains("nickname") ? entry["nickname"] : json();
  if (old_name == record["nickname"]) {
    return false;
  }
  MqttLogger::get()->debug("updating nickname {} -> {} ...", old_name.get<std::string>(),
                           record["nickname"].get<std::string>());
  entry["nickname"] = record["nickname"];
  // The change is stored before it is published, so when the retained message comes back through
  // the selection subscription it equals the stored selection and is skipped.
  selected->set_device(serial, entry);
  return connection().publish_retained(std::string(TOPIC_DEVICES_SELECTED), selected->get());
}

void ServiceMessageHandler::run(ProcessRecordQueue& queue, std::shared_ptr<DeviceData> available,
                                std::shared_ptr<DeviceData> selected,
                                std::shared_ptr<CommandDispatcher> dispatcher,
                                std::chrono::steady_clock::time_point subscribed) {
  if (!available || !selected || !dispatcher) {
    return;
  }
  auto logger = MqttLogger::get();
  AvailableDevicesRegistry registry(available);
  std::map<std::string, std::string> processes;  // pid text -> serial number
  bool claims_checked = false;
  // The claim window counts from the moment of subscription, the point from which the retained
  // process records can start to arrive.
  const auto claim_deadline = subscribed + CLAIM_WAIT;

  // Entries of processes that ended while the controller was down: no retained record claims them.
  auto drop_unclaimed = [&] {
    claims_checked = true;
    std::set<std::string> claimed;
    for (const auto& process : processes) {
      claimed.insert(process.second);
    }
    const json list = available->get();
    if (!list.is_object()) {
      return;
    }
    bool dropped = false;
    for (const auto& item : list.items()) {
      if (claimed.count(item.key()) == 0) {
        dropped = available->remove_device(item.key()) || dropped;
      }
    }
    if (dropped) {
      registry.publish();
    }
  };

  try {
    while (ProgramStatus::get_instance().is_running()) {
      std::pair<std::string, json> message;
      // Until the deadline, pop waits only for the remaining time, so the unclaimed check runs on
      // time even when no record arrives. A timeout just loops back to that check.
      if (!claims_checked) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= claim_deadline) {
          // claims_checked is now true, so the next loop turn uses the blocking pop.
          drop_unclaimed();
          continue;
        }
        try {
          message = queue.pop(claim_deadline - now);
        } catch (const QueueTimeoutException&) {
          continue;
        }
      } else {
        message = queue.pop();
      }
      const auto& [topic, payload] = message;
      // A topic without a pid gives an empty string, which then serves as the key of the map.
      const std::string pid = get_pid_from_topic(topic);
      try {
        if (is_empty_record(payload)) {
          const auto found = processes.find(pid);
          // An empty record for an unknown pid is ignored.
          if (found == processes.end()) {
            continue;
          }
          const std::string serial = found->second;
          processes.erase(found);
          // Example: with {"10":"A","11":"A"}, an empty record for 10 leaves 11 mapped to A, so A
          // keeps its list entry.
          bool still_running = false;
          for (const auto& process : processes) {
            still_running = still_running || process.second == serial;
          }
          // Another process of the same device keeps its entry.
          if (!still_running) {
            registry.deregister_device(serial);
          }
          dispatcher->set_processes(processes);
        } else {
          const std::string serial = payload.at("serial_number").get<std::string>();
          // The pid is recorded before the class is read, so the dispatcher can address a gateway
          // process that start_device is about to start.
          processes[pid] = serial;
          dispatcher->set_processes(processes);
          const std::string cls = payload.at("class").get<std::string>();
          if (cls == "gateway") {
            guarded([&] { dispatcher->start_device(serial); });
            continue;
          }
          // register_device drops records that lack any of the eight members, yet their pid stays
          // in the map.
          registry.register_device(serial, payload);
          update_selected_nickname(serial, payload, selected);
          guarded([&] { dispatcher->start_selected_idle_devices(); });
        }
      } catch (const std::out_of_range&) {
        logger->error("invalid deregistration message: no serial number for pid {}", pid);
      } catch (const json::exception&) {
        logger->error("invalid registration message: no serial number in {}",
                      utils::json::to_string(payload, false));
      } catch (const std::exception& e) {
        logger->error("error handling device selection: {}", e.what());
      }
    }
  } catch (const QueueDestroyedException&) {
  }
}

DeviceController::DeviceController() {
  Connection& mqtt = connection();
  auto available = std::make_shared<DeviceData>(json::object());
  auto selected = std::make_shared<DeviceData>(json::object());
  try {
    // Each read waits up to 0.5 s. A timeout on the available list skips the read of the
    // selection, which then stays an empty object.
    available->set(mqtt.get_retained_message(std::string(TOPIC_DEVICES_AVAILABLE), 0.5));
    selected->set(mqtt.get_retained_message(std::string(TOPIC_DEVICES_SELECTED), 0.5));
  } catch (const RetainedMessageTimeoutException&) {
  }
  // The dispatcher reads the configuration; it comes before the subscriptions so that a bad
  // configuration leaves no callback behind.
  auto dispatcher = std::make_shared<CommandDispatcher>(available, selected);
  // The callbacks capture this and only push. The heavy work stays on the handler threads, off the
  // connection's callback path.
  mqtt.add_subscription(std::string(TOPIC_PROC) + "/+" + std::string(SUFFIX_PROC_DATA),
                        [this](const std::string& topic, const json& payload) {
                          process_record_queue.push({topic, payload});
                        });
  mqtt.add_subscription(std::string(TOPIC_DEVICES_SELECTED),
                        [this](const std::string&, const json& payload) { selection_queue.push(payload); });
  subscribed = true;
  // The time is taken after both subscriptions, so the claim window cannot end before retained
  // records could be delivered.
  const auto subscribed_at = std::chrono::steady_clock::now();
  selection_handler.start(selection_queue, selected, dispatcher);
  process_record_handler.start(process_record_queue, available, selected, dispatcher, subscribed_at);
}

DeviceController::~DeviceController() {
  if (subscribed) {
    // The subscriptions go first, so no callback pushes into a queue that is being destroyed.
    connection().remove_subscription(std::string(TOPIC_PROC) + "/+" + std::string(SUFFIX_PROC_DATA));
    connection().remove_subscription(std::string(TOPIC_DEVICES_SELECTED));
  }
  // Destroying the queues makes any blocked pop throw QueueDestroyedException. Both run loops
  // catch it and return, which lets the handler destructors join.
  selection_queue.destroy();
  process_record_queue.destroy();
}

}  // namespace kx::gateway
