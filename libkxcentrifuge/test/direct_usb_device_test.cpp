/*
 * Drives DirectUSBCentrifugeDevice against sim::UsbSimulator. Each test writes raw values into the
 * simulator's object pool, addressed by index and offset, then checks what the device's getters
 * make of them. Commands are checked through the writes and requests the simulator recorded. The
 * last test checks that CentrifugeDevice picks the direct-USB or legacy line from the port name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "kx/device/centrifuge/centrifuge_device.hpp"
#include "kx/device/centrifuge/direct_usb_device.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "legacy_simulator.hpp"
#include "usb_simulator.hpp"

namespace kx::device::centrifuge {
namespace {

using Writes = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
// (index, offset) of the simulator's object pool.
const std::pair<std::uint16_t, std::uint16_t> kSwitch{10, 3}, kInputRpm{7, 0}, kInputRcf{7, 2}, kOpenLid{10, 2};

// Members are built in declaration order, so the simulator exists and has its port before the
// device connects to it.
class DirectUSBDeviceTest : public ::testing::Test {
 protected:
  // Index 3, offset 0 is the byte IdentityAndValues treats as running in getMachineState.
  void running(bool on) { device.set_number(3, 0, on, 1); }
  // The cases below expect 0xFE and 0x00 to read as rcf mode and 0x01 as rpm mode.
  void bits(std::uint8_t value) { device.set_number(4, 0, value, 1); }

  sim::UsbSimulator device;
  DirectUSBCentrifugeDevice centrifuge{device.port()};
};

TEST_F(DirectUSBDeviceTest, RunTimes) {
  running(true);
  struct Case {
    std::uint32_t target, actual;
    std::int64_t expected;
  };
  // Runtime is the target minus the actual time, so 600 - 650 gives -50. A target of 0 yields the
  // actual time itself, 450.
  for (const auto& c : std::vector<Case>{{600, 450, 150}, {600, 650, -50}, {0, 450, 450}}) {
    device.set_number(6, 4, c.target, 4);
    device.set_number(5, 4, c.actual, 4);
    EXPECT_EQ(centrifuge.getRuntime().count(), c.expected);
  }
  // The loop left the target at 0, which reads as no time limit.
  EXPECT_EQ(centrifuge.getRuntimeTarget(), kNoTimeLimit);
  device.set_number(6, 4, 600, 4);
  EXPECT_EQ(centrifuge.getRuntimeTarget(), std::chrono::seconds(600));
  running(false);
  device.clear_requests();
  EXPECT_EQ(centrifuge.getRuntime(), std::chrono::seconds(0));
  // When the machine is not running, the runtime is 0 after a single request, with no time fields
  // read.
  EXPECT_EQ(device.requests().size(), 1u);
  device.set_number(1, 36, 5, 4);
  // Operation hours are stored as hours: 5 gives 5 * 3600 = 18000 s.
  EXPECT_EQ(centrifuge.getTotalOperationTime(), std::chrono::seconds(18000));
}

TEST_F(DirectUSBDeviceTest, IdentityAndValues) {
  // The name ends at its terminating zero and gets the prefix "Centrifuge ".
  device.set(1, 8, {'9', '2', '8', '2', ' ', 'U', 0});
  EXPECT_EQ(centrifuge.getTypename(), "Centrifuge 9282 U");
  device.set(1, 0, {'0', '0', '9', '2', '9', '9', 0, 0});
  EXPECT_EQ(centrifuge.getType(), "009299");
  // The hardware revision is a single byte printed in decimal, so 120 gives "120".
  for (const auto& [raw, text] : std::vector<std::pair<int, std::string>>{{7, "7"}, {120, "120"}, {0, "0"}}) {
    device.set_number(2, 6, static_cast<std::uint64_t>(raw), 1);
    EXPECT_EQ(centrifuge.getHwRevision(), text);
  }
  bits(0xFE);
  EXPECT_EQ(centrifuge.getSpeedMode(), kModeRcf);
  bits(0x01);
  EXPECT_EQ(centrifuge.getSpeedMode(), kModeRpm);
  // The first speed field is signed 16-bit: -5 is stored as 65531 and read back as -5.
  device.set_number(5, 0, static_cast<std::uint16_t>(-5), 2);
  device.set_number(5, 2, 30000, 2);
  EXPECT_EQ(centrifuge.getSpeed(), (SpeedPair{-5, 30000}));
  // Offset 0 alone decides running against finished; with both offsets 0 the state is idle.
  device.set_number(3, 0, 1, 1);
  device.set_number(3, 1, 1, 1);
  EXPECT_EQ(centrifuge.getMachineState(), kStateRunning);
  device.set_number(3, 0, 0, 1);
  EXPECT_EQ(centrifuge.getMachineState(), kStateFinished);
  device.set_number(3, 1, 0, 1);
  EXPECT_EQ(centrifuge.getMachineState(), kStateIdle);
  // The cycles array holds two little-endian 32-bit elements, 9 and 1; the total is taken from the
  // first.
  device.set(1, 40, {9, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(centrifuge.getTotalOperationCycles(), 9u);
  device.set_number(8, 0, 100, 2);
  device.set_number(8, 2, 14000, 2);
  EXPECT_EQ(centrifuge.getRPMRange(), (RangeU16{100, 14000}));
}

TEST_F(DirectUSBDeviceTest, SpeedSetPointsAndModeSwitch) {
  // In rcf mode, setRpm switches the mode, writes the rpm input, and switches back. setRcf in the
  // same mode writes only its input.
  bits(0x00);  // rcf mode
  device.clear_requests();
  EXPECT_TRUE(centrifuge.setRpm(3000));
  EXPECT_EQ(device.writes(), (Writes{kSwitch, kInputRpm, kSwitch}));
  device.clear_requests();
  EXPECT_TRUE(centrifuge.setRcf(800));
  EXPECT_EQ(device.writes(), (Writes{kInputRcf}));
  bits(0x01);  // rpm mode
  device.clear_requests();
  EXPECT_TRUE(centrifuge.setRpm(3000));
  EXPECT_EQ(device.writes(), (Writes{kInputRpm}));
  // -32768 is accepted, while 40000 and -40000 below are refused.
  EXPECT_TRUE(centrifuge.setRcf(-32768));
  // Out of range: refused before anything is written, in either mode.
  for (const std::uint8_t mode : {0x00, 0x01}) {
    bits(mode);
    device.clear_requests();
    EXPECT_FALSE(centrifuge.setRpm(40000));
    EXPECT_FALSE(centrifuge.setRcf(-40000));
    // Refusal happens before any request at all, not only before a write.
    EXPECT_TRUE(device.requests().empty());
  }
  EXPECT_TRUE(centrifuge.setRuntime(std::chrono::seconds(600)));
}

TEST_F(DirectUSBDeviceTest, LidAndRuns) {
  running(true);
  device.clear_requests();
  // A running machine refuses to open the lid without writing anything.
  EXPECT_EQ(centrifuge.openLid(), kLidRefused);
  EXPECT_TRUE(device.writes().empty());
  // With both lid bytes of index 9 set, openLid reports a failure and the status is unknown. With
  // offset 0 cleared and offset 1 still set, the lid counts as already open.
  device.set_number(9, 0, 1, 1);
  device.set_number(9, 1, 1, 1);
  EXPECT_EQ(centrifuge.openLid(), kLidFailed);
  EXPECT_EQ(centrifuge.getLidStatus(), kLidUnknown);
  device.set_number(9, 0, 0, 1);
  EXPECT_EQ(centrifuge.openLid(), kLidAlready);
  EXPECT_EQ(centrifuge.getLidStatus(), kLidOpen);
  device.set_number(9, 1, 0, 1);
  running(false);
  device.clear_requests();
  // Only when not running and with the lid bytes cleared does openLid write the single open-lid
  // object.
  EXPECT_EQ(centrifuge.openLid(), kLidDone);
  EXPECT_EQ(device.writes(), (Writes{kOpenLid}));
  EXPECT_EQ(centrifuge.closeLid(), kLidRefused);

  EXPECT_FALSE(centrifuge.stopExecution());
  EXPECT_TRUE(centrifuge.startExecution());
  running(true);
  EXPECT_FALSE(centrifuge.startExecution());
  EXPECT_TRUE(centrifuge.stopExecution());
  // Index 3, offset 2 set blocks a start even though the machine is not running.
  device.set_number(3, 2, 1, 1);
  running(false);
  EXPECT_FALSE(centrifuge.startExecution());
}

TEST_F(DirectUSBDeviceTest, FixedAnswersNeedNoDevice) {
  // The unplugged peer shows which answers are fixed: none of them needs a request.
  // isMachineRunning does need one and throws.
  device.peer().unplug();
  EXPECT_EQ(centrifuge.getDeviceClass(), "micro");
  EXPECT_FALSE(centrifuge.setSerial("ABCDEFGHIJKL"));
  EXPECT_FALSE(centrifuge.featureTemperatureEnabled());
  EXPECT_DOUBLE_EQ(centrifuge.getTemp(), -274.0);
  EXPECT_DOUBLE_EQ(centrifuge.getTempTarget(), -274.0);
  EXPECT_FALSE(centrifuge.setTemp(20.0));
  EXPECT_EQ(centrifuge.closeLid(), kLidRefused);
  EXPECT_TRUE(centrifuge.getLastErrors().empty());
  EXPECT_EQ(centrifuge.getTemperatureRange(), (RangeS16{-274, -274}));
  EXPECT_FALSE(centrifuge.isFastCoolActive());
  EXPECT_FALSE(centrifuge.getOpenLedState());
  EXPECT_THROW(centrifuge.isMachineRunning(), DeviceConnectionClosed);
}

TEST(CentrifugeDeviceTest, PortNameChoosesTheProtocol) {
  // The port is direct USB when it contains "ttyACM" anywhere, case-sensitively. "/dev/TTYACM0"
  // and "/dev/ttyAC" are therefore legacy.
  for (const auto& [port, direct] : std::vector<std::pair<std::string, bool>>{
           {"/dev/ttyACM0", true}, {"/dev/serial/by-id/usb-x-ttyACM-link", true}, {"ttyACM", true},
           {"/dev/TTYACM0", false}, {"/dev/ttyUSB0", false}, {"", false}, {"/dev/ttyAC", false}})
    EXPECT_EQ(CentrifugeDevice::is_direct_usb_port(port), direct) << port;

  for (const std::string name : {"ttyACM0", "usb-x-ttyACM-link"}) {
    // The simulator is named after the port, so the port name itself contains ttyACM.
    sim::UsbSimulator device(sim::kObjectPool, name);
    CentrifugeDevice front(device.port());
    EXPECT_EQ(front.getDeviceClass(), "micro");
    EXPECT_EQ(front.getTemperatureRange(), (RangeS16{-274, -274}));  // the direct-USB answer
    device.set_number(6, 4, 0, 4);
    EXPECT_EQ(front.getRuntimeTarget(), kNoTimeLimit);
  }

  ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1);
  {
    // The link named TTYACM0 fails the case-sensitive test, so this simulator is reached over the
    // legacy protocol.
    sim::LegacySimulator device("009528");
    testsupport::TempDir dir;
    ASSERT_TRUE(device.peer().claim_link(dir.file("TTYACM0")));
    CentrifugeDevice front(dir.file("TTYACM0"));
    EXPECT_EQ(front.getDeviceClass(), "multi-purpose");
    EXPECT_EQ(front.getTypename(), "Centrifuge 9547 R");
    EXPECT_FALSE(front.setRpm(-1));
  }
  {
    sim::LegacySimulator device("009272");
    // A silent legacy device makes construction throw rather than leave an unconnected front.
    device.lock(), device.state().silent = true;
    try {
      CentrifugeDevice front(device.port());
      ADD_FAILURE() << "constructed";
    } catch (const DeviceConnectionClosed& e) {
      EXPECT_STREQ(e.what(), "Could not connect to device");
    }
  }
  ::unsetenv("KX_FAKEMODEM_ADDRESS");
  try {
    // An empty path fails at opening with its own message, unlike the silent device.
    CentrifugeDevice front("");
    ADD_FAILURE() << "constructed";
  } catch (const DeviceConnectionClosed& e) {
    EXPECT_STREQ(e.what(), "device disconnected or couldn't be opened");
  }
  // An overlong path throws the same exception type, whichever protocol its name chooses.
  EXPECT_THROW(CentrifugeDevice front(std::string(100000, 'x') + "ttyACM"), DeviceConnectionClosed);
  EXPECT_THROW(CentrifugeDevice front(std::string(100000, 'x')), DeviceConnectionClosed);
}

}  // namespace
}  // namespace kx::device::centrifuge
