#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kx/gateway/concurrent_queue.hpp"

namespace kx::gateway {

/// The self test service: takes {"command":"start_test"} on com/korvalune/gateway/selftest/<test>/cmd,
/// answers "in_progress" at once on .../<test>/status (retained) and runs the tests one after the
/// other in run(): "led" and "usb1" to "usb4".
class SelfTest {
 public:
  /// Subscribes the command topics; needs the process connection (MqttLogger::create first).
  SelfTest();
  virtual ~SelfTest();
  SelfTest(const SelfTest&) = delete;
  SelfTest& operator=(const SelfTest&) = delete;

  /// Subscription callback: acknowledges and queues a start request.
  void on_test_command(const std::string& topic, const nlohmann::json& payload);
  /// Runs the queued tests until the program status ends or the queue is destroyed.
  void run();
  /// Sets the box status led_test; passed when that record was handed to the MQTT client.
  void test_led();
  /// Passes when a stick of the retained read-only list is on USB port 1 to 4.
  void test_usb(int port);

  /// The test name of a command topic: whatever stands between
  /// "com/korvalune/gateway/selftest/" and a final "/cmd" (at least one character, no line break).
  static std::optional<std::string> test_name_of(std::string_view topic);
  /// True when the port text starts with "1-1", any one character but a line break, and the
  /// port's digit: 1-1.3 and 1-1.3.2 are on port 3.
  static bool is_on_port(std::string_view port_text, int port);

 private:
  ConcurrentQueue<std::string> tests;
};

}  // namespace kx::gateway
