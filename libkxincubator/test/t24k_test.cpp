/*
 * Checks the T24k codec against exact frame bytes, float layouts, serial codes and alarm bits.
 * Then it drives T24KDevice and T24kConnection against T24kSimulator over loopback: reads of the
 * register map, writes of set points, error texts for malformed replies, refusal of replies that
 * have a foreign frame beside them, timeouts and dropped connections. The fixture seeds the
 * registers the device reads, and each test changes only what it checks.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kx/device/incubator/t24k_codec.hpp"
#include "kx/device/incubator/t24k_connection.hpp"
#include "kx/device/incubator/t24k_device.hpp"
#include "kx/testsupport/error_text.hpp"
#include "t24k_simulator.hpp"

namespace kx::device::incubator {
namespace {

using kx::testsupport::error_of;
using sim::hex;
using sim::T24kSimulator;
using namespace std::chrono_literals;

// Appends the checksum from t24k::crc16 low byte first, then high byte.
std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame) {
  const std::uint16_t crc = t24k::crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

TEST(T24kCodec, FramesAndChecksums) {
  // Slave 1, function 3, start 0x0018 = 24, count 2. The next line starts at 0x2F1C = 12060.
  EXPECT_EQ(hex(t24k::read_request(1, 24, 2)), "01 03 00 18 00 02 44 0c");
  EXPECT_EQ(hex(t24k::read_request(1, 12060, 2)), "01 03 2f 1c 00 02 0d 19");
  const std::uint16_t values[2] = {0x0000, 0x803F};
  // The first 11 bytes as hex with blanks take 11 × 3 − 1 = 32 characters, so the checksum is left
  // out. Each register goes high byte first: 0x803F becomes "80 3f".
  EXPECT_EQ(hex(t24k::write_request(1, 32, values, 2)).substr(0, 32), "01 10 00 20 00 02 04 00 00 80 3f");

  std::uint16_t registers[2] = {};
  // Slave 1, function 3, byte count 4, then registers 0x1234 and 0x5678 high byte first.
  const auto good = with_crc({1, 3, 4, 0x12, 0x34, 0x56, 0x78});
  auto result = t24k::decode_read_response(good.data(), good.size(), 1, 2, registers);
  EXPECT_EQ(result.status, t24k::FrameStatus::ok);
  EXPECT_EQ(registers[0], 0x1234);
  EXPECT_EQ(registers[1], 0x5678);

  const struct {
    std::vector<std::uint8_t> frame;
    t24k::FrameStatus status;
  } cases[] = {
      {{1, 3, 4, 0x12}, t24k::FrameStatus::incomplete},
      {{1}, t24k::FrameStatus::incomplete},
      {{1, 3, 4, 0x12, 0x34, 0x56, 0x78, 0, 0}, t24k::FrameStatus::bad_crc},
      {with_crc({2, 3, 4, 0, 0, 0, 0}), t24k::FrameStatus::bad_slave},
      {with_crc({1, 3, 2, 0, 0}), t24k::FrameStatus::bad_data},
      {with_crc({1, 4, 4, 0, 0, 0, 0}), t24k::FrameStatus::bad_data},
      {with_crc({1, 0x83, 2}), t24k::FrameStatus::exception},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t24k::decode_read_response(c.frame.data(), c.frame.size(), 1, 2, registers).status, c.status)
        << hex(c.frame);
  const auto echo = with_crc({1, 16, 0, 32, 0, 2});
  EXPECT_EQ(t24k::decode_write_response(echo.data(), echo.size(), 1, 32, 2).status, t24k::FrameStatus::ok);
  // The echoed start address 32 must match the one asked for; 34 is refused.
  EXPECT_EQ(t24k::decode_write_response(echo.data(), echo.size(), 1, 34, 2).status, t24k::FrameStatus::bad_data);
}

TEST(T24kCodec, DcbaFloatsAndSaturation) {
  // 1.0f is 0x3F800000 in IEEE 754. In DCBA byte order its bytes 3F 80 00 00 become 00 00 80 3F,
  // hence the registers 0x0000 and 0x803F.
  const auto one = registers::dcba_from_float(1.0f);
  EXPECT_EQ(one[0], 0x0000);
  EXPECT_EQ(one[1], 0x803F);
  EXPECT_EQ(registers::float_from_dcba(0x0000, 0x803F), 1.0f);
  for (float value : {2.5f, -37.25f, 1e-30f, 3.4e38f}) {
    const auto pair = registers::dcba_from_float(value);
    EXPECT_EQ(registers::float_from_dcba(pair[0], pair[1]), value);
  }
  // NaN gives 0, and values out of range clamp to INT_MAX or INT_MIN. In range, values truncate
  // toward zero, so -2.9 gives -2.
  EXPECT_EQ(registers::saturate_to_int(std::nanf("")), 0);
  EXPECT_EQ(registers::saturate_to_int(1e20f), 2147483647);
  EXPECT_EQ(registers::saturate_to_int(-1e20f), -2147483647 - 1);
  EXPECT_EQ(registers::saturate_to_int(-2.9f), -2);
  // 40000 comes back as 40000 − 65536 = -25536.
  EXPECT_EQ(t24k::timer_minutes(40000.0f), -25536);
}

TEST(T24kCodec, SerialCodeAndAlarmBits) {
  EXPECT_EQ(t24k::serial_from_code(65537), "T24KRG000021");
  EXPECT_EQ(t24k::serial_from_code(0), "");
  EXPECT_EQ(t24k::code_from_serial("T24KRG000021"), 65537u);
  EXPECT_EQ(t24k::code_from_registers(1.0f, 1.0f), 65537u);
  for (std::uint32_t code : {1u, 311u, 3119u, 123456789u})
    EXPECT_EQ(t24k::code_from_serial(t24k::serial_from_code(code)), code % (3120u * 100000u));
  EXPECT_EQ(error_of<std::invalid_argument>([] { t24k::code_from_serial("T24KRG00002"); }),
            "The serial number must have 12 characters");
  // The text is the one std::stoi throws for a non-digit character.
  EXPECT_EQ(error_of<std::invalid_argument>([] { t24k::code_from_serial("T24KRGx00021"); }), "stoi");

  // 0x8001 shares its lowest bit with 0x0001, yet it reads as fault rather than low.
  EXPECT_EQ(t24k::temperature_alarm(0x8001), AlarmState::fault);
  EXPECT_EQ(t24k::temperature_alarm(0x0802), AlarmState::sensor_error);
  EXPECT_EQ(t24k::temperature_alarm(0x0003), AlarmState::high);
  EXPECT_EQ(t24k::temperature_alarm(0x0001), AlarmState::low);
  EXPECT_EQ(t24k::co2_alarm(0x1020), AlarmState::sensor_error);
  EXPECT_EQ(t24k::co2_alarm(0x0024), AlarmState::low);
  EXPECT_EQ(t24k::co2_alarm(0x0020), AlarmState::fault);
  EXPECT_EQ(t24k::co2_alarm(0x0008), AlarmState::high);
  EXPECT_EQ(t24k::agitation_alarm(0x18), AlarmState::low);
  EXPECT_EQ(t24k::agitation_alarm(0x30), AlarmState::high);
  EXPECT_EQ(t24k::agitation_alarm(0x20), AlarmState::fault);
  EXPECT_EQ(t24k::agitation_alarm(0), AlarmState::none);
}

class T24kDeviceTest : public ::testing::Test {
 protected:
  T24kDeviceTest() {
    // Registers 12060 and 12070 hold 1.0 each, giving serial T24KRG000021. Registers 21374 and
    // 21330 give version "2.50 1.00", register 0 the temperature, and registers 64 and 96 its
    // range.
    device.set_float(12060, 1.0f);
    device.set_float(12070, 1.0f);
    device.set_float(21374, 2.5f);
    device.set_float(21330, 1.0f);
    device.set_float(0, 37.0f);
    device.set_float(64, 5.0f);
    device.set_float(96, 60.0f);
  }
  T24kSimulator device;
  // Declared after the simulator, so the device connects only once the listener is up.
  T24KDevice t24k{"127.0.0.1", device.port()};
};

TEST_F(T24kDeviceTest, ConnectionTestIsTheFirstFrame) {
  EXPECT_TRUE(t24k.test_connection());
  ASSERT_FALSE(device.requests().empty());
  // The connection test reads two registers at 24 and sends nothing before that.
  EXPECT_EQ(hex(device.requests().front()), "01 03 00 18 00 02 44 0c");
}

TEST_F(T24kDeviceTest, ReadsTheRegisterMap) {
  EXPECT_EQ(t24k.get_serial_number(), "T24KRG000021");
  EXPECT_EQ(hex(device.requests().front()), "01 03 2f 1c 00 02 0d 19");
  EXPECT_EQ(t24k.get_software_version(), "2.50 1.00");
  EXPECT_EQ(t24k.get_temperature_pv(), 37.0);
  EXPECT_EQ(t24k.get_temperature_range(), (ValueRange{60.0, 5.0}));
  device.set_float(12750, 40000.0f);
  EXPECT_EQ(t24k.get_agitation_timer_sp(), std::chrono::minutes(-25536));
  device.set_float(11690, 90.7f);
  EXPECT_EQ(t24k.get_door_open_time_alarm(), 90s);
  device.set_register(25, 0x8001);
  EXPECT_EQ(t24k.get_temperature_alarm_state(), AlarmState::fault);
  device.set_register(514, 1);
  EXPECT_EQ(t24k.get_agitation_controller_state(), ControllerState::active);
  // 0xFFFF at 515 does not matter: 514 alone decides active or inactive.
  device.set_register(515, 0xFFFF);
  device.set_register(514, 0);
  EXPECT_EQ(t24k.get_agitation_controller_state(), ControllerState::inactive);
  device.set_register(20444, 2);
  EXPECT_TRUE(t24k.is_door_open());
  // Zero in both serial registers reads back as an empty serial.
  device.set_float(12060, 0.0f);
  device.set_float(12070, 0.0f);
  EXPECT_EQ(t24k.get_serial_number(), "");
}

TEST_F(T24kDeviceTest, WritesSetPointsAndTheSerialNumber) {
  EXPECT_TRUE(t24k.set_temperature_sp(36.5));
  EXPECT_EQ(device.get_float(32), 36.5f);
  device.set_float(12060, 0.0f);
  device.set_float(12070, 0.0f);
  EXPECT_TRUE(t24k.set_serial_number("T24KRG000021"));
  EXPECT_EQ(device.get_float(12060), 1.0f);
  EXPECT_EQ(device.get_float(12070), 1.0f);
  const auto before = device.requests().size();
  // The serial is checked before anything is sent, so the request count stays the same.
  EXPECT_THROW(t24k.set_serial_number("T24KRG00002"), std::invalid_argument);
  EXPECT_EQ(device.requests().size(), before);
  EXPECT_FALSE(t24k.set_o2_sp(3));
}

TEST_F(T24kDeviceTest, BadRepliesGiveTheModbusTexts) {
  const struct {
    std::vector<std::uint8_t> reply;
    std::string text;
  } cases[] = {
      {{1, 3, 4, 0, 0, 0, 0, 0, 0}, "Invalid CRC"},
      {with_crc({1, 3, 2, 0, 0}), "Invalid data"},
      {with_crc({7, 3, 4, 0, 0, 0, 0}), "Response not from requested slave"},
      {with_crc({1, 0x83, 2}), "Illegal data address"},
      {with_crc({1, 0x83, 0x55}), "Invalid exception code"},
  };
  for (const auto& c : cases) {
    device.set_raw_reply(c.reply);
    // Each malformed reply becomes a DeviceConnectionClosed exception whose text names the fault.
    // An exception code libmodbus does not know gives "Invalid exception code".
    EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { t24k.get_co2_pv(); }), c.text) << hex(c.reply);
  }
  device.set_raw_reply({});
  // Once normal replies return, reads succeed again.
  EXPECT_EQ(t24k.get_temperature_pv(), 37.0);
}

// A well-formed reply of the right shape that another frame follows, before or behind it, is no
// request's reply: the request fails and the next one, on a new connection, gets its own value.
TEST(T24kConnection, AReplyWithAnotherFrameBesideItIsRefused) {
  // 9.015625 in the byte order DCBA: a value no register holds.
  const std::vector<std::uint8_t> foreign = with_crc({1, 3, 4, 0x00, 0x40, 0x10, 0x41});
  // 37.0f is 0x42140000, so in DCBA order it is 00 00 14 42: the value register 0 holds.
  const std::vector<std::uint8_t> own = with_crc({1, 3, 4, 0x00, 0x00, 0x14, 0x42});
  std::vector<std::uint8_t> own_then_foreign = own;
  own_then_foreign.insert(own_then_foreign.end(), foreign.begin(), foreign.end());
  const struct {
    const char* name;
    std::function<void(T24kSimulator&)> arm;
  } cases[] = {
      {"a foreign frame 5 ms before the own reply",
       [&](T24kSimulator& d) { d.set_foreign_first(foreign, 5ms); }},
      {"the own reply with a foreign frame right behind it",
       [&](T24kSimulator& d) { d.set_raw_reply(own_then_foreign); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T24kSimulator device;
    device.set_float(0, 37.0f);
    // A trailing window a hundred times the gap, so that the case holds on a loaded machine; a
    // reply taken waits it out.
    T24kConnection connection("127.0.0.1", device.port(), 2s, 500ms);
    c.arm(device);
    // Both arrangements fail with the same text. After the arms are cleared, the next read gets
    // 37.0.
    EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { connection.readFloat(0); }), "Invalid data");
    device.set_foreign_first({}, 0ms);
    device.set_raw_reply({});
    EXPECT_EQ(connection.readFloat(0), 37.0f);
  }
}

/// How a read of the temperature ended: its value, or the error's text.
std::string read_outcome(T24kConnection& connection) {
  try {
    // std::to_string of a float gives six decimals, "37.000000", so the expected texts are built
    // the same way.
    return std::to_string(connection.readFloat(0));
  } catch (const DeviceConnectionClosed& e) {
    return e.what();
  }
}

// The line is in doubt from its opening and after a failure: a foreign frame with the own reply
// behind it is refused. Once the opener's late reply was drained (not failing the read that found
// it) and a reply was taken, the line is in step and takes a frame at once: a foreign one too,
// since frames carry no request id. Bytes already behind a frame are refused in step as well.
TEST(T24kConnection, AForeignFrameFirstIsRefusedWhileTheLineIsInDoubt) {
  const std::vector<std::uint8_t> foreign = with_crc({1, 3, 4, 0x00, 0x40, 0x10, 0x41});
  std::vector<std::uint8_t> own_then_foreign = with_crc({1, 3, 4, 0x00, 0x00, 0x14, 0x42});
  own_then_foreign.insert(own_then_foreign.end(), foreign.begin(), foreign.end());
  const std::string own = std::to_string(37.0f);
  const std::string taken = std::to_string(9.015625f);
  enum class Step { read, late_reply_waiting, foreign_first, own_then_foreign, bad_crc };
  const struct {
    const char* name;
    std::vector<std::pair<Step, std::string>> steps;
  } cases[] = {
      {"fresh connection", {{Step::foreign_first, "Invalid data"}, {Step::read, own}}},
      {"in step", {{Step::read, own}, {Step::late_reply_waiting, own}, {Step::foreign_first, taken}}},
      // One send of the simulator: the two frames are read together.
      {"in step, a foreign frame right behind the own reply",
       {{Step::read, own}, {Step::late_reply_waiting, own}, {Step::own_then_foreign, "Invalid data"},
        {Step::read, own}}},
      {"after a failure",
       {{Step::read, own}, {Step::late_reply_waiting, own}, {Step::bad_crc, "Invalid CRC"},
        {Step::foreign_first, "Invalid data"}, {Step::read, own}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T24kSimulator device;
    device.set_float(0, 37.0f);
    // A window ten times the foreign frame's lead, and a lead that keeps the two frames apart, so
    // that the case holds on a loaded machine (in step, frames read together refuse the first).
    T24kConnection connection("127.0.0.1", device.port(), 2s, 500ms);
    for (const auto& [step, expected] : c.steps) {
      // Each step starts from normal replies, then arms only what that step needs.
      device.set_foreign_first({}, 0ms);
      device.set_raw_reply({});
      if (step == Step::late_reply_waiting) {
        // The unsolicited frame reaches the connection before its next read. That read still
        // returns the own value and does not fail.
        ASSERT_TRUE(device.send_unasked(foreign));
      }
      // A 50 ms lead keeps the foreign frame and the reply apart within the 500 ms window.
      if (step == Step::foreign_first) device.set_foreign_first(foreign, 50ms);
      if (step == Step::own_then_foreign) device.set_raw_reply(own_then_foreign);
      // The trailing zero bytes are not this frame's checksum.
      if (step == Step::bad_crc) device.set_raw_reply({1, 3, 4, 0, 0, 0, 0, 0, 0});
      EXPECT_EQ(read_outcome(connection), expected);
    }
  }
}

TEST_F(T24kDeviceTest, SilentAndLostDevices) {
  device.set_muted(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { t24k.test_connection(); }), "Connection timed out");
  // The timeout must take about the full 2 s, not return early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  device.set_muted(false);
  // The late reply of the silent request is discarded, not taken for the next one.
  EXPECT_EQ(t24k.get_temperature_pv(), 37.0);
  device.unplug();
  // Type and type name still answer after the unplug; only the connection test meets the reset.
  EXPECT_EQ(t24k.get_type(), "T24K");
  EXPECT_EQ(t24k.get_typename(), "Tessmoor T24k");
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { t24k.test_connection(); }),
            "Connection reset by peer");
}

TEST(T24kDevice, RefusedConnection) {
  unsigned short port;
  { port = T24kSimulator().port(); }
  // The failure comes from the device's constructor, with this text.
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { T24KDevice("127.0.0.1", port); }),
            "device disconnected or couldn't be opened");
}

}  // namespace
}  // namespace kx::device::incubator
