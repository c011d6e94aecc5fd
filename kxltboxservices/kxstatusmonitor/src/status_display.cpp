/*
 * Runs the status LED service. It connects to the MQTT broker, starts logging over that connection
 * and builds the left LED (wrapped in LedControl) and the right LED at the board's maximum
 * brightness. It then subscribes to the status topic. The subscription callback parses each
 * payload and pushes it into a shared StatusQueue, and the main thread pops statuses in arrival
 * order and drives the LEDs through show. Readiness is reported only after the subscribe call
 * succeeds. Any setup failure is held until the queue's receiver is closed and the left LED
 * stopped, and is then rethrown and written as a fatal error with result 1.
 */
#include "kxstatusmonitor/status_display.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <spdlog/logger.h>

#include "kxltbox/connection.hpp"
#include "kxltbox/connection/mqtt_connection.hpp"
#include "kxltbox/fatal_error.hpp"
#include "kxltbox/logging.hpp"
#include "kxltbox/service.hpp"
#include "kxltbox/system_path.hpp"
#include "kxstatusmonitor/led.hpp"
#include "kxstatusmonitor/status.hpp"

namespace kxstatusmonitor {

namespace {

using namespace std::chrono_literals;
using kxltbox::connection::MqttClientHandle;

constexpr const char* CLIENT_NAME = "status_monitor";
constexpr const char* STATUS_TOPIC = "com/korvalune/gateway/system/status";

// Unbounded first-in-first-out channel from the status callback to the main thread.
class StatusQueue {
 public:
  // Returns false once close_receiver has run, so the callback logs the status instead of queueing
  // it where nothing reads it.
  bool send(Status status) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!receiver_alive) {
        return false;
      }
      items.push_back(status);
    }
    // Notifying after the lock is released lets the woken receiver take the mutex without blocking
    // on it again.
    available.notify_one();
    return true;
  }
  // Nothing once the senders are gone and the queue is empty.
  std::optional<Status> receive() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers spurious wake-ups and a notify that came before this wait started.
    available.wait(lock, [this] { return !items.empty() || !sender_alive; });
    if (items.empty()) {
      return std::nullopt;
    }
    const Status status = items.front();
    items.pop_front();
    return status;
  }
  void close_receiver() {
    std::lock_guard<std::mutex> lock(mutex);
    receiver_alive = false;
    // Statuses that arrived but will no longer be shown are dropped here.
    items.clear();
  }

 private:
  std::mutex mutex;
  std::condition_variable available;
  std::deque<Status> items;
  bool sender_alive = true;
  bool receiver_alive = true;
};

// Channel "red" with number 1 gives /sys/class/leds/pca963x:red1/brightness, which is resolved
// through system_path.
std::string led_file(const char* channel, int number) {
  return kxltbox::system_path(std::string("/sys/class/leds/pca963x:") + channel +
                              std::to_string(number) + "/brightness");
}

Led make_led(const MqttClientHandle& connection, bool right, std::uint8_t max) {
  // The right LED uses device number 1 and the left LED uses number 2.
  const int number = right ? 1 : 2;
  return Led(connection, right, led_file("red", number), led_file("green", number),
             led_file("blue", number), max);
}

// Blinking is paused so the blink loop cannot overwrite the test colours. Both colours and the
// blink state are saved first and restored afterwards. The eight colours at 500 ms each keep the
// main thread busy for about 4 s, while new statuses wait in the queue.
void led_test(LedControl& left, Led& right) {
  const bool was_blinking = left.blinking();
  left.set_blinking(false);
  const Rgb left_color = left.stored_color();
  const Rgb right_color = right.color();
  for (const Rgb& color : {colors::OFF, colors::RED, colors::GREEN, colors::BLUE, colors::MAGENTA,
                           colors::CYAN, colors::YELLOW, colors::WHITE}) {
    left.set_color(color);
    right.set_color(color);
    std::this_thread::sleep_for(500ms);
  }
  left.set_color(left_color);
  right.set_color(right_color);
  left.set_blinking(was_blinking);
}

// Steady statuses set the left LED's colour and blink state, and one-off events flash the right
// LED for 50 ms to 2 s.
void show(Status status, LedControl& left, Led& right) {
  switch (status) {
    case Status::ready:
      left.set_blinking(false);
      left.set_color(colors::BLUE);
      break;
    case Status::device_connected:
    case Status::device_disconnected:
      right.flash(colors::WHITE, 50ms);
      break;
    case Status::device_updated:
      right.flash(colors::GREEN, 50ms);
      break;
    case Status::usb_stick_attached:
    case Status::usb_stick_detached:
      right.flash(colors::CYAN, 200ms);
      break;
    case Status::software_update_found:
      right.flash(colors::YELLOW, 2s);
      break;
    case Status::software_update_in_progress:
      left.set_color(colors::YELLOW);
      left.set_blinking(false);
      break;
    case Status::led_test:
      led_test(left, right);
      break;
    case Status::cloud_transmission_success:
      right.flash(colors::BLUE, 50ms);
      break;
    case Status::cloud_transmission_failure:
      right.flash(colors::RED, 50ms);
      break;
    case Status::cloud_not_associated:
      left.set_color(colors::BLUE);
      left.set_blinking(true);
      break;
    case Status::cloud_connection_check_successful:
      left.set_color(colors::GREEN);
      left.set_blinking(true);
      break;
    case Status::error:
      left.set_blinking(false);
      left.set_color(colors::RED);
      break;
    case Status::critical:
      left.set_color(colors::RED);
      left.set_blinking(true);
      break;
  }
}

}  // namespace

int run_status_display() {
  try {
    const MqttClientHandle connection =
        kxltbox::connection::mqtt_connection::MqttConnection::create(CLIENT_NAME);
    const kxltbox::Result<void> logging = kxltbox::logging::init_logging(connection);
    if (!logging) {
      throw kxltbox::FatalError(logging.error().message());
    }
    kxltbox::service::exit_when_connection_ends(connection);
    const auto log = kxltbox::logging::logger("kxstatusmonitor");
    log->info("starting kxstatusmonitor");

    // Each Led scales 0–255 colour components into the range from 0 to this driver maximum.
    const std::uint8_t max = get_max_brightness();
    Led left_led = make_led(connection, false, max);
    Led right = make_led(connection, true, max);
    // Only the left LED gets LedControl, which holds the blink state. The right LED is driven
    // directly.
    LedControl left(std::move(left_led));
    left.set_color(colors::WHITE);
    right.set_color(colors::OFF);

    // The pointer is shared because the callback keeps its own copy and can still run after this
    // function stops reading.
    auto queue = std::make_shared<StatusQueue>();
    std::optional<kxltbox::FatalError> failure;
    {
      // Result needs a value before the branches below run, and both branches overwrite it.
      kxltbox::Result<kxltbox::connection::SubscriptionId> subscribed = kxltbox::Error("");
      {
        // Locking the connection can fail, and that error then becomes the subscription failure.
        auto guard = connection.lock();
        if (guard) {
          subscribed = guard.value()->subscribe_with_callback(
              STATUS_TOPIC, [queue](const std::string&, const std::string& payload) {
                const auto callback_log = kxltbox::logging::logger("kxstatusmonitor");
                const kxltbox::Result<Status> status = parse_status_message(payload);
                if (!status) {
                  callback_log->error("Invalid status message received: {}",
                                      status.error().message());
                } else if (!queue->send(status.value())) {
                  callback_log->error("Error forwarding status message: sending on a closed channel");
                }
              });
        } else {
          subscribed = guard.error();
        }
      }
      // The failure is stored rather than thrown, so the queue is still closed and the blink loop
      // stopped below.
      if (!subscribed) {
        failure.emplace(subscribed.error().message());
      }
    }
    if (!failure) {
      // This runs only after the subscribe call returned successfully, so readiness is never sent
      // for a service without a status subscription.
      const kxltbox::Result<void> ready = kxltbox::service::notify_ready();
      if (!ready) {
        failure.emplace("Failed to send notification to systemd",
                        std::vector<std::string>{ready.error().message()});
      }
    }
    if (!failure) {
      // Statuses are shown one at a time, so a long show such as the LED test delays every status
      // queued behind it.
      while (const std::optional<Status> status = queue->receive()) {
        show(*status, left, right);
      }
    }
    // Closing the receiver first makes later callback sends fail instead of queueing.
    queue->close_receiver();
    left.stop();
    if (failure) {
      // Throwing here sends the failure down the same fatal-error path as errors raised during
      // setup.
      throw *failure;
    }
  } catch (const kxltbox::FatalError& error) {
    kxltbox::write_fatal_error(error);
    return 1;
  } catch (const std::exception& error) {
    // Other exceptions are wrapped so that every fatal message has the same format.
    kxltbox::write_fatal_error(kxltbox::FatalError(error.what()));
    return 1;
  }
  return 0;
}

}  // namespace kxstatusmonitor
