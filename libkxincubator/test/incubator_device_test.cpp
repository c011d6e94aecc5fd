/*
 * Tests IncubatorDevice, which picks an H417, T24k or Orlenta implementation from the connection
 * words through connection_form and forwards each call to it. Network tests bind simulators to the
 * fixed ports those forms use, on a loopback address drawn by on_fixed_port, and skip without root
 * where the port needs it. The Orlenta test links a simulated serial line as a /dev/ttyUSB path.
 * Forwarding is checked by comparing the front with a device built directly on the same simulator.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "h417_simulator.hpp"
#include "kx/device/incubator/incubator_device.hpp"
#include "kx/device/incubator/h417_device.hpp"
#include "kx/device/incubator/t24k_device.hpp"
#include "kx/testsupport/error_text.hpp"
#include "orlenta_simulator.hpp"
#include "t24k_simulator.hpp"

namespace kx::device::incubator {
namespace {

using kx::testsupport::error_of;
using namespace std::chrono_literals;

// Message of the IncubatorException thrown for any connection that connection_form rejects.
const std::string form_text = "The connection must be either '/dev/ttyUSBx' or 'ip-address port'";

TEST(IncubatorDevice, SelectsTheImplementationByForm) {
  const struct {
    std::vector<std::string> connection;
    ConnectionForm form;
  } cases[] = {
      {{"/dev/ttyUSB0"}, ConnectionForm::none},
      {{"/dev/ttyUSB0", "A"}, ConnectionForm::orlenta},
      {{"/dev/ttyUSB0", "usb-1.2", "12345678"}, ConnectionForm::orlenta},
      {{"/dev/ttyUSB10", "A"}, ConnectionForm::none},
      {{"/dev/ttyACM0", "A"}, ConnectionForm::none},
      {{"192.168.1.20", "8080"}, ConnectionForm::h417},
      {{"192.168.1.20", "1001"}, ConnectionForm::t24k},
      {{"192.168.1.20", "80"}, ConnectionForm::none},
      {{"incubator.local", "8080"}, ConnectionForm::none},
      {{"1.2.3.4", "8080", "x"}, ConnectionForm::none},
      {{"::1", "8080"}, ConnectionForm::none},
      {{"a/b", "8080"}, ConnectionForm::none},
      {{"1.2.3.4 8080"}, ConnectionForm::none},
      {{"1234", "1001"}, ConnectionForm::none},
      {{}, ConnectionForm::none},
      {{"/dev/ttyUSB0", std::string(5000, 'x')}, ConnectionForm::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_form(c.connection), c.form) << ::testing::PrintToString(c.connection);
    // Each none case must also fail the constructor with form_text.
    if (c.form == ConnectionForm::none) {
      EXPECT_EQ(error_of<IncubatorException>([&] { IncubatorDevice(c.connection, 100ms); }), form_text);
    }
  }
}

// A loopback address 127.0.0.x with the fixed port free, so tests in parallel do not meet.
template <typename Simulator>
std::unique_ptr<Simulator> on_fixed_port(unsigned short port, std::string& address) {
  // Seeded from process id and port, so parallel test processes draw different addresses.
  std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(port));
  for (int attempt = 0; attempt < 50; ++attempt) {
    address = "127.0.0." + std::to_string(2 + random() % 250);
    try {
      return std::make_unique<Simulator>(address, port);
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

TEST(IncubatorDevice, NetworkFormsThatFindNoDevice) {
  std::string address;
  {
    // Only the address matters: the probe is destroyed at the end of this block, so nothing of it
    // stays listening.
    auto probe = on_fixed_port<sim::T24kSimulator>(0, address);
  }
  // The same address has nothing on 8080 or 1001. The H417 form reports its own message, and the
  // T24k form reports the connection's.
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { IncubatorDevice({address, "8080"}, 100ms); }),
            "Could not connect to H417 device");
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { IncubatorDevice({address, "1001"}, 100ms); }),
            "device disconnected or couldn't be opened");
}

TEST(IncubatorDevice, H417ThatAnswersWrongly) {
  if (geteuid() != 0) GTEST_SKIP() << "port 8080 on a loopback alias needs root";
  std::string address;
  auto device = on_fixed_port<sim::H417Simulator>(8080, address);
  ASSERT_TRUE(device);
  // First a reply that is not JSON-RPC, then a serial result without its members; both end the
  // connection attempt.
  device->set_raw_body("<html/>");
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { IncubatorDevice({address, "8080"}, 100ms); }),
            "Could not connect to H417 device");
  device->set_raw_body("");
  device->set_result("GetDevSerial", "{}");
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { IncubatorDevice({address, "8080"}, 100ms); }),
            "Could not connect to H417 device");
}

// Each call goes to both devices on the same simulator; events and qualification states are
// compared by count.
void expect_same(IIncubator& front, IIncubator& direct) {
  EXPECT_EQ(front.get_type(), direct.get_type());
  EXPECT_EQ(front.get_typename(), direct.get_typename());
  EXPECT_EQ(front.get_serial_number(), direct.get_serial_number());
  EXPECT_EQ(front.get_software_platform(), direct.get_software_platform());
  EXPECT_EQ(front.get_temperature_pv(), direct.get_temperature_pv());
  EXPECT_EQ(front.get_temperature_range(), direct.get_temperature_range());
  EXPECT_EQ(front.get_co2_alarm_state(), direct.get_co2_alarm_state());
  EXPECT_EQ(front.get_co2_sensor_state(), direct.get_co2_sensor_state());
  EXPECT_EQ(front.get_device_state(), direct.get_device_state());
  EXPECT_EQ(front.get_nickname(), direct.get_nickname());
  EXPECT_EQ(front.get_events().size(), direct.get_events().size());
  EXPECT_EQ(front.get_qualification_states().size(), direct.get_qualification_states().size());
  EXPECT_EQ(front.get_agitation_timer_pv(), direct.get_agitation_timer_pv());
  EXPECT_EQ(front.feature_agitation_installed(), direct.feature_agitation_installed());
  EXPECT_EQ(front.set_o2_sp(5), direct.set_o2_sp(5));
}

TEST(IncubatorDevice, ForwardsToTheH417) {
  if (geteuid() != 0) GTEST_SKIP() << "port 8080 on a loopback alias needs root";
  std::string address;
  auto device = on_fixed_port<sim::H417Simulator>(8080, address);
  ASSERT_TRUE(device);
  IncubatorDevice front({address, "8080"}, 100ms);
  H417Device direct(address, "8080");
  EXPECT_EQ(front.get_type(), "3164");
  expect_same(front, direct);
  EXPECT_TRUE(front.get_date().has_value());
}

TEST(IncubatorDevice, ForwardsToTheT24k) {
  if (geteuid() != 0) GTEST_SKIP() << "port 1001 needs root";
  std::string address;
  auto device = on_fixed_port<sim::T24kSimulator>(1001, address);
  ASSERT_TRUE(device);
  // Sets the serial_high and serial_low registers that get_serial_number reads.
  device->set_float(12060, 1.0f);
  device->set_float(12070, 1.0f);
  IncubatorDevice front({address, "1001"}, 100ms);
  T24KDevice direct(address, 1001);
  EXPECT_EQ(front.get_serial_number(), "T24KRG000021");
  expect_same(front, direct);
  EXPECT_EQ(front.get_date(), std::nullopt);
  // A muted simulator makes the connection time out.
  device->set_muted(true);
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { IncubatorDevice({address, "1001"}, 100ms); }),
            "Connection timed out");
}

TEST(IncubatorDevice, ForwardsToTheOrlenta) {
  sim::OrlentaSimulator device;
  const std::string path = device.line().claim_tty_usb();
  if (path.empty()) GTEST_SKIP() << "cannot make a /dev/ttyUSB link here";
  IncubatorDevice front({path, "usb-1", "12345678"}, 100ms);
  // Building the front already sent at least one S request.
  EXPECT_GE(device.count("S"), 1);
  EXPECT_EQ(front.get_temperature_pv(), 37.0);
  EXPECT_EQ(front.get_type(), "1234");
  EXPECT_EQ(front.get_nickname(), std::nullopt);
  EXPECT_TRUE(front.get_events().empty());
  EXPECT_EQ(front.get_door_open_time_alarm(), 30s);
  // An S answer of four fields makes the Orlenta connection fail.
  device.set_letter("S", {"a", "b", "c", "d"});
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { IncubatorDevice({path, "usb-1"}, 100ms); }),
            "Could not connect to Orlenta device");
}

TEST(IncubatorDevice, MissingSerialPort) {
  // A ttyUSB path with no device behind it fails as an unreachable Orlenta.
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { IncubatorDevice({"/dev/ttyUSBq", "x"}, 100ms); }),
            "Could not connect to Orlenta device");
}

}  // namespace
}  // namespace kx::device::incubator
