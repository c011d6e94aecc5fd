/*
 * Stores device events through the EventDAO base and, once the device is registered, publishes
 * each accepted event as a cloud device event over the shared MQTT connection. Documents the
 * connection refuses wait in a bounded queue guarded by unsent_mutex. add_event tries that queue
 * first, then starts or wakes a single resender thread, which retries the queue whenever the
 * connection reports a free place or the resend period runs out. The destructor sets ending under
 * the mutex, wakes the resender and joins it, so the thread stops before the object goes away.
 */
#include "kx/gateway/mqtt_event_dao.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/iso8601.hpp"

namespace kx::gateway {

using information_model::symbol_list::PRIORITY;

namespace {

// Longest wait of the resender before it looks whether the store ends.
constexpr std::chrono::milliseconds END_SLICE{50};

}  // namespace

// A publish that is still waiting: its topic and the device event document built for it.
struct MqttEventDAO::Unsent {
  std::string topic;
  nlohmann::json document;
};

MqttEventDAO::MqttEventDAO(std::optional<std::string> backup_file, std::optional<unsigned> backup_every,
                           std::optional<std::chrono::seconds> backup_period, std::optional<unsigned> max_events,
                           std::shared_ptr<DeviceInformation> information, std::chrono::milliseconds period)
    : EventDAO(std::move(backup_file), backup_every, backup_period, max_events),
      device_information(std::move(information)),
      resend_period(period) {}

// Setting ending while holding the mutex means the resender either sees it before it waits or is
// woken by the notify below. The join then waits at most for the current slice of up to END_SLICE,
// or for a send_unsent pass.
MqttEventDAO::~MqttEventDAO() {
  {
    std::lock_guard<std::mutex> lock(unsent_mutex);
    ending = true;
  }
  resend_wakeup.notify_all();
  if (resender.joinable()) {
    resender.join();
  }
}

std::size_t MqttEventDAO::unsent_count() const {
  std::lock_guard<std::mutex> lock(unsent_mutex);
  return unsent.size();
}

// The caller must hold unsent_mutex. Publishes from the front in order and stops at the first
// refusal, leaving that document and every later one queued. refused_at records the connection's
// handed-over count taken just before each attempt, which is the reference the resender waits on.
// Only a fully emptied queue rearms the dropping warning.
void MqttEventDAO::send_unsent() {
  const Connection& connection = Connection::get_instance("", system_path(MQTT_CONFIG_PATH));
  while (!unsent.empty()) {
    refused_at = connection.handed_over();
    if (!connection.publish(unsent.front().topic, unsent.front().document)) {
      return;
    }
    unsent.pop_front();
  }
  dropping_reported = false;
}

// Holds the mutex except while waiting on the connection, so add_event can append in the meantime.
// With an empty queue it sleeps until an event arrives or the end is signalled. Otherwise each
// pass waits, then retries the whole queue through send_unsent.
void MqttEventDAO::resend_loop() {
  const Connection& connection = Connection::get_instance("", system_path(MQTT_CONFIG_PATH));
  std::unique_lock<std::mutex> lock(unsent_mutex);
  while (!ending) {
    if (unsent.empty()) {
      resend_wakeup.wait(lock, [this] { return ending || !unsent.empty(); });
      continue;
    }
    // Again as soon as the connection's queue has a place (a burst beyond it), at the latest after
    // the resend period (no broker connection: nothing is handed over); waited for in slices, so
    // that the end is seen soon.
    const std::uint64_t since = refused_at;
    const auto due = std::chrono::steady_clock::now() + resend_period;
    // Example: with a resend period of 1 s and no free place, this runs about 20 slices of 50 ms
    // before the retry.
    for (bool placed = false; !ending && !placed;) {
      const auto left = due - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        break;
      }
      lock.unlock();
      placed = connection.wait_for_place(since, std::min<std::chrono::nanoseconds>(left, END_SLICE));
      lock.lock();
    }
    if (!ending) {
      send_unsent();
    }
  }
}

// Values outside the five listed priorities fall back to Informational below.
std::string MqttEventDAO::severity_of(PRIORITY priority) {
  switch (priority) {
    case PRIORITY::Info:
      return "Informational";
    case PRIORITY::Notice:
      return "Notice";
    case PRIORITY::Warn:
      return "Warning";
    case PRIORITY::Alarm:
      return "Alert";
    case PRIORITY::Error:
      return "Error";
  }
  return "Informational";
}

// The store's id becomes the text eventId, the message fills both message fields, and category and
// group are sent empty.
nlohmann::json MqttEventDAO::to_device_event(const information_model::event::Event& event, std::int64_t id,
                                             const std::string& tenant_id) {
  return {{"eventId", std::to_string(id)},
          {"tenantId", tenant_id},
          {"eventTypeId", event.type_id},
          {"technicalMessage", event.message},
          {"message", event.message},
          {"severity", severity_of(event.priority)},
          {"category", ""},
          {"group", ""},
          {"sentAt", utils::to_iso8601_string(event.timestamp)}};
}

bool MqttEventDAO::add_event(const information_model::event::Event& event) {
  MqttLogger::get()->trace("add_event: {} ", event.message);
  if (!device_information) {
    return false;
  }
  // The store numbers the event on acceptance; the cloud gets that number, and only for an event
  // the store took.
  const std::optional<std::int64_t> id = queue_event(event);
  if (!id) {
    // exchange lets only the first overflow log the warning; later overflows stay silent.
    if (!overflow_reported.exchange(true)) {
      MqttLogger::get()->warn("Event queue overflow. Events are missing!");
    }
    return false;
  }
  // An unregistered device keeps the event only in the store, and true is still returned.
  if (device_information->is_registered()) {
    std::lock_guard<std::mutex> lock(unsent_mutex);
    unsent.push_back({"korvalune/events/" + device_information->get_serial_number() + "/deviceEvent",
                      to_device_event(event, *id, device_information->get_tenant_id())});
    // Caps the backlog at MAX_UNSENT by dropping the oldest document, warning once until
    // send_unsent next empties the queue.
    if (unsent.size() > MAX_UNSENT) {
      unsent.pop_front();
      if (!dropping_reported) {
        dropping_reported = true;
        MqttLogger::get()->warn("cloud events unsent for want of a broker connection: dropping the oldest");
      }
    }
    send_unsent();
    if (!unsent.empty()) {
      // The resender is started lazily, on the first refusal, and only once; the notify wakes it
      // if it is waiting on an empty queue.
      if (!resender.joinable()) {
        resender = std::thread(MqttLogger::log_unhandled_exceptions("event resender", [this] { resend_loop(); }, true));
      }
      resend_wakeup.notify_all();
    }
  }
  return true;
}

}  // namespace kx::gateway
