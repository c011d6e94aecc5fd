// The whole stack, front to HID reports, against the simulator program on the fake bus.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kx/device/mixer/mixer_device.hpp"
#include "kx/device/mixer/usb_mixer_discovery.hpp"
#include "kx/oxa/framework.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/usb_testbed.hpp"
#include "mixer_rig.hpp"

namespace kx::device::mixer {
namespace {

using test::FakeBus;
using test::Simulator;
using testsupport::wait_for;

const std::string ZEROS_16 = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
const std::string SYNC_REQUEST_REPORT = "06 10 3c 00 00 00 00 00 00 04 00 00 00 00 2c 17 07 9e" + ZEROS_16;

// Host reports that start with prefix.
std::size_t count(const std::vector<std::string>& reports, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(reports.begin(), reports.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
}

TEST(MixerLink, FirstExchangeOnTheWireAndOperations) {
  FakeBus bus;
  Simulator simulator(bus, {"--serial", "9608XY1234", "--fw", "3.5.0.0"});
  CMixerDevice front(bus.port, 1, 4);
  EXPECT_EQ(front.enableSafeCommuncation(true), 0u);
  ASSERT_TRUE(wait_for([&] { return simulator.host_reports().size() >= 4; }));
  const auto reports = simulator.host_reports();
  EXPECT_EQ(reports[0], SYNC_REQUEST_REPORT);
  EXPECT_EQ(reports[1], "06 10 3c 03 00 00 00 15 01 00 87 12 82 11 86 94 f6 00" + ZEROS_16);
  EXPECT_EQ(reports[2], "06 15 00 3c 01 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(reports[3].substr(0, 30), "06 10 3c 03 00 00 00 00 01 01 ") << "the reply's acknowledgement";

  EXPECT_EQ(front.getType(), "9608");
  EXPECT_EQ(front.getTypename(), "Pallumer C");
  EXPECT_EQ(front.getSwRevision(), "3.5.0.0");
  simulator.control("set 37 u16@4 3");
  EXPECT_EQ(front.getStatus(), 4);
  simulator.control("set 310 f32@4 -0.5");
  EXPECT_EQ(front.getBlockTemperature(), -1.0);
  simulator.control("set name programme Mix at 37\xC2\xB0" "C");
  EXPECT_EQ(front.getCurrentMixingProgramName(), "Mix at 37\xC2\xB0" "C");
  simulator.control("set 367 u32@4 12");
  simulator.control("set 367 u32 at 8 5");
  EXPECT_EQ(front.getCurrentSystemError(), std::make_pair(5u, 12u));
}

TEST(MixerLink, RepeatsAPacketThatWasNotReceivedWhole) {
  FakeBus bus;
  Simulator simulator(bus);
  // Room for two lost acknowledgements (500 ms each) within the exchange.
  CMixerDevice front(bus.port, 1, 4, std::chrono::milliseconds(1500));
  EXPECT_EQ(front.getSerial(), "9608XY1234");

  // A payload that fails its CRC is sent again; so is one whose acknowledgement got lost.
  simulator.control("crc-error 1");
  EXPECT_EQ(front.getSerial(), "9608XY1234");
  simulator.control("drop-acks 2");
  // The mixer's reply then comes before the acknowledgement of the repeated request, but after
  // the request's first transmission: it is the request's own.
  EXPECT_EQ(front.getSerial(), "9608XY1234");
  ASSERT_TRUE(wait_for([&] { return count(simulator.host_reports(), "06 10 3c 03 00 00 00 15 03 00") == 3; }));
  const auto reports = simulator.host_reports();
  EXPECT_EQ(count(reports, "06 10 3c 03 00 00 00 15 02 00"), 2u) << simulator.wire();
  EXPECT_EQ(count(reports, "06 15 00 2b 00"), 6u) << "every send carries the request";
  EXPECT_EQ(front.getSerial(), "9608XY1234");
}

// A reply that comes before the acknowledgement of a request answers an earlier one of its
// command (as a late reply does): it is not taken, the request's own reply is, and so is the
// next request's.
TEST(MixerLink, AReplyBeforeTheAcknowledgementIsNotTaken) {
  struct Row {
    const char* name;
    std::string before;
    std::string now;
    std::function<std::string(CMixerDevice&)> read;
    std::string earlier;
    std::string own;
  };
  const std::vector<Row> rows{
      {"current step", "set 16 u16@4 48879", "set 16 u16@4 5",
       [](CMixerDevice& d) { return std::to_string(d.getCurrentStepId()); }, "48879", "5"},
      {"step runtime", "set 17 u32@6 0x01020304", "set 17 u32@6 77",
       [](CMixerDevice& d) {
         const auto runtime = d.getStepRuntime(3);
         return runtime ? std::to_string(runtime->count()) : std::string("not read");
       },
       "16909060", "77"},
      // One character per exchange: none may come from the exchange before.
      {"block name", "set name block ABC", "set name block XYZ", [](CMixerDevice& d) { return d.getBlockName(); },
       "ABC", "XYZ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBus bus;
    Simulator simulator(bus);
    CMixerDevice front(bus.port, 1, 4);
    simulator.control(row.before);
    EXPECT_EQ(row.read(front), row.earlier);
    simulator.control(row.now);
    // The mixer's reply to the earlier request comes again, before the acknowledgement.
    simulator.control("stale");
    EXPECT_EQ(row.read(front), row.own) << simulator.wire();
    EXPECT_EQ(row.read(front), row.own);
    EXPECT_EQ(front.getSerial(), "9608XY1234");
  }
}

// Every opening of the mixer is in doubt: the mixer may still answer a request of the connection
// before. Here the reply to a step runtime request of that connection comes behind the
// acknowledgement of the first such request of the new one, in one packet with its own reply:
// it is not taken.
TEST(MixerLink, ANewConnectionRefusesAReplyToTheConnectionBefore) {
  using namespace std::chrono_literals;
  constexpr auto timeout = 120ms;
  FakeBus bus;
  Simulator simulator(bus);
  simulator.control("set 17 u32@6 48879");
  {
    CMixerDevice before(bus.port, 1, 4, timeout);
    EXPECT_EQ(before.getSerial(), "9608XY1234");
    simulator.control("late-into 17 0");
    EXPECT_EQ(before.getStepRuntime(3), std::nullopt);
  }
  simulator.control("set 17 u32@6 77");
  CMixerDevice front(bus.port, 1, 4, timeout);
  EXPECT_EQ(front.getStepRuntime(3).value_or(0s).count(), 77) << simulator.wire();
  EXPECT_EQ(front.getStepRuntime(3).value_or(0s).count(), 77);
}

TEST(MixerLink, ASilentMixerEndsTheExchange) {
  FakeBus bus;
  Simulator simulator(bus);
  CMixerDevice front(bus.port, 1, 4);
  EXPECT_EQ(front.enableSafeCommuncation(true), 0u);
  simulator.control("silent");
  for (const std::uint32_t status : {5u, 4u}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(front.enableSafeCommuncation(true), status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(MixerLink, AnUnpluggedMixerIsAClosedConnection) {
  FakeBus bus;
  Simulator simulator(bus);
  CMixerDevice front(bus.port, 1, 4);
  EXPECT_EQ(front.getSerial(), "9608XY1234");
  simulator.control("unplug");
  EXPECT_EQ(testsupport::error_of<DeviceConnectionClosed>([&] { front.getSerial(); }),
            "device disconnected or couldn't be claimed");
}

TEST(MixerFront, NoMixerLeavesNoFrameworkAndTheNextFrontWorks) {
  FakeBus bus;
  Simulator simulator(bus);
  EXPECT_EQ(testsupport::error_of<DeviceConnectionClosed>([&] { CMixerDevice front(bus.port, 1, 9); }),
            "device disconnected or couldn't be claimed");
  EXPECT_EQ(oxa::FrameworkOperatingSystem(), nullptr);
  {
    CMixerDevice front(bus.port, 1, 4);
    EXPECT_NE(oxa::FrameworkOperatingSystem(), nullptr);
    EXPECT_EQ(front.getSerial(), "9608XY1234");
  }
  EXPECT_EQ(oxa::FrameworkOperatingSystem(), nullptr);
  CMixerDevice again(bus.port, 1, 4);
  EXPECT_EQ(again.getSerial(), "9608XY1234");
}

TEST(UsbMixerDiscovery, ListsMixersInBusOrder) {
  FakeBus bus({{1, 4}, {1, 7}, {1, 9, MIXER_VENDOR_ID, 0x1234}});
  using Place = std::tuple<unsigned char, unsigned char>;
  EXPECT_EQ(CUsbMixerDiscovery::getAvailableDevices(*bus.port), (std::vector<Place>{Place{1, 4}, Place{1, 7}}));
  FakeBus empty(std::vector<test::FakeDevice>{});
  EXPECT_TRUE(CUsbMixerDiscovery::getAvailableDevices(*empty.port).empty());
}

TEST(UsbMixerDiscovery, ListsMixersThroughLibusb) {
  if (!gateway::test::UsbTestbed::preloaded()) {
    GTEST_SKIP() << "not running under umockdev-wrapper";
  }
  gateway::test::UsbTestbed testbed;
  using Place = std::tuple<unsigned char, unsigned char>;
  EXPECT_TRUE(CUsbMixerDiscovery::getAvailableDevices().empty());
  testbed.add_device("1-1", "", 4, MIXER_VENDOR_ID, MIXER_PRODUCT_ID);
  testbed.add_device("1-2", "", 7, MIXER_VENDOR_ID, MIXER_PRODUCT_ID);
  testbed.add_device("1-3", "", 9, MIXER_VENDOR_ID, 0x1234);
  auto mixers = CUsbMixerDiscovery::getAvailableDevices();
  std::sort(mixers.begin(), mixers.end());
  EXPECT_EQ(mixers, (std::vector<Place>{Place{1, 4}, Place{1, 7}}));
}

}  // namespace
}  // namespace kx::device::mixer
