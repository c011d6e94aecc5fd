#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <mqtt/exception.h>

namespace kx::testsupport {

/// The MQTT client library serves every client of a process from one receive thread, which waits
/// up to a second per pass for traffic on the sockets it knew when the pass began. A client that
/// connects while the others are quiet therefore waits two such passes, about 2 s, for its
/// connection. connect_awake runs `connect` (which connects another client of this process: the
/// process connection of an in-process service, or a further probe) while `awake`, an already
/// connected client of the library that publishes with QoS 1 or 2 and waits for the delivery (an
/// MqttProbe, or any client with such a publish(topic, payload)), publishes on a topic that no
/// filter matches ("$" topics are outside "#"), so that the broker's acknowledgements keep the
/// receive thread passing. Returns what `connect` returns.
template <typename Client, typename Connect>
decltype(auto) connect_awake(Client& awake, Connect&& connect) {
  struct Waker {
    explicit Waker(Client& probe)
        : thread([this, &probe] {
            try {
              while (!done) {
                probe.publish("$kxtest/wake", "");
                // Paced: a wake-up every few milliseconds is enough, and a busy loop would take
                // the CPU from the connection it waits for on a loaded machine.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
            } catch (const ::mqtt::exception&) {
              // The broker went away: the connect fails by itself.
            }
          }) {}
    ~Waker() {
      done = true;
      thread.join();
    }
    std::atomic<bool> done{false};
    std::thread thread;
  } waker(awake);
  return std::forward<Connect>(connect)();
}

}  // namespace kx::testsupport
