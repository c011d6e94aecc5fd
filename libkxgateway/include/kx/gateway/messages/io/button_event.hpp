#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_retained_message.hpp"

namespace kx::gateway::messages::io {

/// The gesture recognised on the front push button:
/// retained on com/korvalune/gateway/io/button/event, payload {"button_event": gesture text}.
class ButtonEvent : public ARetainedMessage<ButtonEvent> {
 public:
  enum Event : std::uint8_t {
    BOOT_PRESS = 0,
    SINGLE = 1,
    LONG_SINGLE = 2,
    DOUBLE = 3,
    LONG_DOUBLE = 4,
    TRIPLE = 5,
    LONG_TRIPLE = 6,
  };

  explicit ButtonEvent(Event event);

  static std::string get_static_topic();
  /// The message of a payload {"button_event": text} whose text is one of the seven gesture texts
  /// (exact, case-sensitive); empty, after one error record, for anything else.
  static std::optional<ButtonEvent> from_json(const nlohmann::json& payload);

  Event get_event() const;
  void set_event(Event event);

  nlohmann::json to_json() const override;

 private:
  Event event;
};

/// Writes the gesture text ("boot_press", "single", …); for a value outside the enumeration it
/// writes nothing and sets the stream's bad state.
std::ostream& operator<<(std::ostream& stream, ButtonEvent::Event event);

}  // namespace kx::gateway::messages::io
