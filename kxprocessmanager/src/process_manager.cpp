/*
 * Supervises device-service programs for the resources announced on the broker. The two
 * subscription callbacks only push process records and resource lists onto queues. One thread
 * drains each queue, and a third retries suspended resources about once a second. All three
 * threads share the resources map, guarded by a recursive mutex because handlers call public
 * methods that lock it again. A listed resource walks its type's candidate services in order: a
 * failed launch or an unconfirmed end moves to the next candidate, a confirmed end restarts the
 * same one, and running out of candidates suspends the resource until its retry delay has passed.
 */
#include "kx/kxprocessmanager/process_manager.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>

#include "kx/gateway/daemonize.hpp"
#include "kx/gateway/device_command.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/process_topic.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/json.hpp"
#include "kx/gateway/utils/process.hpp"

namespace kx::gateway {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Steady-clock milliseconds published as a heartbeat's last_seen; the steady clock's epoch is
// unspecified, so the value only compares with other readings of that clock.
std::int64_t now_in_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string process_topic(std::int32_t pid) {
  return std::string(TOPIC_PROC) + "/" + std::to_string(pid);
}

// A cleared retained record arrives as an empty payload, which parses to null. It, or an empty
// object or array, is taken as the end of the process that owned the topic.
bool is_empty_record(const Json& payload) {
  return payload.is_null() || ((payload.is_object() || payload.is_array()) && payload.empty());
}

// Keeps at most RESTART_LIMIT start times, dropping the oldest, so front and back span the last
// ten starts that start_resource compares with RESTART_SPAN_SECONDS.
void record_start(ManagedResource& entry) {
  if (entry.start_times.size() >= ProcessManager::RESTART_LIMIT) {
    entry.start_times.erase(entry.start_times.begin());
  }
  entry.start_times.push_back(Clock::now());
}

}  // namespace

// Members initialise in declaration order, so each worker thread starts after the queue it drains.
// The subscriptions are made in the body, so nothing is queued before the threads exist. An empty
// launcher falls back to daemonize.
ProcessManager::ProcessManager(Launcher launcher)
    : configuration(load_configuration()),
      launch(launcher ? std::move(launcher) : Launcher(daemonize)),
      connection(Connection::get_instance("process_manager", system_path(MQTT_CONFIG_PATH))),
      process_record_thread(MqttLogger::log_unhandled_exceptions(
          "process records", [this] { process_record_loop(); }, true)),
      resource_list_thread(MqttLogger::log_unhandled_exceptions(
          "resource lists", [this] { resource_list_loop(); }, true)),
      retry_thread(MqttLogger::log_unhandled_exceptions("retries", [this] { retry_loop(); }, true)) {
  const std::string proc = std::string(TOPIC_PROC) + "/+";
  // Callbacks only hand each message to a queue; all real work happens on that queue's thread.
  connection.add_subscription(proc, [this](const std::string& topic, const Json& payload) {
    on_process_record(topic, payload);
  });
  const std::string lists = std::string(TOPIC_RESOURCES) + "/+";
  connection.add_subscription(lists, [this](const std::string& topic, const Json& payload) {
    on_resource_list(topic, payload);
  });
}

// Teardown order matters. Unsubscribing stops new messages. Destroying the queues makes each
// loop's pop throw QueueDestroyedException so the loop returns. Setting stopping under retry_mutex
// lets the retry wait see it. Only then are the threads joined.
ProcessManager::~ProcessManager() {
  connection.remove_subscription(std::string(TOPIC_RESOURCES) + "/+");
  connection.remove_subscription(std::string(TOPIC_PROC) + "/+");
  process_records.destroy();
  resource_lists.destroy();
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    stopping = true;
  }
  retry_wakeup.notify_all();
  process_record_thread.join();
  resource_list_thread.join();
  retry_thread.join();
}

// A missing file and every failed member check reach main as a ConfigurationException. A parse
// error is a different exception and so reaches main's generic handler instead.
Json ProcessManager::load_configuration() {
  std::ifstream file(system_path(std::string(CONFIG_PATH) + "processmanager.conf"));
  if (!file) {
    throw ConfigurationException("could not open config file");
  }
  Json document = kx::utils::json::parse(file);
  using kx::utils::json::check_member;
  check_member("device_services", Json::value_t::object, document);
  for (const auto& [type, settings] : document["device_services"].items()) {
    check_member("retry_delay", Json::value_t::number_integer, settings);
    check_member("services", Json::value_t::array, settings);
    for (const auto& service : settings["services"]) {
      check_member("exec", Json::value_t::string, service);
      check_member("timeout", Json::value_t::number_integer, service);
    }
  }
  return document;
}

void ProcessManager::on_process_record(const std::string& topic, const Json& payload) {
  const auto pid = process_id_of_topic(topic);
  if (pid) {
    process_records.push({*pid, payload});
  }
}

// The command topic matches the same wildcard as the lists and is skipped; for every other topic,
// the last level names the resource type.
void ProcessManager::on_resource_list(const std::string& topic, const Json& payload) {
  if (topic == TOPIC_RESOURCES_CMD) {
    return;
  }
  resource_lists.push({kx::utils::get_last_part(topic, "/"), payload});
}

// A type absent from device_services is refused with invalid_argument, which handle_resource_list
// turns into a warning.
std::vector<Resource> ProcessManager::parse_resource_list(const std::string& type,
                                                          const Json& payload) {
  const auto& services = configuration.at("device_services");
  if (!services.contains(type)) {
    MqttLogger::get()->debug("start_device: no configuration found for resource type {}", type);
    throw std::invalid_argument("no configuration for resource type " + type);
  }
  return kx::gateway::parse_resource_list(payload);
}

std::vector<Resource> ProcessManager::resources_of_type(const std::string& type) {
  std::lock_guard<std::recursive_mutex> lock(resources_mutex);
  std::vector<Resource> result;
  for (const auto& [resource, entry] : resources) {
    if (entry.type == type) {
      result.push_back(resource);
    }
  }
  return result;
}

// The entry is copied before erase because its pid is needed afterwards. Erasing first also means
// the program's later empty record finds no entry and starts nothing. With pid 0 there is no
// program to stop; otherwise the result is whether the shutdown command was published.
bool ProcessManager::stop_resource(const Resource& resource) {
  std::lock_guard<std::recursive_mutex> lock(resources_mutex);
  const auto found = resources.find(resource);
  if (found == resources.end()) {
    return false;
  }
  const ManagedResource entry = found->second;
  resources.erase(found);
  if (entry.pid == 0) {
    return true;
  }
  return connection.publish(process_topic(entry.pid) + std::string(SUFFIX_PROC_CMD),
                            DeviceCommand::shutdown().to_json());
}

// Replaces any existing entry with a fresh one (candidate 0, no start history), so a resource that
// leaves its list and comes back starts afresh, even after hitting the restart limit.
bool ProcessManager::track_resource(const Resource& resource, const std::string& type) {
  {
    std::lock_guard<std::recursive_mutex> lock(resources_mutex);
    ManagedResource entry;
    entry.type = type;
    resources[resource] = entry;
  }
  return start_resource(resource);
}

// suspended is cleared first, so a resource blocked by the restart limit is not picked up by
// retry_loop; it stays tracked with no program until it leaves its list.
bool ProcessManager::start_resource(const Resource& resource) {
  std::lock_guard<std::recursive_mutex> lock(resources_mutex);
  const auto found = resources.find(resource);
  if (found == resources.end()) {
    return false;
  }
  ManagedResource& entry = found->second;
  entry.suspended = false;
  // Example: with ten recorded starts at 0 s and 40 s as oldest and newest, the span is under 60 s
  // and the resource is blocked. With the oldest at 0 s and the newest at 75 s, it may start
  // again.
  if (entry.start_times.size() >= RESTART_LIMIT &&
      entry.start_times.back() - entry.start_times.front() <
          std::chrono::duration<double>(RESTART_SPAN_SECONDS)) {
    MqttLogger::get()->warn("restart limit hit for {} ({} restarts in less than {} seconds)",
                            kx::utils::join(resource, " "), RESTART_LIMIT, RESTART_SPAN_SECONDS);
    return false;
  }
  const auto& services = configuration.at("device_services").at(entry.type).at("services");
  // A failed launch still records a start, counting toward the restart limit, and moves straight
  // to the next candidate within this same call.
  while (entry.candidate < services.size()) {
    const auto& service = services.at(entry.candidate);
    const std::int32_t pid = start_process(resource, service);
    record_start(entry);
    if (pid > 0) {
      entry.pid = pid;
      entry.confirmed = false;
      return true;
    }
    // No process id: nothing runs that could confirm, so this counts as an unconfirmed end.
    MqttLogger::get()->error("could not start {}", service.at("exec").get<std::string>());
    ++entry.candidate;
  }
  // Every candidate failed, so the next attempt starts over at the first. With an empty services
  // array the loop never runs: the resource is suspended at once, and having no start times it is
  // never retried.
  entry.candidate = 0;
  entry.pid = 0;
  MqttLogger::get()->debug(
      "could not start any device service for {}, resource temporarily suspended",
      kx::utils::join(resource, " "));
  entry.suspended = true;
  const std::string notice_topic = suspended_resource_topic(entry.type);
  MqttLogger::check_published(connection.publish(notice_topic, make_suspended_resource(resource)), notice_topic);
  return false;
}

// Any non-positive launch result is normalised to 0, the value start_resource treats as failure.
// On success, a retained heartbeat carrying the configured timeout as interval is published, then
// a retained unconfirmed process record.
std::int32_t ProcessManager::start_process(const Resource& resource, const Json& service) {
  const auto exec = service.at("exec").get<std::string>();
  const auto timeout = static_cast<std::uint32_t>(service.at("timeout").get<std::int64_t>());
  const std::int32_t pid = launch(exec, resource);
  if (pid <= 0) {
    return 0;
  }
  const std::string topic = process_topic(pid);
  const std::string heartbeat_topic = topic + std::string(SUFFIX_PROC_HEARTBEAT);
  MqttLogger::check_published(connection.publish_retained(heartbeat_topic, Json{{"interval", timeout},
                                                                                {"last_seen", now_in_milliseconds()}}),
                              heartbeat_topic);
  MqttLogger::check_published(connection.publish_retained(topic, Json{{"confirmed", false}}), topic);
  return pid;
}

// Returns copies, so the caller can iterate while other threads change the map.
std::map<Resource, ManagedResource> ProcessManager::suspended_resources() {
  std::lock_guard<std::recursive_mutex> lock(resources_mutex);
  std::map<Resource, ManagedResource> result;
  for (const auto& [resource, entry] : resources) {
    if (entry.suspended) {
      result.emplace(resource, entry);
    }
  }
  return result;
}

// An error in one record is logged and the loop goes on; only destruction of the queue ends it.
void ProcessManager::process_record_loop() {
  while (true) {
    try {
      auto [pid, payload] = process_records.pop();
      handle_process_record(pid, payload);
    } catch (const QueueDestroyedException&) {
      return;
    } catch (const std::exception& e) {
      MqttLogger::get()->error("error handling process record: {}", e.what());
    }
  }
}

// The entry is found by pid. A record for an untracked pid, such as that of a program already
// removed by stop_resource, changes nothing.
void ProcessManager::handle_process_record(std::int32_t pid, const Json& payload) {
  std::lock_guard<std::recursive_mutex> lock(resources_mutex);
  for (auto& [resource, entry] : resources) {
    if (entry.pid != pid) {
      continue;
    }
    // Example: a candidate-0 program that never confirmed ends, so candidate 1 is tried; a
    // confirmed program restarts the same candidate.
    if (is_empty_record(payload)) {
      entry.pid = 0;
      if (!entry.confirmed) {
        ++entry.candidate;
      }
      const Resource key = resource;
      start_resource(key);
    } else if (payload.is_object() && payload.contains("confirmed") &&
               payload["confirmed"].is_boolean()) {
      // Only the manager writes false; a late false must not undo a program's confirmation.
      if (payload["confirmed"].get<bool>()) {
        entry.confirmed = true;
      }
    } else {
      MqttLogger::get()->error("invalid process data received");
    }
    return;
  }
}

void ProcessManager::resource_list_loop() {
  while (true) {
    try {
      auto [type, payload] = resource_lists.pop();
      handle_resource_list(type, payload);
    } catch (const QueueDestroyedException&) {
      return;
    } catch (const std::exception& e) {
      MqttLogger::get()->error("error handling resource list: {}", e.what());
    }
  }
}

// The recursive lock is held across the whole comparison, so the running snapshot stays valid
// while stop_resource and track_resource lock again to change the map.
void ProcessManager::handle_resource_list(const std::string& type, const Json& payload) {
  std::lock_guard<std::recursive_mutex> lock(resources_mutex);
  std::vector<Resource> listed;
  try {
    listed = parse_resource_list(type, payload);
  } catch (const std::invalid_argument&) {
    MqttLogger::get()->warn("invalid resource message received");
    return;
  }
  const auto running = resources_of_type(type);
  const auto contains = [](const std::vector<Resource>& list, const Resource& resource) {
    return std::find(list.begin(), list.end(), resource) != list.end();
  };
  // Unlisted resources are stopped before new ones are tracked; an already tracked resource is
  // left alone, so repeating a list starts nothing.
  for (const auto& resource : running) {
    if (!contains(listed, resource)) {
      stop_resource(resource);
    }
  }
  for (const auto& resource : listed) {
    if (!contains(running, resource)) {
      track_resource(resource, type);
    }
  }
}

// A suspended resource is restarted once more than its type's retry_delay milliseconds have passed
// since its last recorded start. retry_mutex guards only stopping and is released while retrying.
void ProcessManager::retry_loop() {
  std::unique_lock<std::mutex> lock(retry_mutex);
  while (!stopping && ProgramStatus::get_instance().is_running()) {
    lock.unlock();
    try {
      const auto now = Clock::now();
      for (const auto& [resource, entry] : suspended_resources()) {
        const auto delay = std::chrono::milliseconds(static_cast<std::uint32_t>(
            configuration.at("device_services").at(entry.type).at("retry_delay").get<std::int64_t>()));
        if (!entry.start_times.empty() && now - entry.start_times.back() > delay) {
          start_resource(resource);
        }
      }
    } catch (const std::exception& e) {
      MqttLogger::get()->error("error retrying suspended resources: {}", e.what());
    }
    lock.lock();
    // The predicate is checked before waiting, so a stopping flag set just before the wait still
    // ends the loop at once.
    retry_wakeup.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; });
  }
}

}  // namespace kx::gateway
