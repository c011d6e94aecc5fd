/*
 * Plays the USB-stick mounter against a real broker for tests of its borrowers. The constructor
 * connects an MQTT client and subscribes to the acquire and release topics; publish() puts out the
 * retained read-only list and remembers the sticks. on_message answers each acquire from those
 * sticks and the chosen Answer mode, and records every acquire and release payload for the test to
 * read. One mutex guards the sticks, the mode and both records, since the client's callback thread
 * writes them while the test reads them.
 */
#pragma once

// Header-only: include it only from tests that link the MQTT client library (through kxgateway).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "kx/testsupport/mosquitto_broker.hpp"

namespace kx::testsupport {

/// The USB-stick mounter as its borrowers see it on the broker: the retained read-only list of
/// sticks (directories as mount points), one answer per acquire with the writable path, and a
/// record of the releases.
class StickMounter {
 public:
  // Answer modes: once answers at once, silent records the acquire and never answers, late answers
  // after a delay, empty answers with {}, two_entries adds a second entry per granted stick.
  enum class Answer { once, silent, late, empty, two_entries };
  struct Stick {
    std::string device;
    std::string read_only;  // mount point in the read-only list
    std::string writable;   // mount point of the grant
  };

  // The client id joins the process id with a counter shared by all instances, so two mounters, or
  // two test processes on one broker, never take each other's session.
  explicit StickMounter(const MosquittoBroker& broker, std::string root = "com/korvalune/gateway")
      : topic_root(std::move(root)),
        client("tcp://127.0.0.1:" + std::to_string(broker.port()),
               "stick_mounter_" + std::to_string(::getpid()) + "_" + std::to_string(next_number++)) {
    // The callback is set before connecting and subscribing, so no acquire arriving right after
    // the subscription is lost.
    client.set_message_callback([this](mqtt::const_message_ptr message) { on_message(message); });
    mqtt::connect_options options;
    options.set_clean_session(true);
    client.connect(options)->wait();
    client.subscribe(topic_root + "/usb/acquire/+", 1)->wait();
    client.subscribe(topic_root + "/usb/release/+", 1)->wait();
  }
  // The late answers are joined first: each of them still publishes through the client, which must
  // stay connected until they have run.
  ~StickMounter() {
    for (auto& thread : late_answers) {
      thread.join();
    }
    try {
      client.disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
    }
  }
  StickMounter(const StickMounter&) = delete;
  StickMounter& operator=(const StickMounter&) = delete;

  /// Publishes the retained read-only list.
  void publish(const std::vector<Stick>& list) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sticks = list;
    }
    // One entry per stick, keyed by device, e.g. {"sdb1":{"path":"/media/ro/sdb1","port":"1-1"}}.
    nlohmann::json record = nlohmann::json::object();
    for (const auto& stick : list) {
      record[stick.device] = {{"path", stick.read_only}, {"port", "1-1"}};
    }
    const std::string text = record.dump();
    client.publish(topic_root + "/usb/available/ro", text.data(), text.size(), 1, true)->wait();
  }
  void set_answer(Answer mode) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = mode;
  }
  std::vector<std::string> acquires() const {
    std::lock_guard<std::mutex> lock(mutex);
    return acquired;
  }
  std::vector<std::string> releases() const {
    std::lock_guard<std::mutex> lock(mutex);
    return released;
  }

 private:
  // A release payload is recorded as it is; an acquire is recorded, then answered on the available
  // topic that carries the same last level as the acquire topic.
  void on_message(mqtt::const_message_ptr message) {
    const std::string topic = message->get_topic();
    const std::string prefix_acquire = topic_root + "/usb/acquire/";
    std::lock_guard<std::mutex> lock(mutex);
    if (topic.rfind(topic_root + "/usb/release/", 0) == 0) {
      released.push_back(message->get_payload_str());
      return;
    }
    if (topic.rfind(prefix_acquire, 0) != 0) {
      return;
    }
    acquired.push_back(message->get_payload_str());
    const std::string answer_topic = topic_root + "/usb/available/" + topic.substr(prefix_acquire.size());
    // Parsing without exceptions: a payload that is not JSON, or not an object, grants nothing and
    // gets {} as its answer.
    const auto request = nlohmann::json::parse(message->get_payload_str(), nullptr, false);
    nlohmann::json grant = nlohmann::json::object();
    for (const auto& stick : sticks) {
      if (request.is_object() && request.contains(stick.device)) {
        grant[stick.device] = {{"path", stick.writable}, {"port", "1-1"}};
        if (answer == Answer::two_entries) {
          grant[stick.device + "x"] = {{"path", stick.writable}, {"port", "1-2"}};
        }
      }
    }
    if (answer == Answer::empty) {
      grant = nlohmann::json::object();
    }
    if (answer == Answer::silent) {
      return;
    }
    const std::string text = grant.dump();
    if (answer == Answer::late) {
      // The delayed answer runs on a thread of its own, so the callback thread is not held for
      // seconds; the destructor joins it.
      late_answers.emplace_back([this, answer_topic, text] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // past the borrower's wait
        client.publish(answer_topic, text.data(), text.size(), 1, false);
      });
      return;
    }
    client.publish(answer_topic, text.data(), text.size(), 1, false);
  }

  static inline std::atomic<int> next_number{0};
  std::string topic_root;
  mqtt::async_client client;
  mutable std::mutex mutex;
  std::vector<Stick> sticks;
  Answer answer = Answer::once;
  std::vector<std::string> acquired;
  std::vector<std::string> released;
  std::vector<std::thread> late_answers;
};

}  // namespace kx::testsupport
