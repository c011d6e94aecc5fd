#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kx/kxdiszeroconf/resource_disposer.hpp"

namespace kx::gateway {

/// Identity of one browse result.
struct ServiceKey {
  int interface = 0;
  int protocol = 0;
  std::string name;
  std::string type;
  std::string domain;

  bool operator<(const ServiceKey& other) const;
  bool operator==(const ServiceKey& other) const;
};

/// State of one browse result.
struct ServiceEntry {
  double last_seen = 0.0;  // monotonic seconds of the last announcement or successful resolution
  bool resolved = false;
};

/// The services the browser reported, resolved anew on every refresh. Resolution results and
/// withdrawals go to the resource disposer.
class ServiceCache {
 public:
  /// Monotonic time in nanoseconds.
  using Clock = std::function<std::int64_t()>;

  /// A key neither announced nor resolved for this long is dropped without a command.
  static constexpr double EXPIRY_NS = 7.2e12;
  /// A resolver that has not reported for this long is released and started anew.
  static constexpr std::int64_t RESOLVER_TIMEOUT_NS = 30'000'000'000;

  /// Publishes through the process's MQTT connection, on the steady clock.
  ServiceCache();
  ServiceCache(ResourceDisposer::Publisher publisher, Clock clock);
  virtual ~ServiceCache();
  ServiceCache(const ServiceCache&) = delete;
  ServiceCache& operator=(const ServiceCache&) = delete;

  /// Enables resolvers; nullptr disables them and releases those still running.
  void set_client(AvahiClient* client);
  void add_service(const ServiceKey& key);
  /// True when the key was cached and its removal sent "remove_resource".
  bool remove_service(const ServiceKey& key);
  /// Drops expired keys and starts a resolver for each remaining one.
  void refresh();
  /// Starts a resolver for the key (IPv4 address); false without a client or when that fails.
  bool resolve(const ServiceKey& key);

  /// Avahi resolver callback; userdata is the cache. Releases the resolver.
  static void on_resolve_event(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                               const char* type, const char* domain, const char* host_name,
                               const AvahiAddress* address, std::uint16_t port,
                               AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata);
  /// One resolution result. A result without an address counts as a failure; one without a TXT
  /// list as a success without serial number.
  void handle_resolution(const ServiceKey& key, bool found, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList* txt);

  /// A copy of the cached entries.
  std::map<ServiceKey, ServiceEntry> entries();
  /// Resolvers started and not yet reported.
  std::size_t pending_resolvers();

 private:
  struct PendingResolver {
    AvahiServiceResolver* resolver;
    std::int64_t started;
  };

  double now_seconds() const;
  void forget_resolver(AvahiServiceResolver* resolver);

  Clock clock;
  std::mutex mutex;
  std::map<ServiceKey, ServiceEntry> services;
  std::map<ServiceKey, PendingResolver> resolvers;  // guarded by mutex
  AvahiClient* client = nullptr;
  ResourceDisposer disposer;
};

}  // namespace kx::gateway
