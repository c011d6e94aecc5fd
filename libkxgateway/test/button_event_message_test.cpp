/*
 * Tests the ButtonEvent message. Each gesture enumerator is checked for its fixed integer value,
 * its stream text, its one-member JSON form on the button event topic, and its reading back from
 * that JSON. Streaming a value outside the enumeration must set the stream's bad state and write
 * nothing. Unknown gesture names, wrong JSON types, a missing key and non-object payloads make
 * from_json return nothing and leave one error record in the broker fixture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/io/button_event.hpp"
#include "message_test_support.hpp"

namespace {

using kx::gateway::messages::io::ButtonEvent;
using nlohmann::json;

TEST(ButtonEventMessageTest, EveryGestureHasItsValueAndText) {
  struct Case {
    ButtonEvent::Event event;
    int value;
    const char* text;
  };
  // The values run 0 to 6 in declaration order, and the text is the lower-case snake_case name of
  // each enumerator.
  const Case cases[] = {
      {ButtonEvent::BOOT_PRESS, 0, "boot_press"}, {ButtonEvent::SINGLE, 1, "single"},
      {ButtonEvent::LONG_SINGLE, 2, "long_single"}, {ButtonEvent::DOUBLE, 3, "double"},
      {ButtonEvent::LONG_DOUBLE, 4, "long_double"}, {ButtonEvent::TRIPLE, 5, "triple"},
      {ButtonEvent::LONG_TRIPLE, 6, "long_triple"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.event), c.value);
    std::ostringstream stream;
    stream << c.event;
    EXPECT_EQ(stream.str(), c.text);
    // The same text serves as the payload value, so writing, the topic and reading are all tied to
    // one table row.
    kx::testing::expect_round_trip(ButtonEvent(c.event), {{"button_event", c.text}},
                                   "com/korvalune/gateway/io/button/event");
    const auto read = ButtonEvent::from_json({{"button_event", c.text}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get_event(), c.event);
  }
}

TEST(ButtonEventMessageTest, SetterAndRetainedFlag) {
  ButtonEvent message(ButtonEvent::SINGLE);
  message.set_event(ButtonEvent::LONG_TRIPLE);
  EXPECT_EQ(message.get_event(), ButtonEvent::LONG_TRIPLE);
  EXPECT_EQ(message.to_json(), json({{"button_event", "long_triple"}}));
  EXPECT_TRUE(message.is_retained());
}

TEST(ButtonEventMessageTest, ValueOutsideTheEnumerationWritesNothingAndSetsBadState) {
  std::ostringstream stream;
  stream << "a";
  // 7 is one past LONG_TRIPLE's value of 6. The "a" written first shows that the earlier content
  // survives untouched.
  stream << static_cast<ButtonEvent::Event>(7);
  EXPECT_TRUE(stream.bad());
  EXPECT_EQ(stream.str(), "a");
}

using ButtonEventMessageBrokerTest = kx::testing::MessageBrokerTest;

TEST_F(ButtonEventMessageBrokerTest, UnknownOrMalformedGesturesGiveNothingAndOneErrorRecord) {
  struct Case {
    json payload;
    const char* prefix;
  };
  // Gesture names are matched exactly: case and trailing spaces count, and the empty string is
  // unknown too. A number, a missing "button_event" key, null or an array fail inside
  // nlohmann::json, so only its exception identifier is fixed here.
  const Case cases[] = {
      {{{"button_event", "Single"}}, "failed to create ButtonEventMessage object: Unknown event `Single`"},
      {{{"button_event", "single "}}, "failed to create ButtonEventMessage object: Unknown event `single `"},
      {{{"button_event", ""}}, "failed to create ButtonEventMessage object: Unknown event ``"},
      {{{"button_event", "{}"}}, "failed to create ButtonEventMessage object: Unknown event `{}`"},
      {{{"button_event", 4}}, "failed to create ButtonEventMessage object: [json.exception.type_error.302]"},
      {{{"event", "single"}}, "failed to create ButtonEventMessage object: [json.exception.out_of_range.403]"},
      {json(), "failed to create ButtonEventMessage object: [json.exception."},
      {json::array({"single"}), "failed to create ButtonEventMessage object: [json.exception."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_FALSE(ButtonEvent::from_json(c.payload).has_value());
    const auto records = take_records();
    kx::testing::expect_one_record(records, c.prefix);
    // Only the messages produced by the code itself are fully known. Library exception texts
    // continue past the prefix, so they are matched by prefix alone.
    if (std::string(c.prefix).find("Unknown event") != std::string::npos) {
      EXPECT_EQ(records.at(0), c.prefix);
    }
  }
}

}  // namespace
