// The test build of the program on a file-driven bus that records its hub requests; the power
// cycles with their periods run the service in this process on that bus and a simulated clock.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "kx/kxdishid/discovery_service.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/testsupport/fake_usb_bus.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "program_rig.hpp"

namespace kx::gateway {
namespace {

using nlohmann::json;
using test::ProgramRig;
using Level = test::ServiceInProcess::Level;
using namespace std::chrono_literals;

const json HUB = {{"bus", 1}, {"address", 2}, {"ports", {1}}, {"vendor", 0x05e3}, {"product", 0x0608}};

json device(int bus, int address, std::vector<int> ports, int vendor = MIXER_VENDOR_ID,
            int product = MIXER_PRODUCT_ID) {
  return {{"bus", bus}, {"address", address}, {"ports", ports}, {"vendor", vendor}, {"product", product}};
}

json list_of(const std::vector<std::pair<int, int>>& mixers) {
  json list = json::array();
  for (const auto& [bus, address] : mixers) {
    list.push_back({{"resource", {std::to_string(bus), std::to_string(address)}}});
  }
  return list;
}

class FakeUsbProgramTest : public ::testing::Test {
 protected:
  void devices(const json& list) { write("devices.json", list.dump()); }
  // Atomically: the program reads the files on every pass.
  void write(const std::string& name, const std::string& text) {
    write_file(rig.broker.root() + "/run/fakeusb/" + name, text);
  }
  static void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kx::utils::write_file_atomically(path, text);
  }
  std::vector<std::string> requests() const {
    std::istringstream text(kx::testsupport::read_file(rig.broker.root() + "/run/fakeusb/requests.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline = 10s) const {
    return kx::testsupport::wait_for([&] { return requests().size() >= count; }, deadline);
  }
  // The switched-off ports file; discarded when missing or unreadable.
  json powered_off() const {
    return json::parse(kx::testsupport::read_file(rig.broker.root() + "/run/kxdishid/powered_off.json"), nullptr,
                       false);
  }
  void start() { rig.start(KX_DISHID_FAKEUSB); }
  void start_in_process() {
    service = std::make_unique<test::ServiceInProcess>(
        rig, std::make_unique<test::FakeUsbBus>(rig.broker.root() + "/run/fakeusb"));
  }

  ProgramRig rig;
  std::unique_ptr<test::ServiceInProcess> service;
};

TEST_F(FakeUsbProgramTest, PowerCycleTakesTheMixerOutAndBringsItBackUnderItsNewAddress) {
  devices(json{HUB, device(1, 3, {1, 2})});
  start_in_process();
  ASSERT_TRUE(rig.wait_for_list(list_of({{1, 3}})));
  rig.notice(R"({"resource":["1","3"]})");
  // A second notice while the cycle is under way starts nothing.
  rig.notice(R"({"resource":["1","3"]})");
  ASSERT_TRUE(service->pass_until([&] { return service->logged(Level::info, "turned off USB port 2"); }));
  const auto off = rig.wait_for_log(test::INFO, "turned off USB port 2");
  ASSERT_TRUE(off);
  ASSERT_TRUE(rig.wait_for_list(json::array(), 1));
  EXPECT_TRUE(rig.wait_for_log(test::INFO, "HID resource removed"));
  ASSERT_TRUE(wait_for_requests(1));
  EXPECT_EQ(requests(), std::vector<std::string>{"1-1 0x23 1 8 2 0 5000"});
  EXPECT_EQ(powered_off(), json::parse(R"([{"bus":1,"ports":[1,2]}])"));
  rig.notice(R"({"resource":["1","3"]})");

  ASSERT_TRUE(service->pass_until([&] { return service->logged(Level::info, "turned on USB port 2"); }));
  const auto on = rig.wait_for_log(test::INFO, "turned on USB port 2");
  ASSERT_TRUE(on);
  const auto off_at = service->log_times(Level::info, "turned off USB port 2");
  const auto on_at = service->log_times(Level::info, "turned on USB port 2");
  ASSERT_EQ(off_at.size(), 1u);
  ASSERT_EQ(on_at.size(), 1u);
  EXPECT_GT(on_at[0] - off_at[0], 30000);
  EXPECT_LT(on_at[0] - off_at[0], 60000);  // simulated time: strictly more than one wait, never two
  ASSERT_TRUE(wait_for_requests(2));
  EXPECT_EQ(requests(), (std::vector<std::string>{"1-1 0x23 1 8 2 0 5000", "1-1 0x23 3 8 2 0 5000"}));
  EXPECT_EQ(powered_off(), json::array());
  // Back on its port under a new address, the mixer stays out until the cycle is over.
  EXPECT_EQ(rig.lists().size(), 2u);

  ASSERT_TRUE(service->pass_until(
      [&] { return service->log_times(Level::info, "new HID resource detected").size() >= 2; }));
  const auto back = rig.wait_for_list(list_of({{1, 4}}), 2);
  ASSERT_TRUE(back);
  const auto detected_at = service->log_times(Level::info, "new HID resource detected");
  ASSERT_EQ(detected_at.size(), 2u);
  EXPECT_GT(detected_at[1] - on_at[0], 30000);
  EXPECT_LT(detected_at[1] - on_at[0], 60000);
  EXPECT_EQ(rig.lists(), (std::vector<json>{list_of({{1, 3}}), json::array(), list_of({{1, 4}})}));
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"device_connected", "device_disconnected", "device_connected"}));
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_TRUE(rig.log(test::WARNING).empty());
}

TEST_F(FakeUsbProgramTest, PublishesEveryChangeOfTheScan) {
  start();
  // Nothing attached: nothing is published.
  devices(json{HUB, device(1, 3, {1, 2}), device(1, 5, {1, 3}, 0x0403, 0x6001),
               json{{"bus", 1}, {"address", 6}, {"ports", {1, 4}}}, device(2, 7, {1})});
  ASSERT_TRUE(rig.wait_for_list(list_of({{1, 3}, {2, 7}})));
  EXPECT_EQ(rig.lists().size(), 1u);
  // Another order of the bus's list is a change.
  devices(json{HUB, device(2, 7, {1}), device(1, 3, {1, 2})});
  ASSERT_TRUE(rig.wait_for_list(list_of({{2, 7}, {1, 3}})));
  // A mixer replaced by another: published without log line or status.
  devices(json{HUB, device(2, 7, {1}), device(1, 9, {1, 2})});
  ASSERT_TRUE(rig.wait_for_list(list_of({{2, 7}, {1, 9}})));
  devices(json{HUB, device(1, 9, {1, 2})});
  ASSERT_TRUE(rig.wait_for_list(list_of({{1, 9}})));
  // An unreadable listing finds no mixer.
  write("devices.json", "[{");
  ASSERT_TRUE(rig.wait_for_list(json::array()));
  EXPECT_EQ(rig.lists().size(), 5u);
  EXPECT_EQ(rig.log(test::INFO), (std::vector<std::string>{"starting mixer discovery", "new HID resource detected",
                                                           "HID resource removed", "HID resource removed"}));
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"device_connected", "device_disconnected", "device_disconnected"}));
  // Notices for an absent device and for one without readable descriptor.
  devices(json{HUB, json{{"bus", 1}, {"address", 6}, {"ports", {1, 4}}}});
  rig.notice(R"({"resource":["1","9"]})");
  rig.notice(R"({"resource":["1","6"]})");
  ASSERT_TRUE(rig.wait_for_log(test::WARNING, "could not process suspend signal: no mixer at bus 1 address 6"));
  EXPECT_EQ(rig.log(test::WARNING).size(), 1u);
  EXPECT_TRUE(requests().empty());
}

// The ports a program switched off are switched on by its next start.
TEST_F(FakeUsbProgramTest, RestartSwitchesOnThePortsLeftOff) {
  devices(json{HUB, device(1, 3, {1, 2})});
  start();
  ASSERT_TRUE(rig.wait_for_list(list_of({{1, 3}})));
  rig.notice(R"({"resource":["1","3"]})");
  ASSERT_TRUE(rig.wait_for_log(test::INFO, "turned off USB port 2"));
  EXPECT_EQ(rig.program->stop(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(powered_off(), json::parse(R"([{"bus":1,"ports":[1,2]}])"));

  rig.probe.clear();
  start();
  ASSERT_TRUE(rig.wait_for_log(test::INFO, "turned on USB port 2"));
  EXPECT_EQ(requests(), (std::vector<std::string>{"1-1 0x23 1 8 2 0 5000", "1-1 0x23 3 8 2 0 5000"}));
  EXPECT_EQ(powered_off(), json::array());
  ASSERT_TRUE(rig.wait_for_list(list_of({{1, 3}})));
  EXPECT_EQ(rig.program->stop(SIGTERM), 128 + SIGTERM);

  // A port that cannot be switched on stays listed; an unreadable list is reported.
  write("fail", "on\n");
  rig.probe.clear();
  write_file(rig.broker.root() + "/run/kxdishid/powered_off.json",
                                     R"([{"bus":1,"ports":[1,2]}])");
  start();
  ASSERT_TRUE(rig.wait_for_log(test::WARNING, "can not turn on USB port 2"));
  EXPECT_EQ(powered_off(), json::parse(R"([{"bus":1,"ports":[1,2]}])"));
  EXPECT_EQ(rig.program->stop(SIGTERM), 128 + SIGTERM);
  rig.probe.clear();
  write_file(rig.broker.root() + "/run/kxdishid/powered_off.json", "[{");
  start();
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return !rig.log(test::WARNING).empty(); }));
  EXPECT_EQ(rig.log(test::WARNING)[0].rfind("could not read switched-off USB ports: ", 0), 0u)
      << rig.log(test::WARNING)[0];
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(FakeUsbProgramTest, FailedSwitchingOnIsRetriedTenTimes) {
  devices(json{HUB, device(1, 3, {1, 2})});
  write("fail", "on\n");
  start_in_process();
  ASSERT_TRUE(rig.wait_for_list(list_of({{1, 3}})));
  rig.notice(R"({"resource":["1","3"]})");
  ASSERT_TRUE(service->pass_until([&] { return service->logged(Level::info, "turned off USB port 2"); }));
  const auto off = rig.wait_for_log(test::INFO, "turned off USB port 2");
  ASSERT_TRUE(off);
  ASSERT_TRUE(service->pass_until(
      [&] { return service->log_times(Level::warn, "can not turn on USB port 2").size() >= 10; }));
  // Passes beyond both waits of a cycle: an attempt too many would show in them.
  ASSERT_TRUE(service->passes(35));
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return rig.log(test::WARNING).size() >= 10; }));
  EXPECT_EQ(rig.log(test::WARNING), std::vector<std::string>(10, "can not turn on USB port 2"));
  const auto off_at = service->log_times(Level::info, "turned off USB port 2");
  const auto warned_at = service->log_times(Level::warn, "can not turn on USB port 2");
  ASSERT_EQ(off_at.size(), 1u);
  ASSERT_EQ(warned_at.size(), 10u);
  EXPECT_GT(warned_at.front() - off_at[0], 30000);
  // One attempt per pass.
  for (std::size_t i = 1; i < warned_at.size(); ++i) {
    EXPECT_GE(warned_at[i] - warned_at[i - 1], 900) << i;
  }
  EXPECT_LT(warned_at.back() - warned_at.front(), 20000);
  ASSERT_TRUE(wait_for_requests(11));
  EXPECT_EQ(requests()[10], "1-1 0x23 3 8 2 0 5000");
  // The cycle is given up; the port stays listed for the next start, the mixer behind it stays
  // dark (the fake keeps the port off).
  EXPECT_EQ(powered_off(), json::parse(R"([{"bus":1,"ports":[1,2]}])"));
  EXPECT_EQ(rig.lists().size(), 2u);
  EXPECT_EQ(requests().size(), 11u);
}

TEST_F(FakeUsbProgramTest, FailedSwitchOffAndRootPortMixersComeBackAfterThirtySeconds) {
  devices(json{HUB, device(1, 3, {1, 2}), device(1, 4, {3})});
  write("fail", "off\n");
  start_in_process();
  ASSERT_TRUE(rig.wait_for_list(list_of({{1, 3}, {1, 4}})));
  rig.notice(R"({"resource":["1","3"]})");
  rig.notice(R"({"resource":["1","4"]})");
  ASSERT_TRUE(service->pass_until([&] {
    return service->logged(Level::warn, "can not turn off USB port 3") &&
           service->logged(Level::warn, "can not turn off USB port 2");
  }));
  ASSERT_TRUE(rig.wait_for_log(test::WARNING, "can not turn off USB port 3"));
  const auto failed = rig.wait_for_log(test::WARNING, "can not turn off USB port 2");
  ASSERT_TRUE(failed);
  // Both failed by now; each entry ends in the first pass more than 30 s after its failure, and
  // the pass after that lists its mixer again.
  ASSERT_TRUE(service->passes(33));
  const auto back = rig.wait_for_list(list_of({{1, 3}, {1, 4}}), 1);
  ASSERT_TRUE(back);
  const auto failed_at = service->log_times(Level::warn, "can not turn off USB port 2");
  const auto detected_at = service->log_times(Level::info, "new HID resource detected");
  ASSERT_EQ(failed_at.size(), 1u);
  ASSERT_GE(detected_at.size(), 2u);
  EXPECT_GT(detected_at.back() - failed_at[0], 30000);
  // Only the mixer behind a hub was asked for; nothing was switched on.
  EXPECT_EQ(requests(), std::vector<std::string>{"1-1 0x23 1 8 2 0 5000"});
  EXPECT_EQ(powered_off(), json::array());
  EXPECT_EQ(rig.log(test::WARNING).size(), 2u);
}

}  // namespace
}  // namespace kx::gateway
