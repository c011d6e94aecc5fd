/*
 * Tests the orlenta protocol helpers as plain functions, then OrlentaDevice against an
 * OrlentaSimulator on a pseudo-terminal. The helpers format set values with two integer digits and
 * one decimal, build numbered command words and check numbered replies. They also parse numbers
 * with "." or "," as the decimal separator, and map alarm bit masks and codes to states and
 * durations. The device tests set the simulator's stored answers, prefixes, echoes, muting and raw
 * replies, and count the commands it saw to check retries. A silent or wrongly echoing device gets
 * ten attempts, and an answer already waiting on the line causes no extra send.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>

#include "kx/device/incubator/orlenta_device.hpp"
#include "kx/device/incubator/orlenta_protocol.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/wait.hpp"
#include "orlenta_simulator.hpp"

namespace kx::device::incubator {
namespace {

using kx::testsupport::error_of;
using sim::OrlentaSimulator;
using sim::orlenta_word;
using namespace std::chrono_literals;
using namespace orlenta;

TEST(OrlentaProtocol, FormatsSetValues) {
  // Values are zero-padded to two integer digits with one decimal, and a minus sign takes the
  // place of the first digit.
  EXPECT_EQ(format_value(37), "37.0");
  EXPECT_EQ(format_value(5), "05.0");
  EXPECT_EQ(format_value(0.5), "00.5");
  EXPECT_EQ(format_value(-5), "-5.0");
  EXPECT_EQ(format_value(99.4), "99.4");
  // 99.96 rounds to 100.0, which would need three integer digits.
  EXPECT_EQ(error_of<CommunicationError>([] { format_value(99.96); }),
            "Orlenta Values must be representable with two digits in the integer part.");
}

TEST(OrlentaProtocol, ReadsNumberedReplies) {
  const std::string word = command_word(12);
  // The number is zero-padded to five digits after the fixed prefix.
  EXPECT_EQ(word, "TARNQUIEL00012");
  EXPECT_EQ(command_word(1001), "TARNQUIEL01001");
  // Spaces after the word are skipped and the trailing \r\n is removed; a leading \a before the
  // word is ignored.
  EXPECT_EQ(parse_numbered_reply(word + "   37.0 37.5\r\n", word), "37.0 37.5");
  EXPECT_EQ(parse_numbered_reply("\a" + word + " 1\r\n", word), "1");
  EXPECT_EQ(error_of<CommunicationError>([&] { parse_numbered_reply("TARNQUIEL00015 1\r\n", word); }),
            "Reply command not expected: TARNQUIEL00015 TARNQUIEL00012");
  // The bad forms are: no space after the word, a bare \n, a \r inside the answer, an empty reply,
  // and a 300-character answer.
  for (const std::string& bad : {word + "37\r\n", word + " 37\n", word + " 3\r7\r\n", std::string(),
                                word + " " + std::string(300, '7') + "\r\n"})
    EXPECT_EQ(error_of<CommunicationError>([&] { parse_numbered_reply(bad, word); }),
              "Wrong reply format: " + bad);
}

TEST(OrlentaProtocol, ParsesAnswers) {
  EXPECT_EQ(parse_two_numbers("37.0 37.5"), std::make_pair(37.0, 37.5));
  // Leading and repeated spaces are skipped, and "," reads as ".".
  EXPECT_EQ(parse_two_numbers(" 37,5  38"), std::make_pair(37.5, 38.0));
  EXPECT_EQ(error_of<CommunicationError>([] { parse_two_numbers("abc"); }), "Wrong Answerabc");
  EXPECT_EQ(error_of<CommunicationError>([] { parse_two_numbers("37.0 x"); }), "Wrong Answer37.0 x");
  EXPECT_EQ((parse_three_ints("20 1 0")), (std::array<int, 3>{20, 1, 0}));
  EXPECT_EQ(parse_two_flags("1 0"), std::make_pair(true, false));
  EXPECT_EQ(error_of<CommunicationError>([] { parse_float("x1"); }), "Answer should be an float but wasx1");
  EXPECT_EQ(error_of<CommunicationError>([] { parse_int("-"); }), "Answer should be an integer but was-");
  // A number outside int's range is not reported as a format error: std::out_of_range comes
  // through.
  EXPECT_THROW(parse_int("99999999999"), std::out_of_range);
  EXPECT_TRUE(is_ok("12 OK"));
  // OK must end the answer after a space; a trailing space after it fails.
  EXPECT_FALSE(is_ok("OK "));
  EXPECT_TRUE(is_blank_line("\r\n"));
  EXPECT_TRUE(is_blank_line("\a\r\n"));
  // One leading \a is allowed before a blank line, but two are not.
  EXPECT_FALSE(is_blank_line("\a\a\r\n"));
  EXPECT_FALSE(is_event_line("*1 \r\n"));
  EXPECT_EQ(parse_software_version("Version BA0815\r\n"), "BA0815");
  EXPECT_EQ(error_of<CommunicationError>([] { parse_software_version("BA0815\r\n"); }),
            "Wrong Answer for Software version" + std::string("BA0815\r\n"));
  EXPECT_EQ(parse_status_line("T Actual 37.0C Setpoint 37.5C\r\n"), std::make_pair(37.0, 37.5));
  // When a field does not parse, the error names both fields as they were read.
  EXPECT_EQ(error_of<CommunicationError>([] { parse_status_line("T Actual xC Setpoint 37.5C\r\n"); }),
            "Unknown reply: x 37.5");
  // The values map in reverse order: the fourth is the door element, the third element_3, the
  // second the chamber element and the first element_1.
  const auto elements = parse_element_temperatures("37.12  37.50  36.99  35.01  1.234");
  EXPECT_EQ(elements.door_element, 35.01);
  EXPECT_EQ(elements.element_3, 36.99);
  EXPECT_EQ(elements.chamber_element, 37.50);
  EXPECT_EQ(elements.element_1, 37.12);
}

// Each number is read whole, "," as the decimal separator like "."; any other character makes the
// reading a bad value, while an answer of the wrong form stays a "Wrong Answer".
TEST(OrlentaProtocol, ReadsEveryNumberWhole) {
  // For each answer, this table says which of the two numbers parses; nullopt means that one must
  // throw BadValueError. "37." reads as 37, and extra spaces between the numbers are skipped.
  const struct {
    std::string answer;
    std::optional<double> first;
    std::optional<double> second;
  } pairs[] = {
      {"10.47 37.5", 10.47, 37.5},
      {"10,47 37,5", 10.47, 37.5},
      {"10x47 37.5", std::nullopt, 37.5},
      {"37.5 10x47", 37.5, std::nullopt},
      {"1x 37", std::nullopt, 37.0},
      {"37.  5", 37.0, 5.0},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.answer);
    const std::optional<double> expected[] = {c.first, c.second};
    for (std::size_t which = 0; which < 2; ++which) {
      if (expected[which]) {
        EXPECT_EQ(parse_one_of_two_numbers(c.answer, which), *expected[which]);
      } else {
        EXPECT_THROW(parse_one_of_two_numbers(c.answer, which), BadValueError);
      }
    }
    if (c.first && c.second) {
      EXPECT_EQ(parse_two_numbers(c.answer), std::make_pair(*c.first, *c.second));
    } else {
      EXPECT_THROW(parse_two_numbers(c.answer), BadValueError);
    }
  }
  // A missing second number is a form error ("Wrong Answer"), while for "10x47" parse_two_numbers
  // reports the float error for the bad number itself.
  EXPECT_EQ(error_of<CommunicationError>([] { parse_one_of_two_numbers("37.0 x", 0); }), "Wrong Answer37.0 x");
  EXPECT_EQ(error_of<CommunicationError>([] { parse_two_numbers("10x47 37.5"); }),
            "Answer should be an float but was10x47");

  EXPECT_EQ(parse_float(" 45,5 "), 45.5);
  EXPECT_EQ(parse_float("-5.0"), -5.0);
  // Each of these is refused: a unit sign, an inner space, two points, nan, an exponent, hex and a
  // lone point.
  for (const char* text : {"45.5%", "4 5", "1.2.3", "nan", "1e3", "0x10", "."})
    EXPECT_EQ(error_of<CommunicationError>([&] { parse_float(text); }),
              std::string("Answer should be an float but was") + text);
  // parse_three_ints accepts decimal forms such as "1,0" and "0.00", while parse_int alone refuses
  // "16.5".
  EXPECT_EQ((parse_three_ints("20 1,0 0.00")), (std::array<int, 3>{20, 1, 0}));
  for (const char* text : {"16.5", "2048x", "1-"})
    EXPECT_EQ(error_of<CommunicationError>([&] { parse_int(text); }),
              std::string("Answer should be an integer but was") + text);
  EXPECT_THROW(parse_two_flags("1x0 1"), BadValueError);
}

TEST(OrlentaProtocol, AlarmMaskPrecedence) {
  // With several bits set, these pairs fix which state wins. For example, 0x8800 gives
  // sensor_error for temperature, while 0x1020 gives fault for CO2.
  EXPECT_EQ(temperature_alarm(0x801), AlarmState::low);
  EXPECT_EQ(temperature_alarm(0x802), AlarmState::high);
  EXPECT_EQ(temperature_alarm(0x8800), AlarmState::sensor_error);
  EXPECT_EQ(temperature_alarm(0x8000), AlarmState::fault);
  EXPECT_EQ(temperature_alarm(0), AlarmState::none);
  EXPECT_EQ(co2_alarm(0x1020), AlarmState::fault);
  EXPECT_EQ(co2_alarm(0x1000), AlarmState::sensor_error);
  EXPECT_EQ(co2_alarm(0x0c), AlarmState::low);
  EXPECT_EQ(co2_alarm(0x08), AlarmState::high);
  EXPECT_EQ(o2_alarm(0x300), AlarmState::low);
  EXPECT_EQ(o2_alarm(0x200), AlarmState::high);
  EXPECT_EQ(rh_alarm(0x400), AlarmState::low);
  EXPECT_TRUE(humidity_tray_empty(0x80));
  // Code 6 maps to seconds::max(), and 7 is refused with a CommunicationError.
  EXPECT_EQ(door_open_time_alarm(0), 15s);
  EXPECT_EQ(door_open_time_alarm(5), 90s);
  EXPECT_EQ(door_open_time_alarm(6), std::chrono::seconds::max());
  EXPECT_EQ(error_of<CommunicationError>([] { door_open_time_alarm(7); }),
            "Door open Alarm Time was not a vaild response, answer was:7");
  EXPECT_EQ(alarm_delay_after_door_open(3), 3600s);
  EXPECT_EQ(error_of<CommunicationError>([] { alarm_delay_after_door_open(-1); }),
            "Alarm Delay after door open was not a vaild response, answer was:-1");
}

class OrlentaDeviceTest : public ::testing::Test {
 protected:
  OrlentaSimulator device;
  // This member is declared after the simulator, so the pty path exists when the connection opens,
  // and the connection is destroyed first.
  OrlentaDevice orlenta{device.path(), 100ms};
};

TEST_F(OrlentaDeviceTest, ReadsTheTemperatureWithAndWithoutABlankLineBefore) {
  // Each prefix is a blank line, with or without a leading \a, that the device must skip before
  // reading the numbered reply.
  for (const char* prefix : {"", "\r\n", "\a\r\n"}) {
    device.set_prefix(prefix);
    device.line().clear_received();
    EXPECT_EQ(orlenta.get_temperature_pv(), 37.0);
    // get_temperature_pv sends command_word(12), then a space and \r\n.
    EXPECT_EQ(device.line().received(), "TARNQUIEL00012 \r\n");
    EXPECT_EQ(orlenta.get_temperature_sp(), 37.5);
  }
}

// An answer that waits on the line before a command (a device still answering an earlier opener)
// is dropped: the command gets its own answer, and is not sent again for it.
TEST_F(OrlentaDeviceTest, AnAnswerWaitingBeforeACommandIsDroppedWithoutARetry) {
  // A stale numbered reply with other values is put on the line before any request is made.
  ASSERT_TRUE(device.line().write(orlenta_word(12) + "   11.0 11.5\r\n"));
  // A second, non-blocking reader of the pty is used only to see, through FIONREAD, that the stale
  // bytes have arrived, so the command starts with them waiting.
  const int watcher = ::open(device.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(watcher, 0);
  EXPECT_TRUE(kx::testsupport::wait_for([&] {
    int waiting = 0;
    return ::ioctl(watcher, FIONREAD, &waiting) == 0 && waiting > 0;
  }));
  ::close(watcher);
  EXPECT_EQ(orlenta.get_temperature_pv(), 37.0);
  // The stale reply was dropped, not counted as a failed attempt.
  EXPECT_EQ(device.count(orlenta_word(12)), 1);
}

TEST(OrlentaRetries, PersistingEchoOfAnotherCommandEndsTheRetries) {
  OrlentaSimulator device;
  // Every echo comes at once: a long line time-out gives the operation's budget room for all
  // ten attempts on a loaded machine, and costs nothing here.
  OrlentaDevice orlenta{device.path(), 1s};
  // Every reply now carries command_word(15), so each attempt fails the reply check until ten have
  // been sent.
  device.set_echo_word(orlenta_word(15));
  EXPECT_EQ(error_of<CommunicationError>([&] { orlenta.get_temperature_pv(); }),
            "Reply command not expected: TARNQUIEL00015 TARNQUIEL00012");
  EXPECT_EQ(device.count("TARNQUIEL00012"), 10);
}

TEST_F(OrlentaDeviceTest, SettersSendLetterCommands) {
  // A letter command is the letters followed by format_value's text. A reply set to "invalid!"
  // makes the setter return false rather than throw.
  EXPECT_TRUE(orlenta.set_temperature_sp(37));
  EXPECT_EQ(device.commands().back(), "PT37.0");
  device.set_letter("PT", {"invalid!"});
  EXPECT_FALSE(orlenta.set_temperature_sp(20));
  device.clear_commands();
  // A value that cannot be formatted throws before anything is sent.
  EXPECT_THROW(orlenta.set_temperature_sp(99.96), CommunicationError);
  EXPECT_TRUE(device.commands().empty());
  EXPECT_TRUE(orlenta.set_o2_sp(5));
  // The O2 set point goes out as a numbered command word, with the value after a space.
  EXPECT_EQ(device.commands().back(), "TARNQUIEL00091 05.0");
  EXPECT_TRUE(orlenta.set_low_CO2_alarm_limit(4.5));
  EXPECT_EQ(device.commands().back(), "PACL04.5");
}

TEST_F(OrlentaDeviceTest, AlarmRangeFallsToZeroAboveTheSetPoint) {
  device.set_value(12, "37.0 37.0");
  EXPECT_EQ(orlenta.get_temperature_alarm_range(), (ValueRange{38.0, 36.0}));
  device.set_value(20, "37.5 38.0");
  // Changing only answer 20 moves the low end to 0, while the high end stays at 38.0.
  EXPECT_EQ(orlenta.get_temperature_alarm_range(), (ValueRange{38.0, 0.0}));
  EXPECT_EQ(orlenta.get_co2_range(), (ValueRange{20.0, 0.0}));
  EXPECT_EQ(orlenta.get_rh_alarm_range(), (ValueRange{-1.0, 80.0}));
}

TEST_F(OrlentaDeviceTest, DoorAlarmRule) {
  EXPECT_FALSE(orlenta.get_door_alarm_state());
  device.set_value(19, "1");
  device.set_value(28, "6");
  device.clear_commands();
  EXPECT_EQ(orlenta.get_door_open_time_alarm(), std::chrono::seconds::max());
  EXPECT_FALSE(orlenta.get_door_alarm_state());
  // With answer 28 at 6, the door alarm state is decided without ever sending command 33.
  EXPECT_EQ(device.count(orlenta_word(33)), 0);
  device.set_value(28, "1");
  // With answers 19 and 28 both at 1 the alarm is raised, and answer 33 at 1 clears it again.
  EXPECT_TRUE(orlenta.get_door_alarm_state());
  device.set_value(33, "1");
  EXPECT_FALSE(orlenta.get_door_alarm_state());
  EXPECT_EQ(orlenta.get_alarm_delay_after_door_open(), 1800s);
}

TEST_F(OrlentaDeviceTest, IdentityFeaturesAndStatus) {
  device.line().clear_received();
  EXPECT_EQ(orlenta.get_typename(), "Orlenta 37T");
  EXPECT_EQ(orlenta.get_software_platform(), "orlenta-software");
  // The type name and software platform are returned without any exchange on the line.
  EXPECT_EQ(device.line().received(), "");
  EXPECT_EQ(orlenta.get_type(), "1234");
  EXPECT_EQ(orlenta.get_software_version(), "BA0815");
  EXPECT_TRUE(orlenta.feature_o2_installed());
  EXPECT_TRUE(orlenta.feature_rh_installed());
  EXPECT_TRUE(orlenta.feature_humidity_tray_sensor_installed());
  EXPECT_EQ(orlenta.get_o2_controller_state(), ControllerState::active);
  EXPECT_EQ(orlenta.get_rh_controller_state(), ControllerState::inactive);
  const OrlentaStatus status = orlenta.get_status();
  EXPECT_EQ(status.temperature_sp, 37.5);
  EXPECT_EQ(status.co2_pv, 5.0);
  EXPECT_EQ(status.o2_sp, 21.0);
  EXPECT_TRUE(orlenta.test_connection());
  EXPECT_EQ(orlenta.get_chamber_element_temp(), 37.50);
  // One stored answer sets two bits: 0x8000 gives a temperature fault and 0x80 marks the humidity
  // tray empty.
  device.set_value(25, std::to_string(0x8000 | 0x80));
  EXPECT_EQ(orlenta.get_temperature_alarm_state(), AlarmState::fault);
  EXPECT_TRUE(orlenta.is_humidity_tray_empty());
  device.set_value(6, "123");
  // An answer of "123" for command 6 makes get_type fail with "Invalid response.".
  EXPECT_EQ(error_of<CommunicationError>([&] { orlenta.get_type(); }), "Invalid response.");
}

TEST_F(OrlentaDeviceTest, SilentDeviceIsReportedAfterTenTimeOuts) {
  device.set_muted(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { orlenta.get_co2_pv(); }),
            "device disconnected or couldn't be opened");
  // Ten attempts at the 100 ms line time-out take about a second, and 900 ms leaves slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // The simulator reads the line on a thread of its own: the last request may still be on its way.
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return device.count(orlenta_word(15)) >= 10; }));
  EXPECT_EQ(device.count(orlenta_word(15)), 10);
}

TEST_F(OrlentaDeviceTest, UnreadableStatusFailsTheConnectionTest) {
  device.set_value(26, "0 0 0");
  device.set_letter("S", {"x", "garbage", "more"});
  EXPECT_FALSE(orlenta.test_connection());
  // With the status answers unreadable, test_connection sends S five times before returning false.
  EXPECT_EQ(device.count("S"), 5);
}

TEST_F(OrlentaDeviceTest, MalformedAndOverlongRepliesEndInTheFamilysExceptions) {
  // The cases are a 20000-byte line, NUL bytes, and non-ASCII bytes after a numbered word; each
  // ends in an IncubatorException.
  for (const std::string& reply : {std::string(20000, 'A') + "\r\n", std::string("\0\0\r\n", 4),
                                  std::string("TARNQUIEL00018 \xff\xfe\r\n")}) {
    device.set_raw_reply(reply);
    EXPECT_THROW(orlenta.get_rh_pv(), IncubatorException);
  }
  // The raw reply is cleared so that the unplug alone decides the outcome.
  device.set_raw_reply("");
  device.line().unplug();
  EXPECT_THROW(orlenta.get_rh_pv(), DeviceConnectionClosed);
}

}  // namespace
}  // namespace kx::device::incubator
