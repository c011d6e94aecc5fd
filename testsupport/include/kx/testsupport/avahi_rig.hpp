#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::testsupport {

/// One resolved service as printed by avahi-browse -rp; the name is unescaped.
struct BrowsedService {
  std::string interface;
  std::string protocol;
  std::string name;
  std::string type;
  std::string domain;
  std::string host;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // in the order printed, quotes removed
};

/// Two mDNS hosts on a private link: network namespaces A and B joined by a veth pair
/// (192.0.2.1/24 in A, 192.0.2.2/24 in B). Each namespace has its own D-Bus system bus on a unix
/// socket under root() and its own avahi-daemon limited to its veth end, so no announcement ever
/// leaves through the machine's real interfaces. Unix sockets cross network namespaces, so a client
/// in the test process reaches host A by setting DBUS_SYSTEM_BUS_ADDRESS to bus_address(A)
/// (use_bus(A)). Namespace names carry the test process id, so parallel tests do not clash;
/// one rig per process. Namespaces left by a test process that died are removed by the next rig.
/// Every daemon and helper is a child of the test process, is stopped by its pid and ends with the
/// test process also when that dies without running destructors.
class AvahiRig {
 public:
  enum class Side { A, B };

  /// Why the rig cannot run here (not root, a program missing, no network namespaces);
  /// empty when it can. Tests GTEST_SKIP with this text.
  static std::string unavailable_reason();

  /// Builds both namespaces and starts both buses and daemons; returns once both daemons
  /// report their start-up complete. Throws std::runtime_error with the failing step's output.
  AvahiRig();
  ~AvahiRig();
  AvahiRig(const AvahiRig&) = delete;
  AvahiRig& operator=(const AvahiRig&) = delete;

  const std::string& root() const { return dir.path(); }
  const std::string& namespace_name(Side side) const;
  /// "unix:path=<root>/<namespace>/bus.sock".
  std::string bus_address(Side side) const;
  /// Sets DBUS_SYSTEM_BUS_ADDRESS of this process to bus_address(side), and makes libdbus read it
  /// again (dbus_shutdown): call it before the test opens a connection to the bus.
  void use_bus(Side side) const;
  /// The namespace's IPv4 address on the link ("192.0.2.1" or "192.0.2.2").
  static std::string address(Side side);
  /// The daemon's host name without ".local".
  const std::string& host_name(Side side) const { return namespace_name(side); }

  /// Stops the side's avahi-daemon (SIGTERM, reaped) and starts it again.
  void stop_daemon(Side side);
  void start_daemon(Side side);
  /// Everything the side's current avahi-daemon wrote so far.
  std::string daemon_log(Side side) const;

  /// One run of avahi-browse -rtp for the type, inside the side's namespace on its bus.
  std::vector<BrowsedService> browse(Side side, const std::string& type) const;
  /// Polls browse() until the predicate holds for its result or the deadline passes;
  /// returns the last result.
  std::vector<BrowsedService> browse_until(
      Side side, const std::string& type,
      const std::function<bool(const std::vector<BrowsedService>&)>& predicate,
      std::chrono::milliseconds deadline = std::chrono::seconds(15)) const;

  /// The same from the side daemon's cache alone (avahi-browse -rcp): what it learnt from the
  /// announcements and answers it received, at once instead of after a second of querying.
  std::vector<BrowsedService> browse_cache(Side side, const std::string& type) const;
  /// Polls browse_cache() as browse_until() polls browse().
  std::vector<BrowsedService> browse_cache_until(
      Side side, const std::string& type,
      const std::function<bool(const std::vector<BrowsedService>&)>& predicate,
      std::chrono::milliseconds deadline = std::chrono::seconds(15)) const;

  /// Starts avahi-publish -s in the side's namespace on its bus; returns its pid.
  pid_t publish(Side side, const std::string& name, const std::string& type, std::uint16_t port,
                const std::vector<std::string>& txt = {});
  /// Waits until the publisher reports "Established under name '<name>'"; returns that name,
  /// or "" when the deadline passes.
  std::string wait_established(pid_t publisher,
                               std::chrono::milliseconds deadline = std::chrono::seconds(15)) const;
  /// Stops one publisher started by publish().
  void unpublish(pid_t publisher);

 private:
  struct Host {
    std::string ns;
    std::string interface;
    pid_t bus_pid = -1;
    pid_t daemon_pid = -1;
    int daemon_starts = 0;
  };

  Host& host(Side side) { return hosts[side == Side::A ? 0 : 1]; }
  const Host& host(Side side) const { return hosts[side == Side::A ? 0 : 1]; }
  std::string host_dir(Side side) const;
  std::string daemon_log_path(Side side) const;
  void start_bus(Side side);
  std::vector<BrowsedService> browse_with(Side side, const std::string& options, const std::string& type) const;
  void teardown();

  TempDir dir;
  Host hosts[2];
  std::map<pid_t, std::string> publishers;  // pid -> output file
};

/// The services of a browse() result with the given (unescaped) name.
std::vector<BrowsedService> services_named(const std::vector<BrowsedService>& services,
                                           const std::string& name);

}  // namespace kx::testsupport
