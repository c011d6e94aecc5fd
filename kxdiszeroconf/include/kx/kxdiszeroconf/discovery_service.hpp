#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>

#include <chrono>

#include "kx/kxdiszeroconf/service_cache.hpp"

namespace kx::gateway {

/// Browses DNS-SD for "_kxdevice._tcp" on the main thread and hands the services to its cache.
/// Owns the Avahi simple poll, client and browser and releases each exactly once.
class DiscoveryService {
 public:
  static constexpr const char* SERVICE_TYPE = "_kxdevice._tcp";
  /// How long the loop polls the daemon between two refreshes of the cache.
  static constexpr std::chrono::seconds REFRESH_WINDOW{5};

  DiscoveryService();
  /// With another window between refreshes (tests).
  explicit DiscoveryService(std::chrono::nanoseconds refresh_window);
  /// With the cache's publisher and clock (tests).
  DiscoveryService(ResourceDisposer::Publisher publisher, ServiceCache::Clock clock);
  virtual ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  /// Creates poll, client and browser; false, with everything released, when one fails.
  bool setup();
  /// Set-up, readiness, then poll iterations with a refresh after every window until the program ends,
  /// the browser fails or the client loses the daemon.
  void run_loop();

  static void on_browse_event(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                              AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                              const char* type, const char* domain, AvahiLookupResultFlags flags,
                              void* userdata);
  static void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata);

  ServiceCache& cache() { return service_cache; }

 private:
  /// Ends the loop after a failure of the browser or the client.
  void fail();
  void release();

  int error = 0;
  AvahiSimplePoll* simple_poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  bool failed = false;
  std::chrono::nanoseconds refresh_window = REFRESH_WINDOW;
  ServiceCache service_cache;
};

}  // namespace kx::gateway
