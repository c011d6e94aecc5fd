#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"

namespace spdlog {
class logger;
}

namespace kx::gateway {

// True for a heartbeat record the watchdog can supervise: an object with integer "interval" and
// "last_seen".
bool is_heartbeat_record(const nlohmann::json& payload);

// Supervises the heartbeat records ROOT/proc/<pid>/heartbeat: asks overdue processes to shut down,
// terminates those that do not, and clears the records of processes that no longer exist.
//
// Signals go only to device services: a pid above 1, not the watchdog's own, whose executable
// (/proc/<pid>/exe, always the real /proc) is one of the "exec" programs of processmanager.conf, read
// at construction. A refusal is warned about once per process.
class Watchdog {
 public:
  static constexpr std::chrono::seconds BLOCKING_TIMEOUT{60};

  explicit Watchdog(std::chrono::milliseconds blocking_timeout = BLOCKING_TIMEOUT);
  virtual ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void heartbeat_received(const std::string& topic, const nlohmann::json& payload);
  // Passes about a second apart while the program status says running and stop was not called.
  void supervise();
  void stop();
  // One supervision pass.
  void pass();

  bool request_shutdown(std::int32_t pid);
  bool terminate_process(std::int32_t pid);
  bool remove_process_records(std::int32_t pid);

  bool is_device_service(std::int32_t pid) const;

 private:
  Connection& connection;
  std::shared_ptr<spdlog::logger> logger;
  std::map<std::int32_t, nlohmann::json> heartbeats;
  std::mutex heartbeats_mutex;
  const std::chrono::milliseconds blocking_timeout;
  std::set<std::string> device_services;
  // Processes refused termination, warned about once while they live.
  std::set<std::int32_t> refused;
  std::mutex stop_mutex;
  std::condition_variable stop_condition;
  bool stopped = false;
};

}  // namespace kx::gateway
