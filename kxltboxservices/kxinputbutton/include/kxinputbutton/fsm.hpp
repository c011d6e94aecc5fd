#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kxltbox/result.hpp"

namespace kxinputbutton {

inline constexpr std::string_view BUTTON_TOPIC = "com/korvalune/gateway/io/button";
inline constexpr std::string_view BUTTON_EVENT_TOPIC = "com/korvalune/gateway/io/button/event";
inline constexpr std::string_view CLOSED_CHANNEL_ERROR = "sending on a closed channel";

enum class FsmEvent : std::uint8_t { Released = 0, Pressed = 1, Repeated = 2, Timeout = 3, Stop = 4 };

enum class Gesture : std::uint8_t {
  BootPress = 0,
  Single = 1,
  LongSingle = 2,
  Double = 3,
  LongDouble = 4,
  Triple = 5,
  LongTriple = 6,
};

enum class FsmState : std::uint8_t {
  Start = 0,
  Idle,
  FirstPress,
  FirstRelease,
  SecondPress,
  SecondRelease,
  ThirdPress,
};

enum class ButtonState : std::uint8_t { Down, Up };

/// "BootPress", "Single", … (log lines).
std::string_view gesture_name(Gesture gesture);
/// "boot_press", "single", … (the gesture records).
std::string_view gesture_wire_name(Gesture gesture);
/// ISO 8601 duration of whole milliseconds: "PT0.523S", "PT2S", "P0D" for zero, "-PT0.5S".
std::string iso8601_duration(std::chrono::milliseconds duration);

/// An event in the queue; a Timeout names the timer that raised it.
struct QueuedEvent {
  FsmEvent event = FsmEvent::Stop;
  std::uint64_t timer = 0;
};

/// Unbounded first-in-first-out channel into the state machine. Sending fails once the state
/// machine has ended.
class EventQueue {
 public:
  bool send(QueuedEvent event);
  QueuedEvent receive();
  void close_receiver();

 private:
  std::mutex mutex;
  std::condition_variable available;
  std::deque<QueuedEvent> items;
  bool receiver_alive = true;
};

/// A one-shot timer on a thread of its own: sends Timeout with its number unless cancelled first.
class Timer {
 public:
  Timer(std::shared_ptr<EventQueue> queue, std::uint64_t number, std::chrono::milliseconds duration);
  /// Cancels and joins.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  std::uint64_t number() const { return id; }

 private:
  struct Cancel {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
  };
  std::shared_ptr<Cancel> cancel;
  std::uint64_t id;
  std::thread thread;
};

/// Publishes a payload on a topic with the retain flag given.
using Publisher =
    std::function<kxltbox::Result<void>(const std::string& topic, bool retain, const std::string& payload)>;

/// The gesture state machine; all its calls run on one thread.
class ButtonFsm {
 public:
  ButtonFsm(std::shared_ptr<EventQueue> queue, Publisher publisher,
            std::chrono::milliseconds long_press = std::chrono::seconds(1),
            std::chrono::milliseconds next_press = std::chrono::milliseconds(500));
  ~ButtonFsm();

  /// Takes events until Stop (nothing) or a failed button-state publish (its error).
  std::optional<kxltbox::Error> run();
  /// Handles one event; false for Stop. Throws nothing; a failed button-state publish is returned.
  kxltbox::Result<bool> handle(const QueuedEvent& event);
  FsmState state() const { return current_state; }

 private:
  kxltbox::Result<void> record(ButtonState state);
  void publish_button_event(Gesture gesture);
  void start_timer(std::chrono::milliseconds duration);
  void cancel_timer();

  std::shared_ptr<EventQueue> queue;
  std::unique_ptr<Timer> timer;
  std::uint64_t timers_started = 0;
  std::chrono::milliseconds long_press;
  std::chrono::milliseconds next_press;
  Publisher publisher;
  std::chrono::system_clock::time_point last_change;
  FsmState current_state = FsmState::Start;
};

}  // namespace kxinputbutton
