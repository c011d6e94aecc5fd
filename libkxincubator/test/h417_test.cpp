/*
 * Tests H417Device against an H417Simulator on loopback, and tests the h417 codec functions
 * directly. The fixture starts a simulator and a device aimed at its port, and set_poll replaces
 * the GetPollData record. Because a device reuses a poll record it has read, tests that change the
 * record read through a fresh device. The simulator counts requests per method and keeps each
 * method's parameters and raw bodies, which the tests check after each call. Codec tests cover
 * strict JSON parsing (comments, excess nesting, trailing values, number ranges) and tell a whole
 * refused reply (CommunicationError) from one bad member (BadValueError).
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "h417_simulator.hpp"
#include "kx/device/incubator/h417_codec.hpp"
#include "kx/device/incubator/h417_device.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::incubator {
namespace {

using kx::testsupport::error_of;
using sim::H417Simulator;
using namespace std::chrono_literals;

class H417DeviceTest : public ::testing::Test {
 protected:
  // Wraps the members in braces to form the whole poll record; every member left out is missing
  // from the reply.
  void set_poll(const std::string& members) { device.set_value("GetPollData", "{" + members + "}"); }

  // Declared before h417, so the simulator is built first and its port exists when h417 is
  // initialized from it.
  H417Simulator device;
  H417Device h417{"127.0.0.1", device.port_text()};
};

TEST_F(H417DeviceTest, TwelveReadingsCostOnePollRequest) {
  EXPECT_EQ(h417.get_temperature_pv(), 37.1);
  EXPECT_EQ(h417.get_temperature_sp(), 37.0);
  EXPECT_EQ(h417.get_co2_pv(), 5.1);
  EXPECT_EQ(h417.get_co2_sp(), 5.0);
  EXPECT_EQ(h417.get_temperature_controller_state(), ControllerState::active);
  EXPECT_EQ(h417.get_co2_controller_state(), ControllerState::active_other);
  EXPECT_FALSE(h417.is_door_open());
  EXPECT_FALSE(h417.get_door_alarm_state());
  EXPECT_EQ(h417.get_temperature_alarm_state(), AlarmState::none);
  EXPECT_EQ(h417.get_co2_alarm_state(), AlarmState::none);
  EXPECT_EQ(h417.get_co2_sensor_state(), std::optional<SensorState>(2));
  EXPECT_EQ(h417.get_device_state(), std::optional<DeviceState>(5));
  // All twelve readings above came from one poll record.
  EXPECT_EQ(device.count("GetPollData"), 1);

  // Timing starts after the first poll. Reading on until a second GetPollData arrives shows the
  // record is refreshed, but no sooner than 900 ms later.
  const auto refreshed = std::chrono::steady_clock::now();
  EXPECT_TRUE(kx::testsupport::wait_for([&] {
    h417.get_temperature_pv();
    return device.count("GetPollData") == 2;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - refreshed, 900ms);
}

TEST_F(H417DeviceTest, ParameterlessRequestsCarryNoParameters) {
  // The serial request is the whole check: exactly one body is sent, its parameters are JSON null
  // rather than an empty array, and it carries the JSON-RPC 2.0 tag.
  EXPECT_TRUE(h417.test_connection());
  ASSERT_EQ(device.bodies().size(), 1u);
  EXPECT_EQ(device.parameters("GetDevSerial"), std::vector<std::string>{"null"});
  EXPECT_NE(device.bodies().front().find("\"jsonrpc\":\"2.0\""), std::string::npos);
}

TEST_F(H417DeviceTest, AlarmRangesAndStates) {
  set_poll(R"("Co2Setpoint":0.2,"TemperatureSetpoint":37.0)");
  // Alarm bands follow the setpoints, upper bound first: CO2 setpoint 0.2 gives {0.7, 0.0} and
  // temperature 37.0 gives {37.5, 36.5}.
  EXPECT_EQ(h417.get_co2_alarm_range(), (ValueRange{0.7, 0.0}));
  EXPECT_EQ(h417.get_temperature_alarm_range(), (ValueRange{37.5, 36.5}));
  // Built before the next set_poll but not yet polled, so its first read sees CO2 setpoint 25.0
  // and the band {25.5, 20.5}.
  H417Device other("127.0.0.1", device.port_text());
  set_poll(R"("Co2Setpoint":25.0)");
  EXPECT_EQ(other.get_co2_alarm_range(), (ValueRange{25.5, 20.5}));

  // Temperature alarm codes: 3 is low, 4 is high, 0 is none, and 1, 2 and 7 are all sensor errors.
  const std::pair<int, AlarmState> cases[] = {{3, AlarmState::low},          {4, AlarmState::high},
                                              {1, AlarmState::sensor_error}, {2, AlarmState::sensor_error},
                                              {7, AlarmState::sensor_error}, {0, AlarmState::none}};
  for (const auto& [code, state] : cases) {
    set_poll(R"("TemperatureAlarmState":)" + std::to_string(code));
    // A new device each round, since h417 would answer from its cached record.
    H417Device fresh("127.0.0.1", device.port_text());
    EXPECT_EQ(fresh.get_temperature_alarm_state(), state) << code;
  }
  // Back on the first device: fixed setpoint ranges, a faulted agitation alarm, and setpoint
  // writes that the H417 refuses.
  EXPECT_EQ(h417.get_temperature_range(), (ValueRange{50.0, 22.0}));
  EXPECT_EQ(h417.get_co2_range(), (ValueRange{20.0, 0.1}));
  EXPECT_EQ(h417.get_agitation_alarm_state(), AlarmState::fault);
  EXPECT_FALSE(h417.set_o2_sp(5));
  EXPECT_FALSE(h417.set_temperature_sp(37));
}

TEST_F(H417DeviceTest, TypeFromTheSerialNumber) {
  // The type follows the serial number: the default serial gives "3164", and a three-character
  // serial gives an empty type.
  EXPECT_EQ(h417.get_type(), "3164");
  device.set_value("GetDevSerial", "\"316\"");
  EXPECT_EQ(h417.get_type(), "");
  EXPECT_EQ(h417.get_software_platform(), "oxa");
  EXPECT_EQ(h417.get_typename(), "H417");
  EXPECT_EQ(h417.get_software_version(), "4.2.1");
}

TEST_F(H417DeviceTest, EventsAreConfirmedOneByOne) {
  // Two events are pending. The first fetch carries ErrorCode 1 and is dropped; the second is
  // decoded with its trailing newlines cut, then confirmed by its ID alone.
  device.set_value("GetPendingEventCount", "2");
  device.queue_result("FetchEvent", R"({"ErrorCode":1,"Value":{"ID":7}})");
  device.queue_result("FetchEvent", R"({"ErrorCode":0,"Value":{"ErrorFacility":1,"ErrorSeverity":4,)"
                                    R"("TimeStamp":1700000000,"ErrorText":"door open\n\n","ErrorNumber":12,"ID":8}})");
  const auto events = h417.get_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "door open");
  EXPECT_EQ(events[0].id, 8u);
  EXPECT_EQ(events[0].facility, 1u);
  EXPECT_EQ(events[0].number, 12u);
  // TimeStamp is taken as seconds since the epoch.
  EXPECT_EQ(events[0].timestamp.time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_EQ(device.parameters("ConfirmEventFetched"), std::vector<std::string>{"[8]"});
}

TEST_F(H417DeviceTest, AnEventWhoseConfirmationFailsIsNotReturned) {
  // Every fetch returns event 3 and only the first confirmation fails, so one of two events comes
  // back. With 1000 pending, the result stops at max_events_per_call.
  device.set_value("GetPendingEventCount", "2");
  device.set_value("FetchEvent", R"({"ID":3,"ErrorText":"x"})");
  device.queue_result("ConfirmEventFetched", R"({"ErrorCode":5,"Value":null})");
  EXPECT_EQ(h417.get_events().size(), 1u);
  device.set_value("GetPendingEventCount", "1000");
  EXPECT_EQ(h417.get_events().size(), H417Device::max_events_per_call);
}

// A comment whose quote hides from a guard that ignores comments the nesting behind it.
std::string hidden_nesting(int levels) {
  // The first comment's quote opens what a comment-blind reader takes for a string, closed only by
  // the quote in the trailing comment. So hidden_nesting(1100) puts 1100 levels of brackets out of
  // sight of such a depth check.
  return R"(/* " */ )" + std::string(levels, '[') + std::string(levels, ']') + R"( /* " */)";
}

TEST_F(H417DeviceTest, ABadEventRecordSkipsThatEventOnly) {
  // Events 2 and 3 are refused, one for hidden nesting and one for a comment. Neither stops the
  // loop nor is confirmed, so only IDs 1 and 4 are returned and acknowledged.
  device.set_value("GetPendingEventCount", "4");
  device.queue_result("FetchEvent", R"({"ErrorCode":0,"Value":{"ID":1}})");
  device.queue_result("FetchEvent", R"({"ErrorCode":0,"Value":{"ID":2,"Extra":)" + hidden_nesting(1100) + "}}");
  device.queue_result("FetchEvent", R"({"ErrorCode":0 /* c */,"Value":{"ID":3}})");
  device.queue_result("FetchEvent", R"({"ErrorCode":0,"Value":{"ID":4}})");
  const auto events = h417.get_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, 1u);
  EXPECT_EQ(events[1].id, 4u);
  EXPECT_EQ(device.parameters("ConfirmEventFetched"), (std::vector<std::string>{"[1]", "[4]"}));
}

TEST_F(H417DeviceTest, DeviceTime) {
  // The simulator's default device time is 1700000000 seconds.
  EXPECT_EQ(h417.get_date()->time_since_epoch(), std::chrono::seconds(1700000000));
  device.set_result("GetDevTime", R"({"ErrorCode":1,"Value":0})");
  // rfind(prefix, 0) == 0 checks that the error text begins with prefix. A nonzero ErrorCode reads
  // as a faulty value, and the out-of-range time below reads as an invalid response.
  EXPECT_EQ(error_of<IncubatorException>([&] { h417.get_date(); }).rfind("Value is considered faulty by the device :\n", 0), 0u);
  device.set_value("GetDevTime", "99999999999999");
  EXPECT_EQ(error_of<CommunicationError>([&] { h417.get_date(); }).rfind("Invalid response:\n", 0), 0u);
  // Beyond the double's range: no device time, as when the call fails.
  device.set_value("GetDevTime", "1e999");
  EXPECT_EQ(h417.get_date(), std::nullopt);
  // Port 1 has no simulator; an unreachable device also yields no time instead of an exception.
  H417Device nowhere("127.0.0.1", "1");
  EXPECT_EQ(nowhere.get_date(), std::nullopt);
}

TEST_F(H417DeviceTest, NicknameIsReadBack) {
  device.set_value("GetNickName", "\"lab 2\"");
  // set_nickname reads the name back, and success needs GetNickName to return what was sent. So
  // "lab 3" fails while the simulator still answers "lab 2".
  EXPECT_TRUE(h417.set_nickname("lab 2"));
  EXPECT_EQ(device.parameters("SetNickName"), std::vector<std::string>{"[\"lab 2\"]"});
  EXPECT_FALSE(h417.set_nickname("lab 3"));
  device.set_result("SetNickName", R"({"ErrorCode":4})");
  const int reads = device.count("GetNickName");
  // With SetNickName failing, no read-back follows, as the unchanged GetNickName count shows.
  EXPECT_FALSE(h417.set_nickname("lab 2"));
  EXPECT_EQ(device.count("GetNickName"), reads);
  EXPECT_EQ(h417.get_nickname(), std::optional<std::string>("lab 2"));
  // A simulator that keeps what it accepted, as the device does.
  device.set_stores_nickname(true);
  device.set_value("SetNickName", "null");
  EXPECT_TRUE(h417.set_nickname("lab 3"));
  EXPECT_EQ(h417.get_nickname(), std::optional<std::string>("lab 3"));
}

// Tests draw loopback addresses for the device's fixed port: a taken address must fail to bind,
// or the two simulators would split the connections between them.
TEST_F(H417DeviceTest, SimulatorOnATakenAddressAndPortIsRefused) {
  // Same address and port as the fixture's simulator.
  EXPECT_ANY_THROW(H417Simulator("127.0.0.1", device.port()));
}

TEST_F(H417DeviceTest, QualificationStates) {
  const auto states = h417.get_qualification_states();
  // Five states decoded from the simulator's default record; index 3 is HDT verification and is
  // set.
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states[3].type, QualificationStateType::hdt_verification);
  EXPECT_TRUE(states[3].state);
  EXPECT_EQ(states[4].timestamp.time_since_epoch(), std::chrono::seconds(1700000004));
  EXPECT_EQ(device.count("GetQualificationStates"), 1);
  H417Device other("127.0.0.1", device.port_text());
  // A record holding only HTD fails as a whole with the generic communication error.
  device.set_value("GetQualificationStates", R"({"HTD":{"State":true}})");
  EXPECT_EQ(error_of<CommunicationError>([&] { other.get_qualification_states(); }),
            "There was an error while communicating with the Device");
}

TEST_F(H417DeviceTest, MalformedRepliesEndInTheFamily) {
  // Each raw body replaces the HTTP reply. The text, when not empty, is a fragment the error must
  // contain.
  const struct {
    std::string body;
    std::string text;
  } bodies[] = {
      {"not json", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":[1]})", ""},
      {std::string(70, '[') + std::string(70, ']'), "reply nested too deeply"},
      {R"({"jsonrpc":"2.0","id":1,"result":)" + hidden_nesting(1100) + "}", ""},
      {R"({"jsonrpc":"2.0","id":1 /* c */,"result":{"ErrorCode":0,"Value":"S1"}})", "Invalid response"},
      {std::string(2 * 1024 * 1024, ' '), "reply exceeds 1 MiB"},
  };
  // error_of returns "<no exception>" when nothing is thrown, so the last check makes every body
  // fail.
  for (const auto& b : bodies) {
    device.set_raw_body(b.body);
    const std::string text = error_of<JsonRpcError>([&] { h417.get_serial_number(); });
    if (!b.text.empty()) {
      EXPECT_NE(text.find(b.text), std::string::npos) << text;
    }
    EXPECT_NE(text, "<no exception>");
  }
  device.set_raw_body("");
  // With an empty body and HTTP status 500, even test_connection throws.
  device.set_http_status(500);
  EXPECT_THROW(h417.test_connection(), JsonRpcError);
  device.set_http_status(0);

  // Each result is valid JSON with a wrong or missing member, and each is reported as an invalid
  // response.
  const std::string wrong_type[] = {R"({"ErrorCode":0,"Value":12})", R"({"ErrorCode":"0","Value":"x"})",
                                    R"({"Value":"x"})", R"({"ErrorCode":0})"};
  for (const auto& result : wrong_type) {
    device.set_result("GetDevSerial", result);
    EXPECT_EQ(error_of<CommunicationError>([&] { h417.get_serial_number(); }).rfind("Invalid response:\n", 0), 0u)
        << result;
  }
  // A text temperature and a controller state of 1e12 each make their reading throw.
  set_poll(R"("TemperatureValue":"hot","TempControllerState":1e12)");
  EXPECT_THROW(h417.get_temperature_pv(), CommunicationError);
  EXPECT_THROW(h417.get_temperature_controller_state(), CommunicationError);
  // A poll value that is an array, not an object, fails for a device reading it the first time.
  device.set_value("GetPollData", "[]");
  H417Device fresh("127.0.0.1", device.port_text());
  EXPECT_THROW(fresh.get_device_state(), CommunicationError);
}

TEST(H417Codec, TextDecoders) {
  // Brackets inside a string do not count toward depth, while 65 bare open braces already exceed
  // the limit.
  EXPECT_FALSE(h417::nested_too_deeply(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
  EXPECT_TRUE(h417::nested_too_deeply(std::string(65, '{')));
  // Comment marks inside strings are ignored, escaped quotes included. In the third text, "\\" is
  // an escaped backslash that ends the string, so the // after it is a real comment.
  EXPECT_FALSE(h417::holds_comment(R"({"a":"/* x */","b":"\"//"})"));
  EXPECT_TRUE(h417::holds_comment(R"({"a":1 /* x */})"));
  EXPECT_TRUE(h417::holds_comment(R"({"a":"\\"// x)"));
  // decode_event also trims the trailing newline of ErrorText.
  const auto event = h417::decode_event(R"({"ErrorCode":0,"Value":{"ID":4,"ErrorText":"a\n"}})");
  EXPECT_EQ(event.id, 4u);
  EXPECT_EQ(event.text, "a");
  EXPECT_THROW(h417::decode_event("{"), CommunicationError);
  // Strict: a comment is refused, also one hiding the nesting from the guard.
  for (const std::string& text : {std::string(R"({"ErrorCode":0,"Value":{"ID":4}} // c)"),
                                  R"({"ErrorCode":0,"Value":{"ID":4,"X":)" + hidden_nesting(1100) + "}}",
                                  std::string(R"({"ErrorCode":0,"Value":{"ID":4}} {})")}) {
    EXPECT_EQ(error_of<CommunicationError>([&] { h417::decode_event(text); }).rfind("Invalid response:\n", 0), 0u)
        << text.substr(0, 60);
  }
  // A negative ID is not an unsigned integer, so it fails the event.
  EXPECT_THROW(h417::decode_event(R"({"ErrorCode":0,"Value":{"ID":-4}})"), CommunicationError);
  EXPECT_EQ(error_of<BadValueError>([] { h417::decode_poll_double(R"({"ErrorCode":0,"Value":{}})", "Co2Value"); }),
            "Invalid response: member Co2Value is missing");
  // Out of range only a number inside the reply: text that looks like one stays text.
  EXPECT_EQ(h417::decode_event(R"({"ErrorCode":0,"Value":{"ID":4,"ErrorText":"1e999 \"2e999"}})").text,
            "1e999 \"2e999");
  // The same 1e999 as a bare number refuses the whole event, while in a poll record it only marks
  // that member bad.
  EXPECT_THROW(h417::decode_event(R"({"ErrorCode":0,"Value":{"ID":4,"ErrorText":1e999}})"), CommunicationError);
  EXPECT_EQ(error_of<BadValueError>(
                [] { h417::decode_poll_double(R"({"ErrorCode":0,"Value":{"Co2Value":1e999}})", "Co2Value"); }),
            "Invalid response: member Co2Value is a number out of range");
  // The largest finite double is still in range.
  EXPECT_EQ(h417::decode_poll_double(R"({"ErrorCode":0,"Value":{"Co2Value":1.7976931348623157e308}})", "Co2Value"),
            1.7976931348623157e308);
}

// What a member's text reads as: its number, or the error that makes it bad (a reply refused
// is told apart from a bad member).
std::string member_outcome(const std::function<double()>& read) {
  // Writes with 17 significant digits, enough for a double to read back unchanged. BadValueError
  // is caught first, so a member fault never gets the refused prefix.
  try {
    std::ostringstream number;
    number.precision(17);
    number << read();
    return number.str();
  } catch (const BadValueError& e) {
    return e.what();
  } catch (const CommunicationError& e) {
    return std::string("refused: ") + e.what();
  }
}

// A member's text is read as a number only when it is a JSON number in the double's range; any
// other text makes that member bad with its own cause, and the members beside it are read on.
// Text that spells the reader's own marks is what it is.
TEST(H417Codec, PollMemberTextsAreNumbersOnlyWhenJsonNumbers) {
  const std::string out_of_range = "Invalid response: member TemperatureValue is a number out of range";
  const std::string not_a_number = "Invalid response: member TemperatureValue is not a number";
  const std::pair<std::string, std::string> cases[] = {
      {"37.25", "37.25"},
      {"-0", "0"},
      {"0", "0"},
      {"-2.5E+2", "-250"},
      {"1e-999", "0"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"1e999", out_of_range},
      {"-1E+400", out_of_range},
      {"-", not_a_number},
      {"01", not_a_number},
      {"1.", not_a_number},
      {"01e999", not_a_number},
      {"1.e999", not_a_number},
      {"+1", not_a_number},
      {".5", not_a_number},
      {"-.5", not_a_number},
      {"1e", not_a_number},
      {"1e+", not_a_number},
      {"--1", not_a_number},
      {"-01", not_a_number},
      {"0x1", not_a_number},
      {"1.5.2", not_a_number},
      {"2-1", not_a_number},
      {"-Infinity", not_a_number},
      {R"({"\u0000number out of range":"1"})", not_a_number},
      {R"({"\u0000number out of range":"1e999"})", not_a_number},
      {R"("\u0000number out of range")", not_a_number},
      {R"(null /* number out of range */)", "refused: Invalid response:\n"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string record = R"({"ErrorCode":0,"Value":{"TemperatureValue":)" + text + R"(,"Co2Value":5.5}})";
    const std::string outcome = member_outcome([&] { return h417::decode_poll_double(record, "TemperatureValue"); });
    // A refused message goes on past its prefix, so only the prefix is compared.
    const bool refused = expected.rfind("refused: ", 0) == 0;
    EXPECT_EQ(refused ? outcome.substr(0, expected.size()) : outcome, expected);
    // A bad TemperatureValue leaves the neighbouring Co2Value readable.
    if (!refused) {
      EXPECT_EQ(member_outcome([&] { return h417::decode_poll_double(record, "Co2Value"); }), "5.5");
    }
  }
  // Every numeric member: an event's counts, the envelope's code.
  const auto event_id = [](const std::string& id) {
    return member_outcome([&] { return h417::decode_event(R"({"ErrorCode":0,"Value":{"ID":)" + id + "}}").id; });
  };
  // Integer members follow the same rules: 012 has a leading zero, and 1e999 overflows.
  EXPECT_EQ(event_id("12"), "12");
  EXPECT_EQ(event_id("012"), "Invalid response: member ID is not an unsigned integer");
  EXPECT_EQ(event_id("1e999"), "Invalid response: member ID is a number out of range");
  // A malformed ErrorCode breaks the envelope, so the whole reply is refused.
  EXPECT_EQ(member_outcome([] { return h417::decode_event(R"({"ErrorCode":-,"Value":{"ID":1}})").id; })
                .rfind("refused: Invalid response:\n", 0),
            0u);
}

// Every reading of the poll record needs its member: missing or of the wrong kind, that reading
// is a bad value (the others of the record are read on), named by
// the member alone, so that a lasting fault is one cause while the other members change.
TEST_F(H417DeviceTest, PollMembersMissingOrMalformedAreBadValues) {
  const std::string all =
      R"("TemperatureValue":37.1,"TemperatureSetpoint":37.0,"Co2Value":5.1,"Co2Setpoint":5.0,)"
      R"("TempControllerState":1,"Co2ControllerState":1,"DoorOpen":false,"TemperatureAlarmState":0,)"
      R"("Co2ConcentrationAlarmState":0,"DoorAlarm":false,"Co2SensorState":0,"DeviceState":5)";
  // Removes one member and the comma after it. For the last member, DeviceState, no comma follows,
  // so the text is cut to its end and the comma left before it is dropped.
  const auto without = [&](const std::string& member) {
    std::string members = all;
    const auto start = members.find("\"" + member + "\"");
    const auto end = members.find(',', start);
    members.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
    if (!members.empty() && members.back() == ',') members.pop_back();
    return members;
  };
  const struct {
    const char* member;
    std::function<void(H417Device&)> read;
  } readings[] = {
      {"TemperatureValue", [](H417Device& d) { d.get_temperature_pv(); }},
      {"TemperatureSetpoint", [](H417Device& d) { d.get_temperature_sp(); }},
      {"Co2Value", [](H417Device& d) { d.get_co2_pv(); }},
      {"Co2Setpoint", [](H417Device& d) { d.get_co2_alarm_range(); }},
      {"TempControllerState", [](H417Device& d) { d.get_temperature_controller_state(); }},
      {"Co2ControllerState", [](H417Device& d) { d.get_co2_controller_state(); }},
      {"DoorOpen", [](H417Device& d) { d.is_door_open(); }},
      {"TemperatureAlarmState", [](H417Device& d) { d.get_temperature_alarm_state(); }},
      {"Co2ConcentrationAlarmState", [](H417Device& d) { d.get_co2_alarm_state(); }},
      {"DoorAlarm", [](H417Device& d) { d.get_door_alarm_state(); }},
      {"Co2SensorState", [](H417Device& d) { d.get_co2_sensor_state(); }},
      {"DeviceState", [](H417Device& d) { d.get_device_state(); }},
  };
  // Each missing member fails only its own reading, and the error names that member.
  for (const auto& r : readings) {
    SCOPED_TRACE(r.member);
    set_poll(without(r.member));
    H417Device fresh("127.0.0.1", device.port_text());
    EXPECT_EQ(error_of<BadValueError>([&] { r.read(fresh); }),
              std::string("Invalid response: member ") + r.member + " is missing");
    // The rest of the record is read.
    EXPECT_NO_THROW(r.member == std::string("DeviceState") ? (void)fresh.get_temperature_pv()
                                                           : (void)fresh.get_device_state());
  }
  // A number beyond its type's range is a bad value too, which the JSON readers would refuse with
  // the whole record.
  const struct {
    std::string members;
    std::function<void(H417Device&)> read;
    std::string error;
  } malformed[] = {
      {R"("TemperatureValue":"warm")", [](H417Device& d) { d.get_temperature_pv(); },
       "Invalid response: member TemperatureValue is not a number"},
      {R"("TemperatureValue":null)", [](H417Device& d) { d.get_temperature_pv(); },
       "Invalid response: member TemperatureValue is not a number"},
      {R"("TemperatureValue":1e999)", [](H417Device& d) { d.get_temperature_pv(); },
       "Invalid response: member TemperatureValue is a number out of range"},
      {R"("TemperatureValue":-17.5E+400)", [](H417Device& d) { d.get_temperature_pv(); },
       "Invalid response: member TemperatureValue is a number out of range"},
      {R"("TemperatureValue":[1e999])", [](H417Device& d) { d.get_temperature_pv(); },
       "Invalid response: member TemperatureValue is not a number"},
      {R"("TempControllerState":1)" + std::string(400, '0'),
       [](H417Device& d) { d.get_temperature_controller_state(); },
       "Invalid response: member TempControllerState is a number out of range"},
      {R"("DoorOpen":-1e309)", [](H417Device& d) { d.is_door_open(); },
       "Invalid response: member DoorOpen is a number out of range"},
      // A text that is no JSON number is no number of any kind; one spelling a mark is what it is.
      {R"("TemperatureValue":01)", [](H417Device& d) { d.get_temperature_pv(); },
       "Invalid response: member TemperatureValue is not a number"},
      {R"("TempControllerState":-)", [](H417Device& d) { d.get_temperature_controller_state(); },
       "Invalid response: member TempControllerState is not an integer"},
      {R"("DoorOpen":1.)", [](H417Device& d) { d.is_door_open(); },
       "Invalid response: member DoorOpen is not a truth value"},
      {R"("TemperatureValue":{"\u0000number out of range":"1"})", [](H417Device& d) { d.get_temperature_pv(); },
       "Invalid response: member TemperatureValue is not a number"},
  };
  // A 1 followed by 400 zeros overflows the integer member, and -1e309 overflows the truth value.
  // 01, - and 1. are no JSON numbers, so each is reported in its member's own kind.
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.members.substr(0, 40));
    // Every record also carries DeviceState 5 and Co2Value 1e-999, the members checked after the
    // failing read.
    set_poll(m.members + R"(,"DeviceState":5,"Co2Value":1e-999)");
    H417Device fresh("127.0.0.1", device.port_text());
    EXPECT_EQ(error_of<BadValueError>([&] { m.read(fresh); }), m.error);
    // The rest of the record is read, a number that only rounds to zero as zero.
    EXPECT_EQ(fresh.get_device_state(), std::optional<DeviceState>(5));
    EXPECT_EQ(fresh.get_co2_pv(), 0.0);
  }
}

}  // namespace
}  // namespace kx::device::incubator
