/*
 * Watches the heartbeat records that processes publish retained under per-process topics, and acts
 * on processes that go silent. The subscription callback stores each valid record by pid under
 * heartbeats_mutex, and supervise runs a pass about once a second until stop is called or the
 * program stops running. A silent process is sent one shutdown command, and it is terminated if it
 * is still silent an interval later. A process that cleared its record but stays alive is
 * terminated after blocking_timeout. A process that no longer exists has its retained records
 * cleared. Only programs listed as device services in the process manager configuration are ever
 * killed, and any other pid gets one refusal warning for as long as it is tracked.
 */
#include "kx/kxwatchdog/watchdog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <spdlog/spdlog.h>

#include "kx/gateway/device_command.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/process_topic.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::gateway {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The steady clock's count in nanoseconds. Heartbeat times are steady-clock milliseconds, so
// publishers must read the same clock for the comparisons in pass to hold.
std::int64_t now_in_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Whether the steady clock is past a time in milliseconds (sums of outside values included,
// taken wide so that they cannot overflow).
bool passed(__int128 milliseconds) {
  // For example, passed(6000) becomes true once the clock is past 6000000000 ns. The 128-bit
  // product cannot overflow even for an int64 input near its maximum.
  return static_cast<__int128>(now_in_nanoseconds()) > milliseconds * 1000000;
}

// For example, pid 42 gives TOPIC_PROC + "/42"; the suffixes for the cmd, data and heartbeat
// topics are appended to this.
std::string process_topic(std::int32_t pid) {
  return std::string(TOPIC_PROC) + "/" + std::to_string(pid);
}

// Null, {} or [] counts as a cleared record, and heartbeat_received reads one as the process
// announcing its end.
bool is_empty_record(const Json& payload) {
  return payload.is_null() || ((payload.is_object() || payload.is_array()) && payload.empty());
}

// Symlinks in the existing part of the path are resolved, so /bin/sleep and its target compare
// equal. On error it falls back to lexical normalisation, so configuration entries and /proc exe
// links always end up in one form.
std::string canonical_text(const std::filesystem::path& path) {
  std::error_code error;
  const auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal().string() : canonical.string();
}

// The "exec" programs of the process manager's configuration; none when it cannot be read.
std::set<std::string> load_device_services(spdlog::logger& logger) {
  std::set<std::string> result;
  const std::string path = system_path(std::string(CONFIG_PATH) + "processmanager.conf");
  std::ifstream file(path);
  if (!file) {
    logger.warn("no device services known: could not open {}", path);
    return result;
  }
  Json document;
  // A parse error leaves the document null, so it falls through to the empty-result warning below.
  try {
    document = kx::utils::json::parse(file);
  } catch (const Json::exception&) {
  }
  if (document.is_object() && document.contains("device_services") &&
      document["device_services"].is_object()) {
    // The service type key is not used; only entries in the "services" arrays count.
    for (const auto& [type, settings] : document["device_services"].items()) {
      if (!settings.is_object() || !settings.contains("services") ||
          !settings["services"].is_array()) {
        continue;
      }
      for (const auto& service : settings["services"]) {
        if (service.is_object() && service.contains("exec") && service["exec"].is_string() &&
            !service["exec"].get_ref<const std::string&>().empty()) {
          result.insert(canonical_text(service["exec"].get<std::string>()));
        }
      }
    }
  }
  // A missing file, a bad document or no usable entries all leave an empty set, and
  // is_device_service then refuses every pid.
  if (result.empty()) {
    logger.warn("no device services known from {}", path);
  }
  return result;
}

}  // namespace

// Both fields must be integers. An unsigned value above INT64_MAX is rejected, so the
// get<std::int64_t> calls in pass never wrap; 18446744073709551615 is one example.
bool is_heartbeat_record(const Json& payload) {
  return payload.is_object() && payload.contains("interval") &&
         payload["interval"].is_number_integer() && payload.contains("last_seen") &&
         payload["last_seen"].is_number_integer() &&
         // an unsigned value above the int64 range does not read as one
         (!payload["interval"].is_number_unsigned() ||
          payload["interval"].get<std::uint64_t>() <= INT64_MAX) &&
         (!payload["last_seen"].is_number_unsigned() ||
          payload["last_seen"].get<std::uint64_t>() <= INT64_MAX);
}

// The "+" wildcard stands for the pid segment, so one subscription covers every process. The
// callback captures this, which is why the destructor removes the subscription.
Watchdog::Watchdog(std::chrono::milliseconds blocking_timeout)
    : connection(Connection::get_instance("", system_path(MQTT_CONFIG_PATH))),
      logger(MqttLogger::get()),
      blocking_timeout(blocking_timeout),
      device_services(load_device_services(*logger)) {
  connection.add_subscription(
      std::string(TOPIC_PROC) + "/+" + std::string(SUFFIX_PROC_HEARTBEAT),
      [this](const std::string& topic, const Json& payload) { heartbeat_received(topic, payload); });
}

Watchdog::~Watchdog() {
  // The callback refers to this object.
  connection.remove_subscription(std::string(TOPIC_PROC) + "/+" +
                                 std::string(SUFFIX_PROC_HEARTBEAT));
}

// Topics from which process_id_of_topic yields no pid are dropped before any entry is touched.
void Watchdog::heartbeat_received(const std::string& topic, const Json& payload) {
  const auto pid = process_id_of_topic(topic, SUFFIX_PROC_HEARTBEAT);
  if (!pid) {
    logger->debug("heartbeat on {} ignored", topic);
    return;
  }
  std::lock_guard<std::mutex> lock(heartbeats_mutex);
  // An empty record for an unknown pid creates an entry stamped with the current time. An existing
  // entry keeps its last beat, so the blocking timeout counts from that beat in both cases.
  if (is_empty_record(payload)) {
    auto found = heartbeats.find(*pid);
    if (found == heartbeats.end()) {
      found = heartbeats.emplace(*pid, Json{{"last_seen", now_in_nanoseconds() / 1000000}}).first;
    }
    found->second["shutdown_pending"] = true;
  } else if (is_heartbeat_record(payload)) {
    // A valid record replaces the whole entry, which drops "expired" and "shutdown_pending". A
    // process that answers the shutdown request with a fresh record is therefore healthy again.
    heartbeats[*pid] = payload;
  } else {
    logger->debug("malformed heartbeat of process {} ignored", *pid);
  }
}

// stop_mutex is released during a pass so that stop() never waits on one. The timed wait returns
// early when stopped is set, and otherwise after one second.
void Watchdog::supervise() {
  std::unique_lock<std::mutex> lock(stop_mutex);
  while (!stopped && ProgramStatus::get_instance().is_running()) {
    lock.unlock();
    pass();
    lock.lock();
    stop_condition.wait_for(lock, std::chrono::seconds(1), [this] { return stopped; });
  }
}

// The flag is set under the mutex before notifying, so the waiter cannot miss it between its
// predicate check and its wait.
void Watchdog::stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    stopped = true;
  }
  stop_condition.notify_all();
}

// heartbeats_mutex is held for the whole pass, so heartbeat callbacks wait until the pass ends.
// The ids are copied first because entries are erased inside the loop.
void Watchdog::pass() {
  std::lock_guard<std::mutex> lock(heartbeats_mutex);
  std::vector<std::int32_t> ids;
  for (const auto& [pid, entry] : heartbeats) {
    ids.push_back(pid);
  }
  for (const std::int32_t pid : ids) {
    Json& entry = heartbeats[pid];
    const auto last_seen = static_cast<__int128>(entry["last_seen"].get<std::int64_t>());
    if (entry.contains("shutdown_pending")) {
      if (kx::utils::process_exists(pid)) {
        // For example, with last_seen 10000 and a blocking timeout of 1500, termination is tried
        // on every pass after 11500 ms for as long as the process lives.
        if (passed(last_seen + blocking_timeout.count())) {
          logger->warn("process blocking during shutdown (pid: {})", pid);
          terminate_process(pid);
        }
      } else {
        // The process cleared its own heartbeat, so the entry is dropped without clearing any
        // records.
        heartbeats.erase(pid);
        refused.erase(pid);
      }
    } else if (kx::utils::process_exists(pid)) {
      const auto interval = static_cast<__int128>(entry["interval"].get<std::int64_t>());
      // For example, with interval 1000 and last_seen 5000: after 6000 ms "expired" is stamped,
      // say 6003, and one shutdown is sent. After 7003 ms termination is tried on every pass.
      if (passed(last_seen + interval)) {
        if (entry.contains("expired")) {
          if (passed(static_cast<__int128>(entry["expired"].get<std::int64_t>()) + interval)) {
            terminate_process(pid);
          }
        } else {
          entry["expired"] = now_in_nanoseconds() / 1000000;
          request_shutdown(pid);
        }
      }
    } else {
      // The entry stays until the cleared heartbeat comes back through the subscription and marks
      // it shutdown_pending. The next pass then erases it through the branch above, so nothing is
      // cleared twice.
      logger->debug("removing dead process entry ({})", pid);
      refused.erase(pid);
      remove_process_records(pid);
    }
  }
}

bool Watchdog::request_shutdown(std::int32_t pid) {
  logger->warn("dysfunctional process (pid: {}) detected, sending shutdown command...", pid);
  // The result is reported but pass ignores it; the "expired" stamp alone keeps this to one
  // command per silence.
  return connection.publish(process_topic(pid) + std::string(SUFFIX_PROC_CMD), DeviceCommand::shutdown().to_json());
}

bool Watchdog::terminate_process(std::int32_t pid) {
  if (!is_device_service(pid)) {
    // The set makes the refusal warning appear once per pid. pass erases the pid once the process
    // is gone, so a reused pid is warned about again.
    if (refused.insert(pid).second) {
      logger->warn("refusing to terminate process (pid: {}): not a device service", pid);
    }
    return false;
  }
  logger->warn("terminating dysfunctional process (pid: {})", pid);
  if (!kx::utils::kill_process(pid)) {
    // errno is saved at once, before the logging call can change it.
    const int error = errno;
    logger->error("termination of dysfunctional process (pid: {}) failed: {}", pid,
                  std::strerror(error));
    return false;
  }
  return true;
}

// Each of the three topics gets an empty retained message, in the order data, heartbeat, base. All
// three are attempted even if one fails.
bool Watchdog::remove_process_records(std::int32_t pid) {
  const std::string topic = process_topic(pid);
  const bool data = connection.publish_retained(topic + std::string(SUFFIX_PROC_DATA));
  const bool heartbeat = connection.publish_retained(topic + std::string(SUFFIX_PROC_HEARTBEAT));
  const bool base = connection.publish_retained(topic);
  return data && heartbeat && base;
}

bool Watchdog::is_device_service(std::int32_t pid) const {
  // Pid 1, zero, negative pids and the watchdog itself are never killed, and an empty service set
  // refuses every pid.
  if (pid <= 1 || pid == ::getpid() || device_services.empty()) {
    return false;
  }
  // Process information is the kernel's: the real /proc, also under KX_ROOT.
  std::error_code error;
  // The exe link names the running binary and is compared in the same canonical form as the
  // configuration entries. If it cannot be read, for example because the process has gone or
  // access is denied, the pid is refused.
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) {
    return false;
  }
  return device_services.count(canonical_text(exe)) > 0;
}

}  // namespace kx::gateway
