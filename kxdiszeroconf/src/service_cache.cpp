/*
 * Holds every browsed service under its full browse key, with its last-seen time and whether it
 * resolved. refresh works on a copy of the map: it drops keys older than EXPIRY_NS and starts at
 * most one resolver per key. The resolver callback passes the result to handle_resolution, which
 * sends add or remove through the disposer, and then releases the resolver. One non-recursive
 * mutex guards services, resolvers and client, so each method takes it itself and never while
 * another holds it.
 */
#include "kx/kxdiszeroconf/service_cache.hpp"

#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

#include <avahi-common/defs.h>

namespace kx::gateway {

namespace {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Lexicographic: interface first, then protocol, name, type and domain.
bool ServiceKey::operator<(const ServiceKey& other) const {
  return std::tie(interface, protocol, name, type, domain) <
         std::tie(other.interface, other.protocol, other.name, other.type, other.domain);
}

bool ServiceKey::operator==(const ServiceKey& other) const {
  return std::tie(interface, protocol, name, type, domain) ==
         std::tie(other.interface, other.protocol, other.name, other.type, other.domain);
}

ServiceCache::ServiceCache() : clock(steady_now_ns) {}

ServiceCache::ServiceCache(ResourceDisposer::Publisher publisher, Clock clock)
    : clock(std::move(clock)), disposer(std::move(publisher)) {}

// Frees any resolvers still pending before the map goes away.
ServiceCache::~ServiceCache() { set_client(nullptr); }

// Nanoseconds to seconds: 7.4e12 ns gives 7400.0.
double ServiceCache::now_seconds() const { return static_cast<double>(clock()) / 1e9; }

// Setting a new non-null client keeps pending resolvers; only nullptr frees them.
void ServiceCache::set_client(AvahiClient* new_client) {
  std::lock_guard<std::mutex> lock(mutex);
  if (new_client == nullptr) {
    for (const auto& pending : resolvers) {
      avahi_service_resolver_free(pending.second.resolver);
    }
    resolvers.clear();
  }
  client = new_client;
}

void ServiceCache::add_service(const ServiceKey& key) {
  std::lock_guard<std::mutex> lock(mutex);
  // A new key is created here. A repeated announcement resets resolved, so a failure before the
  // next success sends no removal.
  ServiceEntry& entry = services[key];
  entry.last_seen = now_seconds();
  entry.resolved = false;
}

bool ServiceCache::remove_service(const ServiceKey& key) {
  std::lock_guard<std::mutex> lock(mutex);
  // Only a cached key sends the removal, and it is disposed by name alone.
  if (services.erase(key) == 0) {
    return false;
  }
  return disposer.dispose_resource(key.name);
}

void ServiceCache::refresh() {
  std::map<ServiceKey, ServiceEntry> copy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Works on a copy because resolve takes the same non-recursive mutex for each key.
    copy = services;
  }
  for (const auto& [key, entry] : copy) {
    // EXPIRY_NS is 7200 s. Example: last_seen 100 s and clock 7400 s give 7.3e12 ns, so the key is
    // dropped without a command.
    const double age = static_cast<double>(clock()) - entry.last_seen * 1e9;
    if (age > EXPIRY_NS) {
      std::lock_guard<std::mutex> lock(mutex);
      services.erase(key);
    } else {
      resolve(key);
    }
  }
}

bool ServiceCache::resolve(const ServiceKey& key) {
  std::lock_guard<std::mutex> lock(mutex);
  if (client == nullptr) {
    return false;
  }
  // RESOLVER_TIMEOUT_NS is 30 s. Example: started at 10 s, a call at 35 s leaves the resolver
  // running, while a call at 41 s frees it and starts a new one.
  const std::int64_t now = clock();
  const auto pending = resolvers.find(key);
  if (pending != resolvers.end()) {
    // One resolver per key: a running one reports in its own time; one that never reports is
    // replaced.
    if (now - pending->second.started < RESOLVER_TIMEOUT_NS) {
      return false;
    }
    avahi_service_resolver_free(pending->second.resolver);
    resolvers.erase(pending);
  }
  // AVAHI_PROTO_INET asks for an IPv4 address; this cache is the userdata passed to
  // on_resolve_event.
  AvahiServiceResolver* resolver = avahi_service_resolver_new(
      client, key.interface, key.protocol, key.name.c_str(), key.type.c_str(), key.domain.c_str(),
      AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), &ServiceCache::on_resolve_event, this);
  if (resolver == nullptr) {
    return false;
  }
  // The start time lets a later resolve detect a resolver that never reported.
  resolvers[key] = PendingResolver{resolver, now};
  return true;
}

// Searches by pointer, since the callback's key may differ from the key the resolver was started
// with; the caller holds the mutex.
void ServiceCache::forget_resolver(AvahiServiceResolver* resolver) {
  for (auto pending = resolvers.begin(); pending != resolvers.end(); ++pending) {
    if (pending->second.resolver == resolver) {
      resolvers.erase(pending);
      return;
    }
  }
}

void ServiceCache::on_resolve_event(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                    AvahiProtocol protocol, AvahiResolverEvent event,
                                    const char* name, const char* type, const char* domain,
                                    const char* /*host_name*/, const AvahiAddress* address,
                                    std::uint16_t port, AvahiStringList* txt,
                                    AvahiLookupResultFlags /*flags*/, void* userdata) {
  if (resolver == nullptr || name == nullptr || type == nullptr || domain == nullptr ||
      userdata == nullptr) {
    return;
  }
  auto* cache = static_cast<ServiceCache*>(userdata);
  // handle_resolution takes the mutex itself, so the lock is taken only after it returns.
  cache->handle_resolution(ServiceKey{interface, protocol, name, type, domain},
                           event == AVAHI_RESOLVER_FOUND, address, port, txt);
  std::lock_guard<std::mutex> lock(cache->mutex);
  cache->forget_resolver(resolver);
  avahi_service_resolver_free(resolver);
}

void ServiceCache::handle_resolution(const ServiceKey& key, bool found, const AvahiAddress* address,
                                     std::uint16_t port, AvahiStringList* txt) {
  std::lock_guard<std::mutex> lock(mutex);
  // A result for a key not in the map creates an entry for it.
  ServiceEntry& entry = services[key];
  if (!found || address == nullptr) {
    // Removal is sent only for a key whose last resolution succeeded.
    if (entry.resolved) {
      entry.resolved = false;
      disposer.dispose_resource(key.name);
    }
    return;
  }
  // The disposer sends nothing when the values are unchanged; last_seen advances either way.
  disposer.update_resource(key.name, address, port, txt);
  entry.last_seen = now_seconds();
  entry.resolved = true;
}

std::map<ServiceKey, ServiceEntry> ServiceCache::entries() {
  std::lock_guard<std::mutex> lock(mutex);
  return services;
}

std::size_t ServiceCache::pending_resolvers() {
  std::lock_guard<std::mutex> lock(mutex);
  return resolvers.size();
}

}  // namespace kx::gateway
