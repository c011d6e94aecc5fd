#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kx/gateway/zeroconf_service.hpp"

namespace kx::gateway {

/// The process's DNS-SD announcer: publishes a set of services through the Avahi daemon.
/// The Avahi event loop and all its callbacks run on poll_thread. A name taken on this host or
/// by another host is replaced by the next " #N" name and the whole set is registered again.
/// Registration failures are logged at error.
class Zeroconf {
 public:
  /// The process-wide announcer, created on the first call (not guarded against two
  /// simultaneous first calls).
  static std::shared_ptr<Zeroconf> getInstance();
  /// Drops the process-wide announcer (see reset_process_state); it ends, withdrawing its
  /// services, once no caller holds it any more.
  static void close_instance();

  /// Replaces the announced set with services. Returns true when the event loop was started
  /// for the new set, false for an empty set (everything withdrawn) or when the Avahi objects
  /// could not be created (for example no daemon). Throws std::runtime_error "Zeroconf may have
  /// been started in multiple instances" when an event loop object still exists.
  bool createService(const std::vector<ZeroconfService>& services);

  /// Stops the event loop (withdrawing the services) and joins poll_thread.
  virtual ~Zeroconf();

  Zeroconf(const Zeroconf&) = delete;
  Zeroconf& operator=(const Zeroconf&) = delete;

 private:
  Zeroconf() = default;
  void run_event_loop();

  std::thread poll_thread;
  std::mutex state_mutex;
  bool running = false;  ///< guarded by state_mutex; true while the event loop runs

  static std::shared_ptr<Zeroconf> d;
};

}  // namespace kx::gateway
