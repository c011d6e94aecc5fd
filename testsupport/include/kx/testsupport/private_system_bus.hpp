#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"

struct sd_bus;

namespace kx::testsupport {

/// A private system bus (a dbus-daemon child with a permissive configuration and its socket in a
/// temporary directory) with a stand-in unit manager: it owns org.freedesktop.systemd1, answers
/// RestartUnit(ss) of org.freedesktop.systemd1.Manager on /org/freedesktop/systemd1 with a job
/// path, records "<unit> <mode>" and fails the listed units with org.freedesktop.systemd1.NoSuchUnit.
/// While it lives, DBUS_SYSTEM_BUS_ADDRESS of this process points at it.
class PrivateSystemBus {
 public:
  /// Throws std::runtime_error when the daemon or the stand-in does not come up.
  explicit PrivateSystemBus(std::set<std::string> failing_units = {});
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  /// "unix:path=<socket>", for DBUS_SYSTEM_BUS_ADDRESS of child processes.
  const std::string& address() const { return bus_address; }
  /// The restarts asked for so far, in arrival order.
  std::vector<std::string> calls() const;

 private:
  struct Manager;  // the stand-in's method handler
  /// Records the call; true when the unit is to fail.
  bool record(const std::string& unit, const std::string& mode);
  void close();

  TempDir dir;
  std::unique_ptr<ChildProcess> daemon;
  std::string bus_address;
  std::set<std::string> failing;
  sd_bus* bus = nullptr;
  std::atomic<bool> stopping{false};
  std::thread loop;
  mutable std::mutex mutex;
  std::vector<std::string> recorded;
};

}  // namespace kx::testsupport
