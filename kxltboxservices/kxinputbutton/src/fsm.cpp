/*
 * Turns button events into published state records and gestures. Producers send QueuedEvents to an
 * EventQueue; ButtonFsm::run takes them one at a time, and handle moves through the press and
 * release states. Each press or release starts a Timer that, unless replaced, sends back a Timeout
 * tagged with its own number. Every Pressed or Released event publishes a retained down/up record
 * with the milliseconds since the last recorded change. A timeout or a third release publishes a
 * gesture on the event topic. A failed record or a Stop ends run, which closes the queue so later
 * sends return false.
 */
#include "kxinputbutton/fsm.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <spdlog/logger.h>

#include "kxltbox/fatal_error.hpp"
#include "kxltbox/logging.hpp"

namespace kxinputbutton {

namespace {

// Both tables are indexed by a Gesture's numeric value, so their order must follow the enum's;
// at() throws std::out_of_range past the seventh entry.
constexpr std::array<std::string_view, 7> NAMES = {"BootPress",  "Single", "LongSingle", "Double",
                                                   "LongDouble", "Triple", "LongTriple"};
constexpr std::array<std::string_view, 7> WIRE_NAMES = {
    "boot_press", "single", "long_single", "double", "long_double", "triple", "long_triple"};

// The named logger is looked up on every call.
std::shared_ptr<spdlog::logger> log() { return kxltbox::logging::logger("kxinputbutton::fsm"); }

}  // namespace

std::string_view gesture_name(Gesture gesture) { return NAMES.at(static_cast<std::size_t>(gesture)); }

std::string_view gesture_wire_name(Gesture gesture) {
  return WIRE_NAMES.at(static_cast<std::size_t>(gesture));
}

// Whole seconds come first, then up to three fraction digits with trailing zeros removed. For
// example, 61020 gives PT61 plus fraction 20, padded to "020" and trimmed to "02", which yields
// PT61.02S. 5 gives PT0.005S, zero gives P0D, and negatives get a leading minus.
std::string iso8601_duration(std::chrono::milliseconds duration) {
  long long ms = duration.count();
  if (ms == 0) {
    return "P0D";
  }
  std::string text;
  if (ms < 0) {
    text = "-";
    ms = -ms;
  }
  text += "PT" + std::to_string(ms / 1000);
  long long fraction = ms % 1000;
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%03lld", fraction);
    std::string decimals(digits);
    // The loop stops because a nonzero fraction has at least one nonzero digit.
    while (decimals.back() == '0') {
      decimals.pop_back();
    }
    text += "." + decimals;
  }
  return text + "S";
}

// Once close_receiver has run, every send is refused and nothing is queued. The notify happens
// after the lock is released.
bool EventQueue::send(QueuedEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!receiver_alive) {
      return false;
    }
    items.push_back(event);
  }
  available.notify_one();
  return true;
}

QueuedEvent EventQueue::receive() {
  std::unique_lock<std::mutex> lock(mutex);
  // Blocks with no time limit, so run only returns after a Stop, a failed record or some other
  // queued event.
  available.wait(lock, [this] { return !items.empty(); });
  const QueuedEvent event = items.front();
  items.pop_front();
  return event;
}

// Drops events already queued, so nothing sent before the close is handled.
void EventQueue::close_receiver() {
  std::lock_guard<std::mutex> lock(mutex);
  receiver_alive = false;
  items.clear();
}

// The deadline is fixed on the steady clock when the timer is built. The thread waits until that
// deadline unless cancelled first.
Timer::Timer(std::shared_ptr<EventQueue> queue, std::uint64_t number,
             std::chrono::milliseconds duration)
    : cancel(std::make_shared<Cancel>()), id(number) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  thread = std::thread(kxltbox::thread_body([queue = std::move(queue), cancel = cancel, number, deadline] {
    {
      std::unique_lock<std::mutex> lock(cancel->mutex);
      // The predicate form returns true when cancelled before the deadline, and then no Timeout is
      // sent. A cancel that comes after the wait ends cannot stop the send, which is why handle
      // compares timer numbers.
      if (cancel->changed.wait_until(lock, deadline, [&] { return cancel->cancelled; })) {
        return;
      }
    }
    // Fails only after the machine has closed the queue, which is logged and otherwise harmless.
    if (!queue->send({FsmEvent::Timeout, number})) {
      log()->error("error sending timeout event to fsm: {}", CLOSED_CHANNEL_ERROR);
    }
  }));
}

// Setting the flag under the mutex keeps the waiting thread from missing it. Joining makes
// destruction block until the thread has either returned or finished its send.
Timer::~Timer() {
  {
    std::lock_guard<std::mutex> lock(cancel->mutex);
    cancel->cancelled = true;
  }
  cancel->changed.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
}

// last_change starts at construction, so the first record's changed_after counts from then.
ButtonFsm::ButtonFsm(std::shared_ptr<EventQueue> queue, Publisher publisher,
                     std::chrono::milliseconds long_press, std::chrono::milliseconds next_press)
    : queue(std::move(queue)),
      long_press(long_press),
      next_press(next_press),
      publisher(std::move(publisher)),
      last_change(std::chrono::system_clock::now()) {}

ButtonFsm::~ButtonFsm() { cancel_timer(); }

// Loops until handle fails or returns false; both paths cancel the timer and close the queue
// before returning.
std::optional<kxltbox::Error> ButtonFsm::run() {
  for (;;) {
    const kxltbox::Result<bool> handled = handle(queue->receive());
    if (!handled) {
      cancel_timer();
      queue->close_receiver();
      return handled.error();
    }
    if (!handled.value()) {
      cancel_timer();
      queue->close_receiver();
      return std::nullopt;
    }
  }
}

// Returns false for Stop, the record error when a publish failed, and true otherwise.
kxltbox::Result<bool> ButtonFsm::handle(const QueuedEvent& queued) {
  FsmEvent event = queued.event;
  if (event == FsmEvent::Stop) {
    return false;
  }
  // For example, a press starts timer 1 and its release starts timer 2, which replaces it. A
  // Timeout carrying 1 is then dropped. Before any press there is no timer, so every Timeout is
  // dropped.
  if (event == FsmEvent::Timeout && (!timer || timer->number() != queued.timer)) {
    return true;  // raised by a timer that has since been replaced or cancelled
  }
  // Starts as success, so events that publish no record return true.
  kxltbox::Result<void> recorded;
  // The new timer is started before the record is published.
  const auto press = [&](FsmState next) {
    start_timer(long_press);
    recorded = record(ButtonState::Down);
    current_state = next;
  };
  const auto release = [&](FsmState next) {
    start_timer(next_press);
    recorded = record(ButtonState::Up);
    current_state = next;
  };
  // A failed gesture publish is only logged and does not end the machine.
  const auto gesture = [&](Gesture g) {
    publish_button_event(g);
    current_state = FsmState::Idle;
  };
  switch (current_state) {
    case FsmState::Start:
    case FsmState::Idle:
      if (event == FsmEvent::Pressed) {
        press(FsmState::FirstPress);
      } else if (event == FsmEvent::Released) {
        recorded = record(ButtonState::Up);
      } else if (event == FsmEvent::Repeated && current_state == FsmState::Start) {
        gesture(Gesture::BootPress);
      }
      break;
    case FsmState::FirstPress:
    case FsmState::SecondPress:
    case FsmState::ThirdPress:
      if (event == FsmEvent::Pressed) {
        // A repeated Pressed records down again but keeps the state and the running timer.
        recorded = record(ButtonState::Down);
      } else if (event == FsmEvent::Released) {
        // The triple is published at once, before its up record and without a release timer. The
        // third press's long-press timer stays current, and its Timeout then arrives in Idle and
        // is ignored.
        if (current_state == FsmState::ThirdPress) {
          publish_button_event(Gesture::Triple);
          recorded = record(ButtonState::Up);
          current_state = FsmState::Idle;
        } else {
          release(current_state == FsmState::FirstPress ? FsmState::FirstRelease
                                                        : FsmState::SecondRelease);
        }
      } else if (event == FsmEvent::Timeout) {
        // A Timeout in a press state means the button was held for long_press.
        gesture(current_state == FsmState::FirstPress    ? Gesture::LongSingle
                : current_state == FsmState::SecondPress ? Gesture::LongDouble
                                                         : Gesture::LongTriple);
      }
      break;
    case FsmState::FirstRelease:
    case FsmState::SecondRelease:
      if (event == FsmEvent::Pressed) {
        press(current_state == FsmState::FirstRelease ? FsmState::SecondPress
                                                      : FsmState::ThirdPress);
      } else if (event == FsmEvent::Released) {
        // A repeated Released records up again but keeps the state and timer.
        recorded = record(ButtonState::Up);
      } else if (event == FsmEvent::Timeout) {
        // A Timeout here means no further press came within next_press.
        gesture(current_state == FsmState::FirstRelease ? Gesture::Single : Gesture::Double);
      }
      break;
  }
  if (!recorded) {
    return recorded.error();
  }
  return true;
}

// last_change moves only after a successful publish, so after a failure the next record still
// measures from the previous change.
kxltbox::Result<void> ButtonFsm::record(ButtonState state) {
  const auto now = std::chrono::system_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change);
  const char* name = state == ButtonState::Down ? "down" : "up";
  const std::string payload = "{\"changed_after\":" + std::to_string(elapsed.count()) +
                              ",\"state\":\"" + name + "\",\"timestamp\":\"" +
                              kxltbox::logging::format_timestamp(now) + "\"}";
  kxltbox::Result<void> published = publisher(std::string(BUTTON_TOPIC), true, payload);
  if (!published) {
    return published;
  }
  last_change = now;
  log()->trace("button {} after {}", state == ButtonState::Down ? "Down" : "Up",
               iso8601_duration(elapsed));
  return {};
}

// Gestures are published without retain, and a failure is only logged.
void ButtonFsm::publish_button_event(Gesture gesture) {
  log()->trace("button press event occoured: {}", gesture_name(gesture));
  const std::string payload =
      "{\"button_event\":\"" + std::string(gesture_wire_name(gesture)) + "\"}";
  const kxltbox::Result<void> published =
      publisher(std::string(BUTTON_EVENT_TOPIC), false, payload);
  if (!published) {
    log()->error("Error publishing button event: {}", published.error().message());
  }
}

// Numbers start at 1 by pre-increment. The new timer is built before the old one is destroyed, and
// that destruction joins the old timer's thread.
void ButtonFsm::start_timer(std::chrono::milliseconds duration) {
  auto next = std::make_unique<Timer>(queue, ++timers_started, duration);
  cancel_timer();
  timer = std::move(next);
}

// Destroying the timer blocks until its thread ends.
void ButtonFsm::cancel_timer() { timer.reset(); }

}  // namespace kxinputbutton
