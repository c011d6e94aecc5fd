// The program on the real libusb, with mixers on a udev testbed; a power cycle with its periods
// runs the service in this process on that bus and a simulated clock.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "kx/kxdishid/discovery_service.hpp"
#include "program_rig.hpp"
#include "kx/testsupport/usb_testbed.hpp"

namespace kx::gateway {
namespace {

using nlohmann::json;
using test::ProgramRig;
using Level = test::ServiceInProcess::Level;

json list_of(const std::vector<std::pair<std::string, std::string>>& mixers) {
  json list = json::array();
  for (const auto& [bus, address] : mixers) {
    list.push_back({{"resource", {bus, address}}});
  }
  return list;
}

TEST(MixerProgramTest, PublishesAttachedMixersAndRefusesBadNotices) {
  if (!test::UsbTestbed::preloaded()) {
    GTEST_SKIP() << "not running under umockdev-wrapper";
  }
  test::UsbTestbed testbed;
  const std::string hub = testbed.add_device("1-1", "", 2, 0x05e3, 0x0608, true);
  std::string mixer = testbed.add_device("1-1.2", hub, 3, MIXER_VENDOR_ID, MIXER_PRODUCT_ID);
  testbed.add_device("1-1.3", hub, 5, 0x0403, 0x6001);
  ProgramRig rig;
  rig.start(KX_DISHID);
  ASSERT_TRUE(rig.wait_for_log(test::INFO, "starting mixer discovery"));
  ASSERT_TRUE(rig.wait_for_list(list_of({{"1", "3"}}))) << rig.program->output();
  EXPECT_TRUE(rig.wait_for_log(test::INFO, "new HID resource detected"));
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return !rig.statuses().empty(); }));
  EXPECT_EQ(rig.statuses(), std::vector<std::string>{"device_connected"});

  // Malformed notices, and notices naming a present device that is no mixer, change nothing.
  rig.notice(R"({"resource":["x","4"]})");
  rig.notice(R"({"foo":1})");
  rig.notice(R"({"resource":["1","2"]})");
  rig.notice(R"({"resource":["1","5"]})");
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return rig.log(test::WARNING).size() >= 4; }));
  const auto warnings = rig.log(test::WARNING);
  EXPECT_EQ(warnings[0], "could not process suspend signal: stoi");
  EXPECT_EQ(warnings[1], "could not process suspend signal: [json.exception.out_of_range.403] key 'resource' not found");
  EXPECT_EQ(warnings[2], "could not process suspend signal: no mixer at bus 1 address 2");
  EXPECT_EQ(warnings[3], "could not process suspend signal: no mixer at bus 1 address 5");

  // Removed, and back under a new address.
  testbed.remove(mixer);
  ASSERT_TRUE(rig.wait_for_list(json::array())) << rig.program->output();
  EXPECT_TRUE(rig.wait_for_log(test::INFO, "HID resource removed"));
  mixer = testbed.add_device("1-1.2", hub, 4, MIXER_VENDOR_ID, MIXER_PRODUCT_ID);
  ASSERT_TRUE(rig.wait_for_list(list_of({{"1", "4"}}))) << rig.program->output();
  EXPECT_EQ(rig.lists(), (std::vector<json>{list_of({{"1", "3"}}), json::array(), list_of({{"1", "4"}})}));
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"device_connected", "device_disconnected", "device_connected"}));
  EXPECT_EQ(rig.log(test::WARNING).size(), 4u);
  EXPECT_EQ(rig.program->stop(SIGTERM), 128 + SIGTERM);
}

// A mixer directly on a root port has no hub to switch: it is left out of the list for a little
// over 30 s and comes back under its old address.
TEST(MixerProgramTest, MixerOnRootPortIsNeverSwitched) {
  if (!test::UsbTestbed::preloaded()) {
    GTEST_SKIP() << "not running under umockdev-wrapper";
  }
  test::UsbTestbed testbed;
  testbed.add_device("1-3", "", 6, MIXER_VENDOR_ID, MIXER_PRODUCT_ID);
  ProgramRig rig;
  test::ServiceInProcess service(rig, make_libusb_bus());
  ASSERT_TRUE(rig.wait_for_list(list_of({{"1", "6"}})));
  rig.notice(R"({"resource":["1","6"]})");
  ASSERT_TRUE(service.pass_until([&] { return service.logged(Level::warn, "can not turn off USB port 3"); }));
  const auto removed = rig.wait_for_list(json::array());
  ASSERT_TRUE(removed);
  const auto warning = rig.wait_for_log(test::WARNING, "can not turn off USB port 3");
  ASSERT_TRUE(warning);
  ASSERT_TRUE(service.pass_until(
      [&] { return service.log_times(Level::info, "new HID resource detected").size() >= 2; }));
  const auto back = rig.wait_for_list(list_of({{"1", "6"}}), 2);
  ASSERT_TRUE(back);
  const auto warned_at = service.log_times(Level::warn, "can not turn off USB port 3");
  const auto detected_at = service.log_times(Level::info, "new HID resource detected");
  ASSERT_EQ(warned_at.size(), 1u);
  ASSERT_EQ(detected_at.size(), 2u);
  EXPECT_GT(detected_at[1] - warned_at[0], 30000);
  EXPECT_LT(detected_at[1] - warned_at[0], 60000);
  for (const auto& line : rig.log(test::INFO)) {
    EXPECT_EQ(line.find("turned"), std::string::npos) << line;
  }
  EXPECT_EQ(rig.lists().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(rig.broker.root() + "/run/kxdishid/powered_off.json"));
}

}  // namespace
}  // namespace kx::gateway
