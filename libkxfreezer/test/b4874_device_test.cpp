/*
 * Checks a B4874 Device end to end against a B4874Simulator that answers on its own serial path.
 * Each test builds a Rig, changes the simulator's replies with set_reply or set_muted, and
 * compares the device's results, error texts and the requests the simulator logged.
 */
#include <gtest/gtest.h>

#include "b4874_simulator.hpp"
#include "kx/device/freezer/b4874_device.hpp"
#include "kx/testsupport/error_text.hpp"

namespace kx::device::freezer::B4874 {
namespace {

using kx::testsupport::error_of;
using sim::B4874Simulator;

// Every reply comes at once: a time-out that a loaded machine keeps costs only the muted case.
const boost::posix_time::milliseconds timeout(1000);

struct Rig {
  explicit Rig(PROTOCOL_TYPE type = PROTOCOL_TYPE::B4874_PLAIN)
      : simulator(type), device(simulator.path(), type, timeout, 0) {}
  // Declared before device, so the simulator exists and serves its path when the Device opens it.
  B4874Simulator simulator;
  Device device;
};

TEST(B4874Device, IdentityAndTemperatureControl) {
  Rig rig;
  EXPECT_EQ(rig.device.get_protocol_type(), PROTOCOL_TYPE::B4874_PLAIN);
  EXPECT_EQ(rig.device.get_serial_number(), "100100010100");
  EXPECT_EQ(rig.device.get_type(), "H09");
  EXPECT_EQ(rig.device.get_typename(), "H09");
  EXPECT_EQ(rig.device.get_sw_version(), "2.13");
  EXPECT_EQ(rig.device.getID(), "B4874SIM");
  EXPECT_FALSE(rig.device.any_component_error());
  EXPECT_EQ(rig.device.get_ambient_temperature(), nullptr);
  EXPECT_EQ(rig.device.get_event_buffer(), nullptr);

  auto control = rig.device.get_main_temperature_control();
  EXPECT_EQ(control->get_process_value(), -80.0f);
  EXPECT_EQ(control->get_set_point(), -80.0f);
  EXPECT_EQ(control->get_high_alarm_limit(), -70.0f);
  EXPECT_EQ(control->get_low_alarm_limit(), -90.0f);
  // The warning limits are the alarm limits, each read again.
  EXPECT_EQ(control->get_low_warn_limit(), -90.0f);
  EXPECT_EQ(control->get_high_warn_limit(), -70.0f);
  // The simulator counted two requests each of commands C and A, so the warn-limit getters did
  // reach the line.
  EXPECT_EQ(rig.simulator.count('C'), 2);
  EXPECT_EQ(rig.simulator.count('A'), 2);
  // The four getters below send no request, so the log keeps its size.
  const auto before = rig.simulator.requests().size();
  EXPECT_EQ(control->get_alarm_state(), 0);
  EXPECT_EQ(control->get_state(), 1);
  EXPECT_EQ(control->get_alarm_delay(), std::chrono::seconds(0));
  EXPECT_EQ(control->get_remote_alarm_delay(), std::chrono::seconds(0));
  EXPECT_EQ(rig.simulator.requests().size(), before);
  EXPECT_EQ(rig.device.get_probe_2()->get_process_value(), -79.0f);
  EXPECT_EQ(rig.device.get_probe_3()->get_process_value(), -78.0f);
}

TEST(B4874Device, ReplyTextsOfTemperaturesFaultsAndStatus) {
  Rig rig;
  auto control = rig.device.get_main_temperature_control();
  const struct {
    std::string reply;
    float value;
    std::string error;
  } temperatures[] = {{"-18", -18.0f, ""}, {"12abc", 12.0f, ""}, {"abc", 0, "Unknown reply: abc"}};
  // A reply that starts with digits is read up to them, so "12abc" gives 12; "abc" is refused with
  // the reply quoted.
  for (const auto& c : temperatures) {
    rig.simulator.set_reply('T', c.reply);
    if (c.error.empty()) {
      EXPECT_EQ(control->get_process_value(), c.value) << c.reply;
    } else {
      EXPECT_EQ(error_of<DeviceConnectionError>([&] { control->get_process_value(); }), c.error);
    }
  }

  auto faults = rig.device.get_fault_state();
  // A fault reply of 268 maps to 12, just as 12 does; 13 is refused with a logic_error, not a
  // connection error.
  for (const auto& [reply, code] : {std::pair<std::string, int>{"12", 12}, {"268", 12}, {"0", 0}}) {
    rig.simulator.set_reply('F', reply);
    EXPECT_EQ(faults->get_fault(), code) << reply;
  }
  rig.simulator.set_reply('F', "13");
  EXPECT_EQ(error_of<std::logic_error>([&] { faults->get_fault(); }), "Unknown fault code: 13");

  rig.simulator.set_reply('!', "1,B,127");
  const Status status = rig.device.get_status();
  EXPECT_EQ(status.number, 127);
  EXPECT_TRUE(status.second_is_b);
  EXPECT_TRUE(status.first_is_one);
  // A status text beyond the decoders' bound is refused by the status decoder, not the framing.
  for (const std::string& reply : {std::string("1,B,128"), std::string("1,B,007"), "1,A,5" + std::string(300, ' ')}) {
    // 127 is the largest accepted number and a leading zero is refused; test_connection also
    // returns false while such a status reply stands.
    rig.simulator.set_reply('!', reply);
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { rig.device.get_status(); }), "Wrong format: " + reply);
    EXPECT_FALSE(rig.device.test_connection());
  }
}

TEST(B4874Device, WritesAndTheSlaveAddressOfComponents) {
  // Writes are checked under the checksum variant of the protocol.
  Rig rig(PROTOCOL_TYPE::B4874_CRC);
  auto control = rig.device.get_main_temperature_control();
  // A reference dynamic_cast throws std::bad_cast if the control has another type, which fails the
  // test.
  auto& temperature = dynamic_cast<Device::Temperature&>(*control);
  EXPECT_TRUE(temperature.set_temperature_setpoint(-85));
  EXPECT_TRUE(temperature.set_high_alarm_limit(-60));
  EXPECT_TRUE(temperature.set_low_alarm_limit(-95));
  EXPECT_EQ(control->get_set_point(), -85.0f);
  EXPECT_EQ(control->get_high_alarm_limit(), -60.0f);
  EXPECT_EQ(control->get_low_alarm_limit(), -95.0f);
  EXPECT_TRUE(rig.device.set_control_mode(Control_mode::on));
  EXPECT_TRUE(rig.device.set_serial_number("M917AG000000", DEVICE_TYPES::M917));
  // After the write, the simulator's '*' reply is the six-character code, and get_type reports
  // M917 from then on.
  EXPECT_EQ(rig.simulator.reply('*'), "AEy0QQ");
  EXPECT_EQ(rig.device.get_type(), "M917");

  EXPECT_TRUE(rig.device.set_slave_address(5));
  const auto telegrams = rig.simulator.requests();
  // The address change is sent to address 0 (byte 0x80) with command '@' and the text "5".
  EXPECT_EQ(telegrams.back().substr(0, 4), "\x80@5\r");
  (void)rig.device.get_sw_version();
  (void)control->get_process_value();
  const auto after = rig.simulator.requests();
  ASSERT_EQ(after.size(), telegrams.size() + 2);
  // A device-level request made after the change uses address 5, byte 0x85.
  EXPECT_EQ(static_cast<unsigned char>(after[after.size() - 2][0]), 0x85);
  // Made before the change, the component keeps the old address.
  EXPECT_EQ(static_cast<unsigned char>(after.back()[0]), 0x80);
}

TEST(B4874Device, TestConnectionTellsASilentDeviceFromALostOne) {
  Rig rig;
  EXPECT_TRUE(rig.device.test_connection());
  rig.simulator.set_muted(true);
  // A muted simulator makes test_connection return false; an unplugged line makes it throw
  // DeviceConnectionClosed.
  EXPECT_FALSE(rig.device.test_connection());
  rig.simulator.line().unplug();
  EXPECT_NE(error_of<DeviceConnectionClosed>([&] { rig.device.test_connection(); }), "<no exception>");
}

}  // namespace
}  // namespace kx::device::freezer::B4874
