// The power cycle of one suspended mixer, the hub requests and the notice parser, on a scripted
// bus with a simulated clock.

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "kx/kxdishid/discovery_service.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::gateway {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One hub request as the scripted bus received it: the bus number, the hub's port path and the
// control request unchanged.
struct SentRequest {
  std::uint8_t bus;
  PortPath hub;
  ControlRequest request;
};

// Lists the given devices and records every hub request; requests of the failing kinds fail.
class ScriptedBus : public UsbBus {
 public:
  std::vector<UsbDeviceEntry> list_devices() override { return devices; }
  // Every request is recorded before its result is chosen, so failed requests are counted too.
  // Request code 3 counts as switching on and any other code as switching off. The matching fail
  // flag turns the result into -1; otherwise it is 0.
  int send_hub_request(std::uint8_t bus, const PortPath& hub, const ControlRequest& request) override {
    requests.push_back({bus, hub, request});
    const bool on = request.request == 3;
    return (on && fail_on) || (!on && fail_off) ? -1 : 0;
  }

  // Returned by list_devices; tests edit it after a mixer is made, to move or remove devices.
  std::vector<UsbDeviceEntry> devices;
  std::vector<SentRequest> requests;
  bool fail_on = false;
  bool fail_off = false;
};

// A device entry that carries the mixer's vendor and product IDs at the given bus, address and
// port path.
UsbDeviceEntry mixer_at(std::uint8_t bus, std::uint8_t address, PortPath ports) {
  return {bus, address, std::move(ports), true, MIXER_VENDOR_ID, MIXER_PRODUCT_ID};
}

class PowerCycleTest : public ::testing::Test {
 protected:
  // The logger writes into log_lines, which is declared before logger and so exists first. The
  // pattern "%l %v" gives lines such as "info turned off USB port 2", which the log() comparisons
  // match exactly.
  PowerCycleTest() : logger(std::make_shared<spdlog::logger>(
                         "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines))) {
    logger->set_pattern("%l %v");
    // Address 2 on bus 1 sits on root port {1}, which has no hub to switch. Address 3 on bus 1
    // sits behind the hub at port 1, on port 2. Address 3 on bus 2 sits at {4}.
    bus.devices = {mixer_at(1, 2, {1}), mixer_at(1, 3, {1, 2}), mixer_at(2, 3, {4})};
  }

  // MixerAddress takes the address first and the bus second, the reverse of this helper's
  // parameters.
  SuspendedMixer make(std::uint8_t bus_number, std::uint8_t address) {
    return SuspendedMixer({address, bus_number}, bus, store, logger);
  }
  std::string log() { return log_lines.str(); }

  // Declared before store so that the temporary directory exists when store is built from a path
  // inside it.
  kx::testsupport::TempDir dir;
  ScriptedBus bus;
  PoweredOffPorts store{dir.file("run/kxdishid/powered_off.json")};
  std::ostringstream log_lines;
  std::shared_ptr<spdlog::logger> logger;
};

// Bus is element 0 of "resource" and address is element 1. Each is read as std::stoi reads:
// leading blanks and a sign are accepted and trailing text is ignored ("+7abc" gives 7). The value
// is cut to 8 bits, so "256" gives 0 and "-1" gives 255. Other members are ignored.
TEST_F(PowerCycleTest, NoticesReadLikeStoi) {
  struct Case {
    const char* payload;
    std::uint8_t bus;
    std::uint8_t address;
  };
  for (const Case& c : {Case{R"({"resource":["1","3"]})", 1, 3}, Case{R"({"resource":[" 2","+7abc","x"]})", 2, 7},
                        Case{R"({"resource":["256","-1"],"other":1})", 0, 255}}) {
    const MixerAddress mixer = parse_suspension_notice(json::parse(c.payload));
    EXPECT_EQ(mixer, (MixerAddress{c.address, c.bus})) << c.payload;
  }
  struct Bad {
    const char* payload;
    const char* text;
  };
  // Number errors must carry exactly "stoi", including overflow and empty text. Shape errors carry
  // the JSON library's own message fragments.
  for (const Bad& c : {Bad{R"({"resource":["x","4"]})", "stoi"}, Bad{R"({"resource":["1","99999999999"]})", "stoi"},
                       Bad{R"({"resource":["1",""]})", "stoi"},
                       Bad{R"({"foo":1})", "key 'resource' not found"}, Bad{R"({"resource":["1"]})", "out_of_range"},
                       Bad{R"({"resource":[1,3]})", "type must be string"}, Bad{R"({"resource":"13"})", "at() with string"},
                       Bad{"null", "at() with null"}, Bad{R"(["1","3"])", "at() with array"}}) {
    try {
      parse_suspension_notice(json::parse(c.payload));
      ADD_FAILURE() << c.payload << " was accepted";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << c.payload << ": " << error.what();
      if (std::string(c.text) == "stoi") {
        EXPECT_STREQ(error.what(), "stoi");
      }
    }
  }
}

// The request goes to the hub one level up from the port. Path {1,2} becomes hub {1} with index 2,
// and {2,3,4} becomes hub {2,3} with index 4. Request code 1 switches off and 3 switches on.
TEST_F(PowerCycleTest, PortPowerRequestsAddressTheHubPort) {
  EXPECT_TRUE(set_port_power(bus, 1, {1, 2}, false));
  EXPECT_TRUE(set_port_power(bus, 3, {2, 3, 4}, true));
  ASSERT_EQ(bus.requests.size(), 2u);
  const auto& off = bus.requests[0];
  EXPECT_EQ(off.bus, 1);
  EXPECT_EQ(off.hub, (PortPath{1}));
  EXPECT_EQ(off.request.request_type, 0x23);
  EXPECT_EQ(off.request.request, 1);
  EXPECT_EQ(off.request.value, 8);
  EXPECT_EQ(off.request.index, 2);
  EXPECT_EQ(off.request.timeout_ms, 5000u);
  const auto& on = bus.requests[1];
  EXPECT_EQ(on.bus, 3);
  EXPECT_EQ(on.hub, (PortPath{2, 3}));
  EXPECT_EQ(on.request.request, 3);
  EXPECT_EQ(on.request.index, 4);
  // Port path text is the bus, a dash, then the ports joined by dots.
  EXPECT_EQ(port_path_text(1, {1, 2}), "1-1.2");
  EXPECT_EQ(port_path_text(2, {3}), "2-3");

  // No hub below the root hub: nothing is sent.
  EXPECT_FALSE(set_port_power(bus, 1, {1}, false));
  // A path of one element or none has no hub above the port, so the call returns false and sends
  // nothing.
  EXPECT_FALSE(set_port_power(bus, 1, {}, true));
  EXPECT_EQ(bus.requests.size(), 2u);
  bus.fail_off = true;
  EXPECT_FALSE(set_port_power(bus, 1, {1, 2}, false));
  // Looks the port path up by bus and address. An unknown address gives an empty path.
  EXPECT_EQ(find_port_numbers(bus, 1, 3), (PortPath{1, 2}));
  EXPECT_EQ(find_port_numbers(bus, 2, 3), (PortPath{4}));
  EXPECT_TRUE(find_port_numbers(bus, 1, 9).empty());
}

// The first step switches off and stores the port. Switching on happens only after strictly more
// than 30 s: 30 s keeps the port off and 30 s + 1 ns switches it on. The cycle is done only
// strictly more than 30 s after switching on.
TEST_F(PowerCycleTest, CycleWaitsStrictlyLongerThanThirtySecondsTwice) {
  SuspendedMixer mixer = make(1, 3);
  EXPECT_EQ(mixer.get_state(), PENDING);
  EXPECT_EQ(mixer.get_port_numbers(), (PortPath{1, 2}));
  // Another address on the same bus and port path is the same mixer; other buses and ports are not.
  bus.devices.push_back(mixer_at(1, 9, {1, 2}));
  bus.devices.erase(bus.devices.begin() + 1);
  EXPECT_TRUE(mixer.matches({9, 1}));
  EXPECT_FALSE(mixer.matches({2, 1}));
  EXPECT_FALSE(mixer.matches({3, 2}));
  EXPECT_FALSE(mixer.matches({3, 1}));

  const auto start = SuspendedMixer::Clock::now();
  mixer.step(start);
  EXPECT_EQ(mixer.get_state(), POWERED_OFF);
  ASSERT_EQ(bus.requests.size(), 1u);
  EXPECT_EQ(bus.requests[0].request.request, 1);
  // While the port is off it is listed in the store, and the file text holds its path.
  EXPECT_EQ(store.ports(), (std::vector<SwitchedPort>{{1, {1, 2}}}));
  EXPECT_NE(kx::testsupport::read_file(dir.file("run/kxdishid/powered_off.json")).find("[1,2]"), std::string::npos);

  mixer.step(start + 30s);
  EXPECT_EQ(mixer.get_state(), POWERED_OFF);
  EXPECT_EQ(bus.requests.size(), 1u);
  mixer.step(start + 30s + 1ns);
  EXPECT_EQ(mixer.get_state(), POWERED_ON);
  ASSERT_EQ(bus.requests.size(), 2u);
  EXPECT_EQ(bus.requests[1].request.request, 3);
  EXPECT_EQ(bus.requests[1].request.index, 2);
  EXPECT_TRUE(store.ports().empty());

  const auto on = start + 30s + 1ns;
  mixer.step(on + 30s);
  EXPECT_FALSE(mixer.is_done());
  mixer.step(on + 30s + 1ns);
  EXPECT_TRUE(mixer.is_done());
  mixer.step(on + 100s);
  EXPECT_TRUE(mixer.is_done());
  EXPECT_EQ(bus.requests.size(), 2u);
  // Logged once per switch; the port number in the text is the last element of the path.
  EXPECT_EQ(log(), "info turned off USB port 2\ninfo turned on USB port 2\n");

  // A fresh reader sees the empty list, so the removal reached the file.
  PoweredOffPorts reread(dir.file("run/kxdishid/powered_off.json"));
  reread.load();
  EXPECT_TRUE(reread.ports().empty());
}

// Address 9 is not listed on bus 1, so the mixer is done at construction with an empty path. It
// matches another absent address on the same bus, and a step sends nothing.
TEST_F(PowerCycleTest, AbsentDeviceIsDoneAtOnce) {
  SuspendedMixer mixer = make(1, 9);
  EXPECT_TRUE(mixer.is_done());
  EXPECT_TRUE(mixer.get_port_numbers().empty());
  // An absent device matches the entry of another absent one on the same bus only.
  EXPECT_TRUE(mixer.matches({8, 1}));
  EXPECT_FALSE(mixer.matches({3, 1}));
  mixer.step();
  EXPECT_TRUE(bus.requests.empty());
  EXPECT_EQ(log(), "");
}

TEST_F(PowerCycleTest, FailedOrImpossibleSwitchOffEndsThirtySecondsLaterWithoutSwitchingOn) {
  for (const bool root_port : {false, true}) {
    SCOPED_TRACE(root_port ? "root port" : "failed request");
    // The fixture's bus and log are shared, so each round resets them.
    bus.requests.clear();
    log_lines.str("");
    bus.fail_off = !root_port;
    // Address 2 is on a root port, so no request is possible; address 3 with fail_off set sends
    // one request that fails.
    SuspendedMixer mixer = root_port ? make(1, 2) : make(1, 3);
    const auto start = SuspendedMixer::Clock::now();
    mixer.step(start);
    // Either way the state moves to POWERED_ON without a store entry, and the same strict 30 s
    // wait ends the cycle with no switch-on request.
    EXPECT_EQ(mixer.get_state(), POWERED_ON);
    EXPECT_EQ(bus.requests.size(), root_port ? 0u : 1u);
    EXPECT_TRUE(store.ports().empty());
    EXPECT_EQ(log(), root_port ? "warning can not turn off USB port 1\n" : "warning can not turn off USB port 2\n");
    mixer.step(start + 30s);
    EXPECT_FALSE(mixer.is_done());
    mixer.step(start + 31s);
    EXPECT_TRUE(mixer.is_done());
    EXPECT_EQ(bus.requests.size(), root_port ? 0u : 1u);
  }
}

// After the off at start, each step past 30 s tries to switch on again. Ten failures end the
// cycle: one off request plus ten on requests makes 11, and a later step sends no more.
TEST_F(PowerCycleTest, FailedSwitchOnIsRetriedOnEachPassTenTimes) {
  bus.fail_on = true;
  SuspendedMixer mixer = make(1, 3);
  const auto start = SuspendedMixer::Clock::now();
  mixer.step(start);
  auto now = start + 31s;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_EQ(mixer.get_state(), POWERED_OFF) << attempt;
    mixer.step(now);
    now += 1s;
  }
  EXPECT_TRUE(mixer.is_done());
  mixer.step(now + 60s);
  ASSERT_EQ(bus.requests.size(), 11u);
  for (std::size_t i = 1; i < bus.requests.size(); ++i) {
    EXPECT_EQ(bus.requests[i].request.request, 3);
  }
  std::string expected = "info turned off USB port 2\n";
  for (int attempt = 0; attempt < 10; ++attempt) {
    expected += "warning can not turn on USB port 2\n";
  }
  EXPECT_EQ(log(), expected);
  // The port stays listed for the next start of the program.
  EXPECT_EQ(store.ports(), (std::vector<SwitchedPort>{{1, {1, 2}}}));

  // Switching on succeeds at the second attempt: the cycle goes on.
  bus.fail_on = false;
  bus.requests.clear();
  // The first switch-on attempt at 31 s fails and the second at 32 s succeeds, making 3 requests.
  // The store is emptied.
  SuspendedMixer second = make(1, 3);
  second.step(start);
  bus.fail_on = true;
  second.step(start + 31s);
  bus.fail_on = false;
  second.step(start + 32s);
  EXPECT_EQ(second.get_state(), POWERED_ON);
  EXPECT_TRUE(store.ports().empty());
  EXPECT_EQ(bus.requests.size(), 3u);
}

// Paths of 2 to 7 ports survive a write and read back, and a repeated entry is kept once. Rejected
// input includes a 1-port or 8-port path, a bus outside 0..255, port 0, non-integer or string
// values, broken JSON, trailing text and an over-long text.
TEST(PoweredOffPortsTest, FileTextIsCheckedAndReadsBack) {
  const std::vector<SwitchedPort> ports{{1, {1, 2}}, {2, {3, 4, 5, 6, 7, 1, 255}}, {0, {9, 9}}};
  EXPECT_EQ(parse_switched_ports(make_switched_ports_text(ports)), ports);
  EXPECT_TRUE(parse_switched_ports("[]").empty());
  EXPECT_EQ(parse_switched_ports(R"([{"bus":1,"ports":[1,2]},{"bus":1,"ports":[1,2]}])").size(), 1u);
  for (const char* text : {"", "{}", "[1]", R"([{"bus":1}])", R"([{"ports":[1,2]}])", R"([{"bus":1,"ports":[1]}])",
                           R"([{"bus":1,"ports":[1,2,3,4,5,6,7,8]}])", R"([{"bus":256,"ports":[1,2]}])",
                           R"([{"bus":-1,"ports":[1,2]}])", R"([{"bus":1,"ports":[0,2]}])",
                           R"([{"bus":1,"ports":[1,2.5]}])", R"([{"bus":"1","ports":[1,2]}])", "[", "[]x"}) {
    EXPECT_THROW(parse_switched_ports(text), std::invalid_argument) << text;
  }
  EXPECT_THROW(parse_switched_ports("[" + std::string(70000, ' ') + "]"), std::invalid_argument);

  kx::testsupport::TempDir dir;
  // A missing file loads as an empty list. The same port added twice is listed once, and removing
  // an unlisted port changes nothing; each change reaches the file, as the reread shows.
  PoweredOffPorts missing(dir.file("run/kxdishid/powered_off.json"));
  missing.load();
  EXPECT_TRUE(missing.ports().empty());
  missing.add({1, {1, 2}});
  missing.add({1, {1, 2}});
  missing.add({3, {1, 4}});
  missing.remove({1, {1, 9}});
  PoweredOffPorts reread(dir.file("run/kxdishid/powered_off.json"));
  reread.load();
  EXPECT_EQ(reread.ports(), (std::vector<SwitchedPort>{{1, {1, 2}}, {3, {1, 4}}}));

  // A file with a one-port path throws invalid_argument on load and leaves the list empty.
  dir.write("bad.json", R"([{"bus":1,"ports":[1]}])");
  PoweredOffPorts bad(dir.file("bad.json"));
  EXPECT_THROW(bad.load(), std::invalid_argument);
  EXPECT_TRUE(bad.ports().empty());
}

}  // namespace
}  // namespace kx::gateway
