#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/concurrent_queue.hpp"
#include "kx/gateway/connection.hpp"
#include "kx/gateway/resources.hpp"

namespace kx::gateway {

// What the manager knows of one listed resource.
struct ManagedResource {
  std::int32_t pid = 0;
  bool confirmed = false;
  std::uint32_t candidate = 0;
  std::string type;
  std::vector<std::chrono::steady_clock::time_point> start_times;
  bool suspended = false;
};

// Starts one device-service program per listed resource, moves on to the next candidate program
// when one ends unconfirmed, restarts confirmed ones, suspends resources no candidate serves and
// retries them, and shuts down the programs of resources that left their list.
class ProcessManager {
 public:
  static constexpr std::size_t RESTART_LIMIT = 10;
  static constexpr double RESTART_SPAN_SECONDS = 60.0;

  // Starts a program detached with the resource as arguments; its process id, 0 when it could
  // not be started. daemonize unless a test puts a stand-in in its place.
  using Launcher = std::function<std::int32_t(const std::string&, const std::vector<std::string>&)>;

  explicit ProcessManager(Launcher launcher = nullptr);
  virtual ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Reads and checks "processmanager.conf" in the configuration directory.
  static nlohmann::json load_configuration();

  std::vector<Resource> parse_resource_list(const std::string& type, const nlohmann::json& payload);
  std::vector<Resource> resources_of_type(const std::string& type);
  bool stop_resource(const Resource& resource);
  bool track_resource(const Resource& resource, const std::string& type);
  bool start_resource(const Resource& resource);
  std::int32_t start_process(const Resource& resource, const nlohmann::json& service);
  std::map<Resource, ManagedResource> suspended_resources();

 private:
  void on_process_record(const std::string& topic, const nlohmann::json& payload);
  void on_resource_list(const std::string& topic, const nlohmann::json& payload);
  void process_record_loop();
  void resource_list_loop();
  void retry_loop();
  void handle_resource_list(const std::string& type, const nlohmann::json& payload);
  void handle_process_record(std::int32_t pid, const nlohmann::json& payload);

  const nlohmann::json configuration;
  const Launcher launch;
  Connection& connection;
  ConcurrentQueue<std::tuple<std::int32_t, nlohmann::json>, 0> process_records;
  std::thread process_record_thread;
  ConcurrentQueue<std::tuple<std::string, nlohmann::json>, 0> resource_lists;
  std::thread resource_list_thread;
  std::map<Resource, ManagedResource> resources;
  std::recursive_mutex resources_mutex;
  std::mutex retry_mutex;
  std::condition_variable retry_wakeup;
  bool stopping = false;
  std::thread retry_thread;
};

}  // namespace kx::gateway
