/*
 * Tests ShakerDevice end to end against a ShakerSimulator on a pseudo-terminal, which records
 * every line the device writes and can be armed to answer the next exchange in odd ways. The cases
 * cover the line settings and the RI probe, command lines on the wire, reply parsing into good and
 * bad fields, and echo checking with recovery after a failed exchange. They also cover the single
 * deadline per exchange, stray and broken input, the substitute serial number, two threads sharing
 * one device, unplugging, and the connection's rule for a reader already past its deadline. Each
 * fixture test starts with a fresh simulator.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <type_traits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx/device/shaker/protocol.hpp"
#include "kx/device/shaker/serial_connection.hpp"
#include "kx/device/shaker/shaker_device.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/wait.hpp"
#include "shaker_simulator.hpp"

namespace kx::device::shaker {
namespace {

using namespace std::chrono_literals;
using sim::ShakerSimulator;

// Prints a Field as its value, or as "bad:" and the raw text. A one-byte non-bool type is printed
// as a number so a byte such as 65 does not show as a character.
template <typename T>
std::ostream& operator<<(std::ostream& out, const Field<T>& field) {
  if (!field.good()) return out << "bad:" << field.text;
  if constexpr (sizeof(T) == 1 && !std::is_same_v<T, bool>) return out << int{*field};
  return out << *field;
}

template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Joins the six Readings fields with spaces, so each bad field shows in place as bad:text.
std::string readingsText(const Readings& r) {
  const auto& [speed, temperature, humidity, fourth, grow, uv] = r;
  return text(speed) + " " + text(temperature) + " " + text(humidity) + " " + text(fourth) + " " + text(grow) +
         " " + text(uv);
}

// What a call returns as text, or the text of the exception it throws.
std::string outcome(const std::function<std::string()>& call) {
  // DeviceConnectionClosed is caught before std::exception so a lost device gets its own "closed:"
  // prefix.
  try {
    return call();
  } catch (const DeviceConnectionClosed& e) {
    return std::string("closed: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

class ShakerDeviceTest : public ::testing::Test {
 protected:
  // Each call opens a new ShakerDevice on the simulator's path, so each one sends the RI probe and
  // starts a fresh line.
  ShakerDevice open(std::chrono::milliseconds timeout = 1000ms) { return ShakerDevice(sim.path(), timeout); }
  // Gives the last line the simulator received, or empty when none came.
  std::string lastLine() const {
    const auto lines = sim.lines();
    return lines.empty() ? std::string() : lines.back();
  }

  ShakerSimulator sim;
};

// The line must be 9600 baud with XON/XOFF and one stop bit, and RI is the only line written while
// opening. A null IShaker is refused with invalid_argument before any use.
TEST_F(ShakerDeviceTest, OpensAt9600WithSoftwareFlowControlAndProbesWithRI) {
  ShakerDevice device = open();
  EXPECT_EQ(sim.line().baud_rate(), 9600U);
  EXPECT_TRUE(sim.line().software_flow_control());
  EXPECT_FALSE(sim.line().two_stop_bits());
  EXPECT_EQ(sim.lines(), std::vector<std::string>{"RI\r"});
  EXPECT_THROW(ShakerDevice(std::unique_ptr<IShaker>()), std::invalid_argument);
}

// With a muted simulator the probe gets no answer, and its time-out surfaces as
// DeviceConnectionClosed. The 950 ms lower bound leaves clock slack under the 1000 ms time-out,
// and 5 s bounds any hang.
TEST_F(ShakerDeviceTest, SilentPeerFailsTheProbeAfterTheTimeout) {
  sim.set_muted(true);
  const auto start = std::chrono::steady_clock::now();
  // The comma operator discards the device after opening and yields an empty string, so only a
  // throw changes the outcome.
  EXPECT_EQ(outcome([&] { return open(1000ms), std::string(); }),
            "closed: device disconnected or couldn't be opened");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 5s);
}

// A device file that does not exist fails in the serial layer's open as a boost system_error
// naming the open. It must not be reported as a lost device.
TEST(ShakerDeviceOpen, MissingDeviceFileIsTheSerialLayersOpenError) {
  try {
    ShakerDevice device("/dev/kx-no-such-shaker", 1000ms);
    FAIL() << "opened";
  } catch (const DeviceConnectionClosed&) {
    FAIL() << "reported as a lost device";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("open"), std::string::npos) << e.what();
  }
}

TEST_F(ShakerDeviceTest, CommandLinesOnTheWire) {
  ShakerDevice device = open();
  struct Case {
    std::function<void(ShakerDevice&)> call;
    std::string line;
  };
  // Some flags go on the wire inverted: enableTemperatureControlMode(true) sends 0 and
  // enableCoolTestMode(false) sends 1, while enableAgitationMotorControl(true) sends 1. A step of
  // 255 is left off: clearProfile(3, 255) is "PC 3". A profile of 255 drops both numbers: "PS".
  // setDateAndTime round-trips the simulator's date reply.
  const std::vector<Case> cases = {
      {[](ShakerDevice& d) { d.setTemperatureSetpoint(37); }, "CT 37.0\r"},
      {[](ShakerDevice& d) { d.setTemperatureSetpoint(37.25f); }, "CT 37.2\r"},
      {[](ShakerDevice& d) { d.setTemperatureSetpoint(0.05f); }, "CT 0.1\r"},
      {[](ShakerDevice& d) { d.setTemperatureSetpoint(-1.5f); }, "CT -1.5\r"},
      {[](ShakerDevice& d) { d.setSpeedSetpoint(250); }, "CS 250\r"},
      {[](ShakerDevice& d) { d.enableTemperatureControlMode(true); }, "=C 0\r"},
      {[](ShakerDevice& d) { d.enableCoolTestMode(false); }, "=K 1\r"},
      {[](ShakerDevice& d) { d.enableAgitationMotorControl(true); }, "=M 1\r"},
      {[](ShakerDevice& d) { d.setUVLampState(true); }, "CU 1\r"},
      {[](ShakerDevice& d) { d.setValvePositionStepperMotor(65535); }, "=V 65535\r"},
      {[](ShakerDevice& d) { d.setShakerMotorDirection(MOTOR_DIRECTION{1}); }, "=W 1\r"},
      {[](ShakerDevice& d) { d.clearE2InitParameter(); }, "=2 1\r"},
      {[](ShakerDevice& d) { d.saveTemperatureCalibrationValue(); }, "TW\r"},
      {[](ShakerDevice& d) { d.clearTemperatureCalibrationValue(); }, "TW 1\r"},
      {[](ShakerDevice& d) { d.setSerialNumber("ZQ12ABC123"); }, "CN ZQ12ABC123\r"},
      {[](ShakerDevice& d) { d.clearProfile(3, 255); }, "PC 3\r"},
      {[](ShakerDevice& d) { d.clearProfile(3, 4); }, "PC 3 4\r"},
      {[](ShakerDevice& d) { d.startStopProfile(255, 7); }, "PS\r"},
      {[](ShakerDevice& d) { d.startStopProfile(2, 255); }, "PS 2\r"},
      {[](ShakerDevice& d) { d.startStopProfile(2, 5); }, "PS 2 5\r"},
      {[](ShakerDevice& d) { d.writeProfileStep(1, 2, 30, 150, 45.5f, 3, 65, true, false); },
       "PW 1 2 30.0 150 45.5 3 65 1 0\r"},
      {[](ShakerDevice& d) { d.setDateAndTime(d.getDateAndTime()); }, "=D 24 12 16 1 10 30 0\r"},
      {[](ShakerDevice& d) { d.testSPICommunication('Q'); }, "TS Q\r"},
      {[](ShakerDevice& d) { d.enableSelfTestMode(); }, "TE " + std::to_string(SELF_TEST_ACCESS_NUMBER) + "\r"},
      {[](ShakerDevice& d) { d.setDigitalOutputChannel(CHANNEL{2}, 1); }, "TP 2 1\r"},
      {[](ShakerDevice& d) { d.getAnalogInputs(ANALOG_INPUT_CHANNEL{3}); }, "TN 3\r"},
      {[](ShakerDevice& d) { d.getProfileStep(1, 2); }, "PR 1 2\r"},
  };
  // Each call's written line is compared with the last line the simulator received.
  for (const auto& c : cases) {
    c.call(device);
    EXPECT_EQ(lastLine(), c.line);
  }
  // A serial number holding a CR throws before anything is written, so the last line is still the
  // previous case's "PR 1 2".
  EXPECT_THROW(device.setSerialNumber("ZQ\r=E 1"), std::invalid_argument);
  EXPECT_EQ(lastLine(), "PR 1 2\r");
}

TEST_F(ShakerDeviceTest, Replies) {
  ShakerDevice device = open();
  struct Case {
    std::string reply;
    std::function<std::string(ShakerDevice&)> call;
    std::string result;
  };
  // The error prefix is compared verbatim with the library's message.
  const std::string unparsed = "error: Reply could not parsed successfully: ";
  // Replies must carry exactly the expected number of fields. "250  37" is two fields for a
  // one-field query and fails whole. An extra CR and an embedded NUL are dropped: "2\0 50" gives
  // 250. enableAgitationMotor answers true for a reply of 0 and false for 1. A dip-switch reply of
  // 300 wraps to 44.
  const std::vector<Case> cases = {
      {"300\r\n", [](ShakerDevice& d) { return text(int{d.getDipswitchSettings()}); }, "44"},
      {"0\r\n", [](ShakerDevice& d) { return text(d.enableAgitationMotor(true)); }, "1"},
      {"1\r\n", [](ShakerDevice& d) { return text(d.enableAgitationMotor(true)); }, "0"},
      {"1\r\n", [](ShakerDevice& d) { return text(d.getTemperatureControlMode()); }, "1"},
      {"250  37\r\n", [](ShakerDevice& d) { return text(d.getAgitationSpeed()); }, unparsed + "250  37\r\n"},
      {"250\r\r\n", [](ShakerDevice& d) { return text(d.getAgitationSpeed()); }, "250"},
      {std::string("2\0" "50\r\n", 6), [](ShakerDevice& d) { return text(d.getAgitationSpeed()); }, "250"},
      {"250 37.0 55.0 0.0 1 0\r\n", [](ShakerDevice& d) { return readingsText(d.getMeasuredValues()); },
       unparsed + "250 37.0 55.0 0.0 1 0\r\n"},
      // A field without a number is a bad field of its own; the others stand.
      {"abc\t37.0\t55.0\t0.0\t1\t0\r\n", [](ShakerDevice& d) { return readingsText(d.getMeasuredValues()); },
       "bad:abc 37 55 0 1 0"},
      {"250\t37.0\t55.0\t---\t1\t0\r\n", [](ShakerDevice& d) { return readingsText(d.getSetpointValues()); },
       "250 37 55 bad:--- 1 0"},
      {"250\tx\t55.0\t0.0\ton\t0\r\n", [](ShakerDevice& d) { return readingsText(d.getMeasuredValues()); },
       "250 bad:x 55 0 bad:on 0"},
      {"x\t40.0\t0\t0\t0\t0\r\n", [](ShakerDevice& d) { return text(d.isRunning()); }, "bad:x"},
      // Numbers beyond their field's range are bad fields too, never the type's limit.
      {"99999999999\t1e999\t55.0\t-1e999\t1\t0\r\n",
       [](ShakerDevice& d) { return readingsText(d.getMeasuredValues()); },
       "bad:99999999999 bad:1e999 55 bad:-1e999 1 0"},
      {"-5\t37.0\t55.0\t0.0\t1\t0\r\n", [](ShakerDevice& d) { return text(d.isRunning()); }, "bad:-5"},
      {"4294967296\r\n", [](ShakerDevice& d) { return text(d.getAgitationSpeed()); }, unparsed + "4294967296\r\n"},
      {"1 - 3\r\n",
       [](ShakerDevice& d) {
         // "1 - 3" splits on spaces into "1", "-" and "3". Only the profile field is bad, so the
         // concatenation is "1", "bad:-", "3".
         auto [active, profile, step] = d.getCurrentProfileMode();
         return text(active) + text(profile) + text(step);
       },
       "1bad:-3"},
      {"250x\t37.5\t55.0\t0.0\t1\t0\r\n", [](ShakerDevice& d) { return readingsText(d.getMeasuredValues()); },
       "250 37.5 55 0 1 0"},
      {"250\t37.0\t55.0\t0.0\t1\r\n", [](ShakerDevice& d) { return readingsText(d.getSetpointValues()); },
       unparsed + "250\t37.0\t55.0\t0.0\t1\r\n"},
      {"AX B\r\n", [](ShakerDevice& d) { auto p = d.testSPICommunication('Q'); return std::string{p.first, p.second}; },
       "AB"},
      {"A\r\n", [](ShakerDevice& d) { auto p = d.testSPICommunication('Q'); return std::string{p.first, p.second}; },
       unparsed + "A\r\n"},
      {"ZQ12 ABC\r\n", [](ShakerDevice& d) { return d.getSerialNumber(); }, unparsed + "ZQ12 ABC\r\n"},
      {"V1.2\tC3.4\r\n", [](ShakerDevice& d) { auto v = d.getSoftwareVersion(); return v.first + "|" + v.second; },
       "V1.2|C3.4"},
      {"1 2 3\r\n",
       [](ShakerDevice& d) {
         auto [active, profile, step] = d.getCurrentProfileMode();
         return text(active) + text(profile) + text(step);
       },
       "123"},
      {"1 2 30.5 150 45.5 3 65 1 0\r\n",
       [](ShakerDevice& d) {
         // The nine fields are concatenated with spaces only around some of them. "1", "2", "
         // 30.5", " 150", " 45.5", " 3", "65", "1", "0" make "12 30.5 150 45.5 36510".
         auto s = d.getProfileStep(1, 2);
         return text(std::get<0>(s)) + text(std::get<1>(s)) + " " + text(std::get<2>(s)) + " " +
                text(std::get<3>(s)) + " " + text(std::get<4>(s)) + " " + text(std::get<5>(s)) +
                text(std::get<6>(s)) + text(std::get<7>(s)) + text(std::get<8>(s));
       },
       "12 30.5 150 45.5 36510"},
      {"1\t2\t3\t4\t5\t-6\t7\t8\r\n",
       [](ShakerDevice& d) { return text(std::get<5>(d.getCoolingControlParameters())); }, "-6"},
      {"5 6\r\n", [](ShakerDevice& d) { auto p = d.getRTDRawCount(); return text(p.first) + text(p.second); },
       "56"},
      {"0\t40.0\t0\t0\t0\t0\r\n", [](ShakerDevice& d) { return text(d.isRunning()); }, "0"},
      {"1\t40.0\t0\t0\t0\t0\r\n", [](ShakerDevice& d) { return text(d.isRunning()); }, "1"},
  };
  // Each case arms the simulator's next reply, then compares the call's outcome, either a value or
  // the error text.
  for (const auto& c : cases) {
    sim.next_reply(c.reply);
    EXPECT_EQ(outcome([&] { return c.call(device); }), c.result) << c.reply;
  }
}

TEST_F(ShakerDeviceTest, WrongEchoFailsWithoutReadingTheReply) {
  sim.set_fields("TA", {"7"});
  {
    ShakerDevice device = open();
    // A NUL inside the echo is no part of it.
    sim.next_echo(std::string("CS 2\0" "50\r", 8));
    EXPECT_NO_THROW(device.setSpeedSetpoint(250));
    // The wrong echo appears in the error exactly as received.
    sim.next_echo_wrong();
    EXPECT_EQ(outcome([&] { return text(device.getAgitationSpeed()); }), "error: Unexpected echo: ta\r");
    // The reply that followed the wrong echo is not taken for the next one.
    EXPECT_EQ(device.getAgitationSpeed(), 7U);
  }
  {
    ShakerDevice device = open();
    // An echo without its CR runs on into the reply.
    sim.next_echo("TA");
    EXPECT_EQ(outcome([&] { return text(device.getAgitationSpeed()); }), "error: Unexpected echo: TA7\r");
  }
  {
    // Each of the two failed exchanges waits out its time-out for an echo; the wrong one must come
    // within it on a loaded machine too.
    ShakerDevice device = open(600ms);
    // The 600 ms time-out applies to each of the two failed exchanges below.
    sim.next_echo_wrong();
    EXPECT_EQ(outcome([&] { return device.setTemperatureSetpoint(37), std::string(); }),
              "error: Unexpected echo: ct 37.0\r");
    // After a failed exchange lines that are not the echo are passed over, as a late answer may
    // come; when no echo follows by the deadline, the first of them was the wrong echo.
    sim.next_echo_wrong();
    EXPECT_EQ(outcome([&] { return text(device.getAgitationSpeed()); }), "error: Unexpected echo: ta\r");
    // The line is in doubt after the failures. The echo and reply of another command, TR 1, are
    // passed over before TA's own echo. A stray copy of TA's answer after it is the second copy
    // the doubt rule looks out for, and the call still ends with 7.
    sim.next_echo("TR 1\r7\r\n");
    sim.next_stray("TA\r7\r\n");
    EXPECT_EQ(device.getAgitationSpeed(), 7U);
  }
}

// A line just opened is in doubt: the device may still answer a command of an earlier opener.
// An answer to the same line right before or right after the device's own is refused, the
// exchange made again; the answer to another line is passed over.
TEST_F(ShakerDeviceTest, LineJustOpenedRefusesAnAnswerToAnEarlierOpener) {
  // A whole RV exchange, echo and six-field reply, as an earlier opener of the line would have
  // received it.
  const std::string earlier = "RV\r1011\t21.5\t40.0\t0.0\t0\t0\r\n";
  const struct {
    const char* what;
    std::function<void()> arm;
  } cases[] = {
      {"before the own answer", [&] { sim.next_echo(earlier + "RV\r"); }},
      {"right after the own answer", [&] { sim.next_stray(earlier); }},
      {"to another line, before", [&] { sim.next_echo("TA\r7\r\nRV\r"); }},
      {"to another line, after", [&] { sim.next_stray("TA\r7\r\n"); }},
  };
  sim.set_fields("RV", {"250", "37.0", "55.0", "0.0", "1", "0"});
  // Each case opens a new device so the line starts in doubt. The earlier answer comes either
  // before the device's own echo or right after its reply. An answer to TA is a line the RV
  // exchange must pass over.
  for (const auto& c : cases) {
    ShakerDevice device = open(300ms);
    c.arm();
    EXPECT_EQ(outcome([&] { return readingsText(device.getMeasuredValues()); }), "250 37 55 0 1 0") << c.what;
    // Nothing of it is left for the next exchange.
    EXPECT_EQ(outcome([&] { return readingsText(device.getMeasuredValues()); }), "250 37 55 0 1 0") << c.what;
  }
}

// One deadline for the whole exchange: an echo and a reply that each come just within the
// time-out still end the exchange at the time-out.
TEST_F(ShakerDeviceTest, OneDeadlineForTheWholeExchange) {
  // Times with a margin that a loaded machine keeps: the line is in doubt all along, so every
  // exchange also looks out for a second copy up to its deadline.
  ShakerDevice device = open(600ms);
  sim.set_fields("TA", {"7"});
  // With a 600 ms time-out, 100 + 200 ms ends in time and 0 + 400 ms also does. 400 + 400 ms
  // passes the single deadline even though each part is within the time-out, so it fails as a
  // closed connection. Every exchange must end before 800 ms.
  const struct {
    const char* what;
    std::chrono::milliseconds echo;
    std::chrono::milliseconds reply;
    std::string result;
  } cases[] = {
      {"in time", 100ms, 200ms, "7"},
      {"echo and reply each within the time-out", 400ms, 400ms, "closed: device disconnected or couldn't be opened"},
      {"reply late after the echo", 0ms, 400ms, "7"},
  };
  for (const auto& c : cases) {
    sim.next_slow(c.echo, c.reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { return text(device.getAgitationSpeed()); }), c.result) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms + 200ms) << c.what;
    // What came too late is not the next exchange's.
    EXPECT_EQ(device.getTipSwitchSampleTime(), 0U) << c.what;
  }
}

// The stray input is a lone byte, a bare CR-ended line and a whole line, each arriving after a
// reply. The next command and the query after it must still succeed.
TEST_F(ShakerDeviceTest, StrayBytesAfterAReplyDoNotFailTheNextCommand) {
  ShakerDevice device = open();
  sim.set_fields("TA", {"7"});
  for (const std::string stray : {"A", "A\r", "AB\r\n"}) {
    sim.next_stray(stray);
    EXPECT_EQ(device.getAgitationSpeed(), 7U);
    EXPECT_NO_THROW(device.setSpeedSetpoint(250)) << stray;
    EXPECT_EQ(device.getAgitationSpeed(), 7U) << stray;
  }
}

// A serial starting with ZQ12 and more characters gives type ZQ12 and its type name.
TEST_F(ShakerDeviceTest, SerialNumberTypeAndTypeName) {
  sim.set_fields("RN", {"ZQ12ABC123"});
  ShakerDevice device = open();
  EXPECT_EQ(device.getSerialNumber(), "ZQ12ABC123");
  EXPECT_EQ(device.getType(), "ZQ12");
  EXPECT_EQ(device.getTypename(), "Tavrino 12 Shaker");
}

// When RN gets no answer within 200 ms, getSerialNumber queries RI, TR, ?B and ?P, in that order,
// to build the substitute. The same substitute comes back on the second call, and it maps to the
// default type.
TEST_F(ShakerDeviceTest, SubstituteSerialNumberWhenSilentOnRN) {
  sim.set_silent("RN", true);
  ShakerDevice device = open(200ms);
  sim.clear_lines();
  EXPECT_EQ(device.getSerialNumber(), "SHAKERlpY3bu2Of1s");
  EXPECT_EQ(sim.lines(), (std::vector<std::string>{"RN\r", "RI\r", "TR\r", "?B\r", "?P\r"}));
  EXPECT_EQ(device.getSerialNumber(), "SHAKERlpY3bu2Of1s");
  EXPECT_EQ(device.getType(), "ZQ4x");
  EXPECT_EQ(device.getTypename(), "Tavrino 4x Shaker");
  // A time-out in the substitute's own exchanges is passed on.
  sim.set_silent("TR", true);
  // Once TR is silent too, the substitute's own time-out throws DeviceConnectionClosed instead of
  // yielding a serial.
  EXPECT_THROW(device.getSerialNumber(), DeviceConnectionClosed);
}

// With "flaky RN" the simulator answers RN only on every second call. Each unanswered call gets
// the substitute and each answered one the real serial, so nothing is cached between calls.
TEST_F(ShakerDeviceTest, FlakyRNAnswersEverySecondCall) {
  sim.set_fields("RN", {"ZQ12ABC123"});
  ShakerDevice device = open(200ms);
  ASSERT_TRUE(sim.control("flaky RN"));
  EXPECT_EQ(device.getSerialNumber(), "SHAKERlpY3bu2Of1s");
  EXPECT_EQ(device.getSerialNumber(), "ZQ12ABC123");
  EXPECT_EQ(device.getSerialNumber(), "SHAKERlpY3bu2Of1s");
}

// Each broken reply must throw a runtime_error rather than be accepted: more than 64 KiB in one
// line, a reply with no CR LF, random bytes without a line end, and random bytes ending in CR LF.
// The fixed seed makes the noise the same on every run.
TEST_F(ShakerDeviceTest, BadLinesEndInAClearException) {
  ShakerDevice device = open(1000ms);
  std::mt19937 random(48);
  std::string noise(4096, '\0');
  for (char& c : noise) {
    c = static_cast<char>(random() % 256);
    if (c == '\n' || c == '\x11' || c == '\x13') c = 'x';  // no line end, no flow control byte
  }
  const std::vector<std::string> replies = {
      std::string(64 * 1024 + 16, '7') + "\r\n",  // over-long
      "250",                                      // no CR LF within the time-out
      noise,                                      // random bytes without LF
      noise + "\r\n",                             // random bytes as a line
  };
  for (const auto& reply : replies) {
    sim.next_reply(reply);
    try {
      (void)device.getMeasuredValues();
      ADD_FAILURE() << "accepted " << reply.size() << " bytes";
    } catch (const std::runtime_error&) {
    }
  }
  // After all the failures a normal query must work again on the same device.
  sim.set_fields("TA", {"7"});
  EXPECT_EQ(device.getAgitationSpeed(), 7U);
}

// Two threads make 100 exchanges each, alternating on one device. Any exception, or any answer
// that belongs to the other thread's query, counts as wrong, so each exchange must hold the link
// whole from command to reply.
TEST_F(ShakerDeviceTest, ExchangesFromTwoThreadsStayWhole) {
  ShakerDevice device = open();
  sim.set_fields("TA", {"7"});
  sim.set_fields("?Z", {"9"});
  std::atomic<int> wrong{0};
  auto run = [&](bool first) {
    for (int i = 0; i < 100; ++i) {
      try {
        if ((first ? device.getAgitationSpeed() : device.getTipSwitchSampleTime()) != (first ? 7U : 9U)) ++wrong;
      } catch (const std::exception&) {
        ++wrong;
      }
    }
  };
  std::thread other(run, false);
  run(true);
  other.join();
  EXPECT_EQ(wrong, 0);
}

// The line is unplugged 100 ms into a read whose time-out is 2 s. The read must fail as
// DeviceConnectionClosed well before 3 s, and later commands fail the same way.
TEST_F(ShakerDeviceTest, UnplugDuringAReadIsALostDevice) {
  ShakerDevice device = open(2000ms);
  sim.set_silent("TA", true);
  std::thread unplug([&] {
    std::this_thread::sleep_for(100ms);
    sim.line().unplug();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(device.getAgitationSpeed(), DeviceConnectionClosed);
  unplug.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_THROW(device.setSpeedSetpoint(1), DeviceConnectionClosed);
}

// A reader whose thread comes to the line after its deadline (a loaded machine) cannot tell
// whether what waits there came by then: it takes nothing and fails at once. The bytes stay for
// the next read.
TEST(ShakerLine, AReaderPastItsDeadlineTakesNothing) {
  // A pseudo-terminal whose slave side is opened as the serial line; the test writes to it through
  // the peer.
  kx::testsupport::PtyPeer peer;
  SerialConnection line;
  line.open(peer.slave_path(), 9600, SerialConnection::flow_control::none, SerialConnection::stop_bits::one,
            SerialConnection::parity::none, 8, boost::posix_time::milliseconds(300));
  int received = 0;
  // Opens the slave side separately without blocking and polls FIONREAD until exactly count bytes
  // wait unread. This ensures the bytes are there before the late read starts.
  const auto until_waiting = [&](int count) {
    const int probe = ::open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    const bool there = probe >= 0 && kx::testsupport::wait_for([&] {
      return ::ioctl(probe, FIONREAD, &received) == 0 && received == count;
    });
    if (probe >= 0) ::close(probe);
    return there;
  };
  // Returns a deadline 1 ms in the past.
  const auto passed = [] { return std::chrono::steady_clock::now() - std::chrono::milliseconds(1); };
  peer.write("RV\r");
  ASSERT_TRUE(until_waiting(3));
  const auto start = std::chrono::steady_clock::now();
  // A read whose deadline has already passed throws at once, within 100 ms, even though "RV\r" is
  // waiting. A fresh read with a live deadline then gets the whole line.
  EXPECT_THROW(line.read_until("\r", passed()), DeviceConnectionClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(line.read_until("\r", std::chrono::steady_clock::now() + std::chrono::milliseconds(300)), "RV\r");
}

}  // namespace
}  // namespace kx::device::shaker
