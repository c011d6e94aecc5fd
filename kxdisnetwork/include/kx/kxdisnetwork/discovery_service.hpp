#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/concurrent_queue.hpp"
#include "kx/gateway/utils/clock.hpp"
#include "kx/kxdisnetwork/resource_entry.hpp"
#include "kx/kxdisnetwork/resource_store.hpp"

namespace kx::gateway {

/// Turns networked cyclers, spectrometers and incubators named by "add_resource" commands into
/// resource lists on ROOT/resources/<kind>: probes them with the device libraries, watches them
/// with ICMP echo requests, re-probes remembered devices every cycle and stores probed devices.
///
/// Locks: a change takes the change lock, then the active lock (and inside it the removed lock)
/// only while the maps change; its log lines, box states and publications follow after the active
/// lock is released, still under the change lock, so they go out in the order of the changes.
/// The store's own lock is never held together with these.
class DiscoveryService {
 public:
  static constexpr const char* SERVICE_ID = "network_discovery";
  static constexpr const char* CYCLER = "cycler";
  static constexpr const char* SPECTROMETER = "spectrometer";
  static constexpr const char* INCUBATOR = "incubator";
  /// Pause between two cycles.
  static constexpr std::chrono::seconds CYCLE_PAUSE{5};
  /// Echo requests per registered host and cycle before it counts as gone.
  static constexpr int PING_ATTEMPTS = 3;
  /// Time of one call of the cycler and spectrometer probes (the device libraries' own).
  static constexpr std::chrono::seconds XMLRPC_CALL_TIMEOUT{10};

  /// Loads the store of the data directory and starts the worker; clock paces the cycles.
  explicit DiscoveryService(const std::string& data_directory,
                            std::shared_ptr<kx::utils::Clock> clock = kx::utils::Clock::real(),
                            std::chrono::milliseconds xmlrpc_call_timeout = XMLRPC_CALL_TIMEOUT);
  /// Ends the program status, unsubscribes, wakes and joins the worker.
  virtual ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  /// Subscribes ROOT/resources/cmd, reports readiness and runs the cycles until the program
  /// status ends.
  void run();
  /// Worker body: handles the queued commands one at a time.
  void process_commands();
  /// Handles one command message; throws for a message that cannot be read.
  void handle_command(const nlohmann::json& message);

  /// Adds the entry to the kind's active list; false when it is there already. An entry of the
  /// kind with the same serial number is replaced (published first without it).
  bool register_resource(const std::string& host, const std::string& port, const std::string& kind,
                         const std::string& serial_number);
  bool is_registered(const std::string& kind, const ResourceEntry& entry) const;
  /// Drops the kind's first active entry with the serial number; false when there is none.
  bool deregister_serial_number(const std::string& kind, const std::string& serial_number);
  /// Moves the active entry whose "resource" equals the argument list to the removed ones; false
  /// when there is none.
  bool deregister_resource(const nlohmann::json& resource);
  /// Publishes the kind's active list; the publish result.
  bool publish_resources(const std::string& kind);

  bool probe_cycler(const std::string& host, const std::string& port);
  bool probe_spectrometer(const std::string& host, const std::string& port);
  bool probe_incubator(const std::string& host, const std::string& port);

  /// Liveness cycle: deregisters every active entry whose host answers none of three requests.
  void check_registered_resources();
  /// Re-probe cycle: probes every entry of the snapshot whose host answers one request.
  void reprobe_resources(const ResourceMap& snapshot);

  ResourceMap get_active_resources() const;
  ResourceMap get_removed_resources() const;
  ResourceStore& get_store() { return store; }

  /// The kind whose model table holds the serial number's first four characters; empty for none.
  static std::string get_kind_from_serial_number(const std::string& serial_number);
  static bool is_cycler_type(const std::string& type);
  static bool is_spectrometer_type(const std::string& type);
  static bool is_incubator_type(const std::string& type);

 private:
  /// The three probes in order until one succeeds.
  bool probe(const std::string& host, const std::string& port);
  /// One echo request to the host (send_echo_request): 1 for its reply, 0 for none; throws a
  /// Poco::IOException when the host cannot be resolved or no raw socket can be opened.
  static int ping(const std::string& host);
  bool publish_list(const std::string& kind, const std::vector<ResourceEntry>& list) const;
  void announce_removal(const std::string& kind, const ResourceEntry& entry,
                        const std::vector<ResourceEntry>& list) const;

  ResourceStore store;
  std::shared_ptr<kx::utils::Clock> clock;
  std::chrono::milliseconds xmlrpc_call_timeout;
  std::mutex change_mutex;
  mutable std::mutex active_mutex;
  ResourceMap active;
  mutable std::mutex removed_mutex;
  ResourceMap removed;
  ConcurrentQueue<std::pair<std::string, nlohmann::json>, 0> queue;
  bool subscribed = false;
  std::thread worker;
};

}  // namespace kx::gateway
