#pragma once

#include <memory>
#include <string>

/// A connection to the system bus that asks the unit manager to restart units.
class DBusClient {
 public:
  /// Throws std::runtime_error "Failed to connect to system bus: <reason>".
  DBusClient();
  virtual ~DBusClient();
  DBusClient(const DBusClient&) = delete;
  DBusClient& operator=(const DBusClient&) = delete;

  /// Restarts the unit in "replace" mode; true when the manager answered with a job path.
  bool restart_unit(const std::string& unit);

 private:
  struct Bus;  // the connection, the last call error and the last reply
  std::unique_ptr<Bus> bus;
  std::string job_path;
};
