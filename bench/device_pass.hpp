#pragma once
// Shared by the device services' poll benchmarks: one broker and process logger per program, and
// the timing of polling passes of a service whose model was built once.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::bench {

/// The broker and the process logger every service of this program shares.
inline void ensure_broker(const char* logger_id) {
  static std::unique_ptr<kx::testsupport::MosquittoBroker> broker;
  if (!broker) {
    broker = std::make_unique<kx::testsupport::MosquittoBroker>();
    broker->use_as_root();
    kx::gateway::MqttLogger::create(logger_id);
  }
}

/// Calls hook with the service when it takes one, else without.
template <typename Hook, typename Service>
void call_hook(Hook& hook, Service& service) {
  if constexpr (std::is_invocable_v<Hook&, Service&>) {
    hook(service);
  } else {
    hook();
  }
}

/// Builds the model of Service(port, directory) once, then times each of the state's polling
/// passes under the tree lock; before() and after() run around each pass, outside the timing,
/// each given the service if it takes it. Returns the mean time of a pass in milliseconds.
template <typename Service, typename Before, typename After>
double mean_pass_ms(benchmark::State& state, const std::string& port, Before before, After after) {
  kx::testsupport::TempDir directory;
  Service service(port, directory.path());
  kx::information_model::pattern::System system;
  kx::information_model::event::EventDAODummy events;
  {
    std::unique_lock<kx::information_model::pattern::System> lock(system);
    service.pre_running_task(system, events);
  }
  double pass_ms = 0.0;
  for (auto _ : state) {
    call_hook(before, service);
    const auto start = std::chrono::steady_clock::now();
    {
      std::unique_lock<kx::information_model::pattern::System> lock(system);
      service.periodic_running_task(system, events);
    }
    pass_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    call_hook(after, service);
  }
  return pass_ms / static_cast<double>(state.iterations());
}

/// Reads from fd until done(what arrived) accepts it or 1 s passes; whether it accepted.
template <typename Done>
bool read_reply(int fd, Done done) {
  std::vector<std::uint8_t> reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!done(reply) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      std::uint8_t chunk[256];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) reply.insert(reply.end(), chunk, chunk + n);
    }
  }
  return done(reply);
}

}  // namespace kx::bench
