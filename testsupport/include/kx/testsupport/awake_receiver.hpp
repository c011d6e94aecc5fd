#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "kx/testsupport/mqtt_probe.hpp"

namespace kx::testsupport {

/// Runs connect, which connects a further MQTT client of this process (for example the process
/// connection created by MqttLogger::create), while the probe keeps the client library's receive
/// thread awake. That thread polls the sockets it already knows for up to a second at a time and
/// takes a new one into account only when it wakes: with every other client of the process idle,
/// a connect waits one to two seconds for nothing. The probe's publications on a topic nobody
/// subscribes bring acknowledgements that wake it (a probe of QoS 1 or 2, the default). Returns
/// what connect returns.
template <typename Connect>
decltype(auto) with_awake_receiver(MqttProbe& probe, Connect&& connect) {
  std::atomic<bool> done{false};
  std::thread waker([&] {
    while (!done) {
      try {
        probe.publish("kx-test/awake", "");
      } catch (const std::exception&) {
        return;  // the probe lost its broker: connect reports its own failure
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& waker;
    ~Join() {
      done = true;
      waker.join();
    }
  } join{done, waker};
  return std::forward<Connect>(connect)();
}

}  // namespace kx::testsupport
