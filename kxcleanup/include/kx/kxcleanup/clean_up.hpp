#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/concurrent_queue.hpp"

namespace kx::gateway {

/// Keeps the retained list of the most recently used devices (ROOT/devices/recent) from the
/// running and selected devices, and removes the data under "/data/devices" of every device that
/// is neither on that list nor the gateway itself.
///
/// Nothing is removed while the recent list or the gateway's own serial number is unknown: the
/// list is known from its retained message at start, from its first message afterwards, or once
/// the wait for it has passed (then empty); the serial number from the system information.
class CleanUp {
 public:
  /// Longest recent list.
  static constexpr std::size_t MAX_RECENT_DEVICES = 8;
  /// How long the service waits for a recent list before it starts with an empty one.
  static constexpr std::chrono::seconds RECENT_LIST_WAIT{60};

  /// Reads the retained recent list and system information, then subscribes to the available
  /// devices (and, while unknown, to the recent list and the system information).
  explicit CleanUp(std::chrono::milliseconds recent_list_wait = RECENT_LIST_WAIT);
  /// Removes the subscriptions and ends run().
  virtual ~CleanUp();
  CleanUp(const CleanUp&) = delete;
  CleanUp& operator=(const CleanUp&) = delete;

  /// Worker loop: handles the received records in arrival order until the program status ends or
  /// stop() is called.
  void run();
  /// Ends run(); records still queued are dropped.
  void stop();

  /// One pass for a record of ROOT/devices/available: present devices, recent list, storage.
  void process_available_devices(const nlohmann::json& payload);
  /// Puts the present devices at the front of the recent list; publishes the list when it changed.
  void update_recent_devices(const std::set<std::string>& present);
  /// Removes the entries of "/data/devices" that are not kept.
  void clean_device_storage();

  std::vector<std::string> get_recent_devices() const;

 private:
  struct Record {
    std::string topic;
    nlohmann::json payload;
  };

  void handle(const Record& record);
  void adopt_recent_devices(const nlohmann::json& payload);
  void adopt_serial_number(const nlohmann::json& payload);
  void recent_devices_known();

  std::vector<std::string> recent_devices;
  mutable std::mutex mutex;
  std::string serial_number;
  ConcurrentQueue<Record, 0> queue;

  // Used by the worker only (and by the constructor before it runs).
  bool recent_known = false;
  bool serial_known = false;
  bool serial_warning_given = false;
  std::optional<nlohmann::json> waiting_available;
  std::chrono::steady_clock::time_point recent_deadline;
  std::vector<std::string> subscriptions;
};

namespace cleanup {

/// Names of the members of an available-devices record whose "state" is the text "running".
std::set<std::string> running_devices(const nlohmann::json& available);
/// Member names of a selected-devices record.
std::set<std::string> selected_devices(const nlohmann::json& selected);
/// Appends the elements of a recent-devices record, each a text, to the list; throws
/// std::exception at the first element that is no text (the ones before it stay appended).
void append_recent_devices(const nlohmann::json& record, std::vector<std::string>& list);
/// The list with the present devices moved to the front (in descending order), at most
/// CleanUp::MAX_RECENT_DEVICES long.
std::vector<std::string> merge_recent_devices(std::vector<std::string> list, const std::set<std::string>& present);
/// The "serial_number" of the second element of a system information record; throws
/// std::exception for another shape.
std::string read_serial_number(const nlohmann::json& info);
/// The serial number an entry of the device directory stands for: the name before its last point,
/// when the name has a point after its first character.
std::string serial_of_entry(const std::string& name);

}  // namespace cleanup

}  // namespace kx::gateway
