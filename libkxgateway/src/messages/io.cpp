/*
 * Carries one button gesture as a retained message, translating between the Event enumeration and
 * its text through a single table so both directions stay consistent; parsing reports an unknown
 * gesture text separately from a malformed payload.
 */
#include <array>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>

#include "kx/gateway/messages/io/button_event.hpp"
#include "kx/gateway/topics.hpp"
#include "messages/read_message.hpp"

namespace kx::gateway::messages::io {

namespace {

// Indexed by the enumeration value; used in both directions.
const std::array<std::string, 7> EVENT_TEXTS{
    "boot_press", "single", "long_single", "double", "long_double", "triple", "long_triple",
};

// Linear search; the table index is the enumeration value, so "double" yields Event 3 and the
// table order must follow the enumeration's.
std::optional<ButtonEvent::Event> event_from_text(const std::string& text) {
  for (std::size_t value = 0; value < EVENT_TEXTS.size(); ++value) {
    if (EVENT_TEXTS[value] == text) {
      return static_cast<ButtonEvent::Event>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

ButtonEvent::ButtonEvent(Event event) : ARetainedMessage<ButtonEvent>(get_static_topic()), event(event) {}

std::string ButtonEvent::get_static_topic() {
  return std::string(TOPIC_IO_BUTTON_EVENT);
}

std::optional<ButtonEvent> ButtonEvent::from_json(const nlohmann::json& payload) {
  // Set only after read_member returns, so afterwards it tells an unknown gesture from a missing
  // or non-string member.
  std::optional<std::string> text;
  auto message = detail::read_message<ButtonEvent>(
      "failed to create ButtonEventMessage object: {}", payload,
      [&text](const nlohmann::json& json) -> std::optional<ButtonEvent> {
        text = detail::read_member<std::string>(json, "button_event");
        const auto event = event_from_text(*text);
        if (!event) {
          return std::nullopt;
        }
        return ButtonEvent(*event);
      });
  // Nothing was thrown on the unknown-text path, so read_message logged nothing and this is the
  // only record.
  if (!message && text) {
    // The member was read, so only the gesture text was unknown.
    detail::log_failure("failed to create ButtonEventMessage object: Unknown event `{}`", *text);
  }
  return message;
}

ButtonEvent::Event ButtonEvent::get_event() const {
  return event;
}

void ButtonEvent::set_event(Event event) {
  this->event = event;
}

nlohmann::json ButtonEvent::to_json() const {
  std::ostringstream text;
  text << event;
  return {{"button_event", text.str()}};
}

std::ostream& operator<<(std::ostream& stream, ButtonEvent::Event event) {
  const auto value = static_cast<std::size_t>(event);
  // An out-of-range value writes nothing and sets badbit, so to_json would then publish an empty
  // button_event string.
  if (value >= EVENT_TEXTS.size()) {
    stream.setstate(std::ios::badbit);
    return stream;
  }
  return stream << EVENT_TEXTS[value];
}

}  // namespace kx::gateway::messages::io
