/*
 * Keeps the recent-devices list up to date and prunes the per-device storage directory. The
 * constructor reads the retained recent list and system information, then subscribes to the
 * available devices plus whichever of those two topics is still unknown. Each subscription
 * callback only pushes the message onto the queue, and run() pops the messages in arrival order
 * and passes them to handle(). Available-devices records are held back, keeping only the latest,
 * until the recent list is known from a message or from the pop timeout. Each pass then merges
 * running and selected devices into the list, publishes it when it changed, and removes directory
 * entries that are neither listed nor the gateway's own serial.
 */
#include "kx/kxcleanup/clean_up.hpp"

#include <algorithm>
#include <filesystem>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/serial_number.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

namespace {

// Time in seconds that each read of a retained record waits; it is passed as a double to
// get_retained_message_option.
constexpr double RETAINED_WAIT_SECONDS = 0.5;
// Each entry here is named after a device serial, optionally with an extension such as ".sqlite";
// serial_of_entry maps the name back to the serial.
constexpr const char* DEVICES_DIRECTORY = "/data/devices";

// Every use goes through this accessor, so each call passes the same client name and config path
// to Connection::get_instance.
Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

}  // namespace

namespace cleanup {

// A non-object record, such as the empty record left after a broker restart, gives an empty set. A
// member counts only if it is an object whose "state" equals the JSON text "running". So
// {"state":["running"]}, a number member, or "idle" are all skipped.
std::set<std::string> running_devices(const nlohmann::json& available) {
  std::set<std::string> result;
  if (!available.is_object()) {
    return result;
  }
  for (const auto& [serial, device] : available.items()) {
    if (device.is_object()) {
      const auto state = device.find("state");
      if (state != device.end() && *state == "running") {
        result.insert(serial);
      }
    }
  }
  return result;
}

std::set<std::string> selected_devices(const nlohmann::json& selected) {
  std::set<std::string> result;
  if (selected.is_object()) {
    for (const auto& [serial, ignored] : selected.items()) {
      result.insert(serial);
    }
  }
  return result;
}

// Range-for over a JSON array visits its elements, over an object its values, and over a scalar
// the value itself once. For ["A","B",3,"C"], get<std::string> throws at 3 after appending A and
// B.
void append_recent_devices(const nlohmann::json& record, std::vector<std::string>& list) {
  // Null (a cleared record) has no elements.
  for (const auto& element : record) {
    list.push_back(element.get<std::string>());
  }
}

// Because std::set iterates in ascending order and each serial is put at the front, the present
// devices end in descending order. Example: list {A,B} and present {B,C}. B is removed and put in
// front, giving {B,A}, then C gives {C,B,A}. std::remove drops every copy, so {A,A} with {A} gives
// {A}. Truncation happens after the merge, so with more than eight present devices the
// lowest-sorted ones are cut.
std::vector<std::string> merge_recent_devices(std::vector<std::string> list, const std::set<std::string>& present) {
  for (const auto& serial : present) {
    list.erase(std::remove(list.begin(), list.end(), serial), list.end());
    list.insert(list.begin(), serial);
  }
  if (list.size() > CleanUp::MAX_RECENT_DEVICES) {
    list.resize(CleanUp::MAX_RECENT_DEVICES);
  }
  return list;
}

// at() throws when the record has fewer than two elements, is not an array, or lacks the key; get
// throws when the value is no text.
std::string read_serial_number(const nlohmann::json& info) {
  return info.at(1).at("serial_number").get<std::string>();
}

// Examples: "A.b.c" gives "A.b", "A." gives "A", and ".." gives ".". ".hidden" has its point at
// position 0 and stays whole.
std::string serial_of_entry(const std::string& name) {
  const auto point = name.find_last_of('.');
  if (point == std::string::npos || point == 0) {
    return name;
  }
  return name.substr(0, point);
}

}  // namespace cleanup

// The deadline is set before the two retained reads, so their waits count against
// recent_list_wait.
CleanUp::CleanUp(std::chrono::milliseconds recent_list_wait)
    : recent_deadline(std::chrono::steady_clock::now() + recent_list_wait) {
  auto& mqtt = connection();
  const auto recent = mqtt.get_retained_message_option(std::string(TOPIC_DEVICES_RECENT), RETAINED_WAIT_SECONDS);
  // A retained list sets recent_known here, so its topic is never subscribed and later
  // republications are not seen.
  if (recent) {
    adopt_recent_devices(*recent);
  }
  const auto info = mqtt.get_retained_message_option(std::string(TOPIC_SYSTEM_INFO), RETAINED_WAIT_SECONDS);
  if (info) {
    adopt_serial_number(*info);
  } else {
    MqttLogger::get()->error("can not receive serial number");
  }

  // The callback only copies into the queue; all handling runs on the thread that calls run().
  const auto enqueue = [this](const std::string& topic, const nlohmann::json& payload) {
    queue.push(Record{topic, payload});
  };
  std::vector<std::string> topics{std::string(TOPIC_DEVICES_AVAILABLE)};
  if (!recent_known) {
    topics.emplace_back(TOPIC_DEVICES_RECENT);
  }
  if (!serial_known) {
    topics.emplace_back(TOPIC_SYSTEM_INFO);
  }
  for (const auto& topic : topics) {
    mqtt.add_subscription(topic, enqueue);
    // subscriptions records what the destructor must remove; handle() and recent_devices_known()
    // erase topics they unsubscribe early.
    subscriptions.push_back(topic);
  }
}

CleanUp::~CleanUp() {
  // Destroying the queue first makes a pop blocked in run() throw QueueDestroyedException and
  // return.
  queue.destroy();
  for (const auto& topic : subscriptions) {
    try {
      connection().remove_subscription(topic);
    } catch (const std::exception&) {
    }
  }
}

void CleanUp::run() {
  while (ProgramStatus::get_instance().is_running()) {
    ConcurrentQueue<Record, 0>::Timeout timeout;
    // The pop is bounded only while the list is unknown. Example: with a 60 s wait and 20 s gone,
    // the timeout is 40 s. After the deadline it is clamped to zero and times out at once.
    if (!recent_known) {
      timeout = std::max(recent_deadline - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration::zero());
    }
    Record record;
    try {
      record = queue.pop(timeout);
    } catch (const QueueTimeoutException&) {
      MqttLogger::get()->warn("no recent devices list received, starting with an empty list");
      recent_devices_known();
      continue;
    } catch (const QueueDestroyedException&) {
      return;
    }
    handle(record);
  }
}

void CleanUp::stop() { queue.destroy(); }

void CleanUp::handle(const Record& record) {
  if (record.topic == TOPIC_DEVICES_AVAILABLE) {
    if (recent_known) {
      process_available_devices(record.payload);
    } else {
      // The available topic is retained, so the latest record carries the full state and earlier
      // waiting ones can be dropped.
      waiting_available = record.payload;  // only the latest record waits for its pass
    }
  } else if (record.topic == TOPIC_DEVICES_RECENT) {
    // Once the list is known, further recent messages still in the queue are ignored, including
    // the service's own publications.
    if (!recent_known) {
      adopt_recent_devices(record.payload);
      recent_devices_known();
    }
  } else if (record.topic == TOPIC_SYSTEM_INFO) {
    if (!serial_known) {
      adopt_serial_number(record.payload);
      // When adoption fails, the subscription stays, so a later system-information record gets
      // another try.
      if (serial_known) {
        connection().remove_subscription(std::string(TOPIC_SYSTEM_INFO));
        subscriptions.erase(std::remove(subscriptions.begin(), subscriptions.end(), TOPIC_SYSTEM_INFO),
                            subscriptions.end());
      }
    }
  }
}

void CleanUp::adopt_recent_devices(const nlohmann::json& payload) {
  // Set before parsing, so a malformed list still counts as known, with the elements before the
  // fault kept.
  recent_known = true;
  std::lock_guard<std::mutex> lock(mutex);
  try {
    cleanup::append_recent_devices(payload, recent_devices);
  } catch (const std::exception& e) {
    MqttLogger::get()->error("error processing recent devices: {}", e.what());
  }
}

void CleanUp::recent_devices_known() {
  recent_known = true;
  // The topic is unsubscribed only if it was subscribed; a list read at construction never was.
  const auto subscription = std::find(subscriptions.begin(), subscriptions.end(), TOPIC_DEVICES_RECENT);
  if (subscription != subscriptions.end()) {
    subscriptions.erase(subscription);
    connection().remove_subscription(std::string(TOPIC_DEVICES_RECENT));
  }
  if (waiting_available) {
    // The held record is moved out and cleared before its pass, so it is processed once.
    const nlohmann::json payload = std::move(*waiting_available);
    waiting_available.reset();
    process_available_devices(payload);
  }
}

void CleanUp::adopt_serial_number(const nlohmann::json& payload) {
  std::string serial;
  try {
    serial = cleanup::read_serial_number(payload);
  } catch (const std::exception& e) {
    MqttLogger::get()->error("error while receiving serial number: {}", e.what());
    return;
  }
  // A rejected serial is logged as a JSON string dump, with invalid UTF-8 replaced rather than
  // throwing, and serial_known stays false.
  if (!is_safe_serial_number(serial)) {
    MqttLogger::get()->error("invalid serial number {}",
                             nlohmann::json(serial).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  serial_number = std::move(serial);
  serial_known = true;
}

void CleanUp::process_available_devices(const nlohmann::json& payload) {
  try {
    // The selected record is read anew on each pass. If it is missing, the pass goes on with the
    // running devices only.
    std::set<std::string> present = cleanup::running_devices(payload);
    const auto selected =
        connection().get_retained_message_option(std::string(TOPIC_DEVICES_SELECTED), RETAINED_WAIT_SECONDS);
    if (selected) {
      const auto names = cleanup::selected_devices(*selected);
      present.insert(names.begin(), names.end());
    } else {
      MqttLogger::get()->warn("can not receive selected devices");
    }
    update_recent_devices(present);
    clean_device_storage();
  } catch (const std::exception& e) {
    MqttLogger::get()->error("error processing available devices: {}", e.what());
  }
}

void CleanUp::update_recent_devices(const std::set<std::string>& present) {
  std::lock_guard<std::mutex> lock(mutex);
  auto merged = cleanup::merge_recent_devices(recent_devices, present);
  // An unchanged merge publishes nothing, so the same available record twice publishes once.
  if (merged == recent_devices) {
    return;
  }
  recent_devices = std::move(merged);
  MqttLogger::check_published(
      connection().publish_retained(std::string(TOPIC_DEVICES_RECENT), nlohmann::json(recent_devices)),
      std::string(TOPIC_DEVICES_RECENT));
}

void CleanUp::clean_device_storage() {
  std::lock_guard<std::mutex> lock(mutex);
  // Only removal is skipped here, because the recent list was already updated and published by the
  // caller. The warning is given once per service object.
  if (!serial_known) {
    if (!serial_warning_given) {
      MqttLogger::get()->warn("own serial number unknown, device data not cleaned up");
      serial_warning_given = true;
    }
    return;
  }
  namespace fs = std::filesystem;
  const fs::path directory(system_path(DEVICES_DIRECTORY));
  std::error_code error;
  // The error_code form does not throw: a missing directory just ends the pass.
  fs::directory_iterator entries(directory, error);
  if (error) {
    return;  // no device data at all
  }
  try {
    for (const auto& entry : entries) {
      // "S1.sqlite" maps to S1 and is kept together with the S1 directory; "<gateway
      // serial>.sqlite" is kept as the gateway's own.
      const std::string serial = cleanup::serial_of_entry(entry.path().filename().string());
      if (serial == serial_number ||
          std::find(recent_devices.begin(), recent_devices.end(), serial) != recent_devices.end()) {
        continue;
      }
      MqttLogger::get()->info("cleanup event storage: removing persisted data of device {}", serial);
      fs::remove_all(entry.path());  // a link is removed as a link
    }
  } catch (const fs::filesystem_error& e) {
    MqttLogger::get()->info("error cleanup event storage: {}", e.what());
  }
}

std::vector<std::string> CleanUp::get_recent_devices() const {
  std::lock_guard<std::mutex> lock(mutex);
  return recent_devices;
}

}  // namespace kx::gateway
