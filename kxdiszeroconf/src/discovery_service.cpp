/*
 * Runs the DNS-SD browse on the calling thread. setup creates the simple poll, then the client on
 * it, then the browser on the client, and release frees them in reverse order after withdrawing
 * the client from the cache. run_loop drives the poll without blocking and refreshes the cache
 * once per window. The Avahi callbacks run inside avahi_simple_poll_iterate on that same thread:
 * browse events add or remove cache keys, and browser or client failures call fail. The loop ends
 * when ProgramStatus stops running or failed is set.
 */
#include "kx/kxdiszeroconf/discovery_service.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include <avahi-common/error.h>
#include <spdlog/spdlog.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"

namespace kx::gateway {

namespace {

// 100 ms between non-blocking iterations, so a 5 s window holds at most about 50 of them.
constexpr long ITERATION_PAUSE_NS = 100'000'000;

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps the whole pause; a signal only interrupts it for the remaining time.
void pause_iteration() {
  // On EINTR nanosleep writes the unslept time back into remaining, and the loop sleeps only that
  // part; any other error ends the pause early.
  timespec remaining{0, ITERATION_PAUSE_NS};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Refresh window of REFRESH_WINDOW (5 s); the cache publishes over MQTT on the steady clock.
DiscoveryService::DiscoveryService() = default;

DiscoveryService::DiscoveryService(std::chrono::nanoseconds refresh_window)
    : refresh_window(refresh_window) {}

// Keeps the default 5 s window.
DiscoveryService::DiscoveryService(ResourceDisposer::Publisher publisher, ServiceCache::Clock clock)
    : service_cache(std::move(publisher), std::move(clock)) {}

// Safe after a failed setup or a finished run_loop, because release nulls each pointer it frees.
DiscoveryService::~DiscoveryService() { release(); }

bool DiscoveryService::setup() {
  auto logger = MqttLogger::get();
  // Cleared so that a new setup after a failure can run its loop again.
  failed = false;
  simple_poll = avahi_simple_poll_new();
  if (simple_poll == nullptr) {
    logger->debug("Avahi simple poll object creation failed");
    return false;
  }
  // error receives the Avahi error code when creation fails, which the log message below uses.
  client = avahi_client_new(avahi_simple_poll_get(simple_poll), static_cast<AvahiClientFlags>(0),
                            &DiscoveryService::on_client_state, this, &error);
  if (client == nullptr) {
    logger->debug("Avahi client creation failed: {}", avahi_strerror(error));
    release();
    return false;
  }
  browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, SERVICE_TYPE,
                                      nullptr, static_cast<AvahiLookupFlags>(0),
                                      &DiscoveryService::on_browse_event, this);
  if (browser == nullptr) {
    logger->debug("Avahi service browser creation failed: {}",
                  avahi_strerror(avahi_client_errno(client)));
    release();
    return false;
  }
  return true;
}

void DiscoveryService::run_loop() {
  if (!setup()) {
    return;
  }
  // Only a client that set up successfully enables resolvers; until now, resolve returns false.
  service_cache.set_client(client);
  ProgramStatus& status = ProgramStatus::get_instance();
  // Readiness is reported only after all three objects exist, so a missing daemon ends the program
  // without READY=1.
  status.notify_readiness();
  while (status.is_running() && !failed) {
    const std::int64_t start = monotonic_ns();
    // Measured on the steady clock: with the 5 s window, a refresh follows about 5 s of polling
    // plus the last pause.
    while (monotonic_ns() - start < refresh_window.count() && !failed) {
      // Timeout 0 keeps the call non-blocking. A negative result ends the loop unless the poll was
      // only interrupted by a signal.
      if (avahi_simple_poll_iterate(simple_poll, 0) < 0 && errno != EINTR) {
        MqttLogger::get()->debug("Avahi simple poll failure");
        failed = true;
        break;
      }
      pause_iteration();
    }
    // After a failure the client may have lost the daemon, so no resolvers are started.
    if (!failed) {
      service_cache.refresh();
    }
  }
  release();
}

void DiscoveryService::on_browse_event(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                                       AvahiProtocol protocol, AvahiBrowserEvent event,
                                       const char* name, const char* type, const char* domain,
                                       AvahiLookupResultFlags /*flags*/, void* userdata) {
  // Without the instance passed as userdata, the event cannot reach any cache.
  if (browser == nullptr || userdata == nullptr) {
    return;
  }
  auto* service = static_cast<DiscoveryService*>(userdata);
  // Only NEW and REMOVE carry a service; the two cache notices are only logged, and a failure ends
  // the loop.
  switch (event) {
    case AVAHI_BROWSER_FAILURE:
      MqttLogger::get()->debug(
          "Avahi browser failure: {}",
          avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
      service->fail();
      return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      MqttLogger::get()->debug("CACHE_EXHAUSTED");
      return;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      MqttLogger::get()->debug("ALL_FOR_NOW");
      return;
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE:
      break;
  }
  if (name == nullptr || type == nullptr || domain == nullptr) {
    return;
  }
  // Interface and protocol are part of the key, so the same name seen over IPv4 and IPv6 gives two
  // cache entries.
  const ServiceKey key{interface, protocol, name, type, domain};
  if (event == AVAHI_BROWSER_NEW) {
    service->service_cache.add_service(key);
  } else {
    service->service_cache.remove_service(key);
  }
}

// Every state other than failure, and a call without an instance, is ignored.
void DiscoveryService::on_client_state(AvahiClient* client, AvahiClientState state, void* userdata) {
  if (state != AVAHI_CLIENT_FAILURE || userdata == nullptr) {
    return;
  }
  MqttLogger::get()->debug("Avahi client failure: {}",
                           avahi_strerror(client != nullptr ? avahi_client_errno(client)
                                                            : AVAHI_ERR_DISCONNECTED));
  static_cast<DiscoveryService*>(userdata)->fail();
}

// Sets the flag checked by both loops of run_loop and asks the poll to quit.
void DiscoveryService::fail() {
  failed = true;
  if (simple_poll != nullptr) {
    avahi_simple_poll_quit(simple_poll);
  }
}

// Frees the browser before the client it belongs to, and the client before the poll it runs on.
void DiscoveryService::release() {
  // Resolvers belong to the client: they go first.
  service_cache.set_client(nullptr);
  if (browser != nullptr) {
    avahi_service_browser_free(browser);
    browser = nullptr;
  }
  if (client != nullptr) {
    avahi_client_free(client);
    client = nullptr;
  }
  if (simple_poll != nullptr) {
    avahi_simple_poll_free(simple_poll);
    simple_poll = nullptr;
  }
}

}  // namespace kx::gateway
