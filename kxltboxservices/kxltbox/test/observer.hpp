#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"

// The process environment, handed to the spawned mosquitto_pub so it runs with the test's own
// environment.
extern char** environ;

namespace kxltbox::test {

struct Observed {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// An independent client that records every message of its filters (QoS 1).
class Observer {
 public:
  Observer(const kx::testsupport::MosquittoBroker& broker, const std::string& client_id)
      : client("tcp://127.0.0.1:" + std::to_string(broker.port()), client_id) {
    // Runs on the client library's thread, concurrently with the test thread's readers, hence the
    // lock.
    client.set_message_callback([this](::mqtt::const_message_ptr message) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back({message->get_topic(), message->get_payload_str(), message->is_retained()});
    });
    // With a clean session, nothing from an earlier session under the same client id carries over.
    client.connect(::mqtt::connect_options_builder().clean_session(true).finalize())->wait();
  }
  ~Observer() {
    try {
      // Bounded: the token of a disconnection that crosses the broker's end may never complete.
      client.disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const std::exception&) {
    }
  }

  // Subscribes at QoS 1 and waits for the broker's acknowledgement, so later publications on the
  // filter are not missed.
  void subscribe(const std::string& filter) { client.subscribe(filter, 1)->wait(); }
  void publish(const std::string& topic, const std::string& payload) {
    client.publish(topic, payload.data(), payload.size(), 1, false)->wait();
  }

  // Returns a copy, so callers can iterate without holding the lock while the callback keeps
  // appending.
  std::vector<Observed> all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }
  std::size_t count() const { return all().size(); }
  // Waits for at least the wanted count, not exactly that many; callers check the exact size
  // themselves.
  bool wait_count(std::size_t wanted) const {
    return kx::testsupport::wait_for([&] { return count() >= wanted; });
  }
  // Waits until a message on topic arrived.
  bool wait_topic(const std::string& topic) const {
    return kx::testsupport::wait_for([&] {
      for (const auto& message : all()) {
        if (message.topic == topic) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  ::mqtt::async_client client;
  mutable std::mutex mutex;
  std::vector<Observed> messages;
};

// Runs mosquitto_pub with the argument vector (after "-h 127.0.0.1 -p <port>") and waits for it.
inline void mosquitto_pub(const kx::testsupport::MosquittoBroker& broker,
                          const std::vector<std::string>& arguments) {
  // Fixed prefix of broker host, port and QoS 1; the caller's arguments follow.
  std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                   std::to_string(broker.port()), "-q", "1"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The pointers refer into argv's strings, which stay alive until the child has been spawned.
  std::vector<char*> pointers;
  for (auto& argument : argv) {
    pointers.push_back(argument.data());
  }
  // posix_spawnp needs a null-terminated argument vector.
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks the program up on PATH and returns an error number instead of setting
  // errno, hence the check for nonzero.
  if (::posix_spawnp(&pid, "mosquitto_pub", nullptr, nullptr, pointers.data(), environ) != 0) {
    throw std::runtime_error("cannot start mosquitto_pub");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Fails when the child was killed by a signal as well as when it exits nonzero.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("mosquitto_pub failed");
  }
}

// Occurrences of text in the broker's log.
inline std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  // The search restarts one character later, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace kxltbox::test
