#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace kx::testsupport {

/// A topic for traffic that nobody receives: no wildcard filter matches a "$" topic.
inline const std::string CONNECT_BESIDE_TOPIC = "$kxtest/connect_beside";

/// Runs a call that connects a further MQTT client of this process (a probe, or the process
/// connection that MqttLogger::create or Connection::get_instance makes) beside a connected one.
/// Paho's clients share one receive thread, which takes a new client's socket into its poll only
/// when the poll on the clients already connected ends: after up to a second, twice per connect.
/// Meanwhile nudge is called every few milliseconds: a publication of QoS 1 or 2 by a connected
/// client on CONNECT_BESIDE_TOPIC, whose acknowledgement ends that poll, so that the connect takes
/// milliseconds instead of about two seconds.
template <typename Call>
decltype(auto) connect_beside(const std::function<void()>& nudge, Call&& call) {
  struct Nudger {
    explicit Nudger(const std::function<void()>& nudge)
        : thread([this, &nudge] {
            try {
              while (!done) {
                nudge();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
            } catch (const std::exception&) {
              // The nudging client lost its broker: the connect then takes its usual time.
            }
          }) {}
    ~Nudger() {
      done = true;
      thread.join();
    }
    Nudger(const Nudger&) = delete;
    Nudger& operator=(const Nudger&) = delete;

    std::atomic<bool> done{false};
    std::thread thread;
  };
  const Nudger nudger(nudge);
  return std::forward<Call>(call)();
}

/// The same with a connected MqttProbe (of QoS 1 or 2) as the nudging client.
template <typename Probe, typename Call,
          typename = decltype(std::declval<Probe&>().publish_within(CONNECT_BESIDE_TOPIC, "",
                                                                    std::chrono::seconds(1)))>
decltype(auto) connect_beside(Probe& probe, Call&& call) {
  return connect_beside([&probe] { probe.publish_within(CONNECT_BESIDE_TOPIC, "", std::chrono::seconds(1)); },
                        std::forward<Call>(call));
}

}  // namespace kx::testsupport
