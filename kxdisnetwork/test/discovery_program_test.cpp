// The kxdisnetwork program (and once its discovery in this process) against a real broker and the
// device simulators, in a network namespace of the test's own (loopback addresses answer echo
// requests there).

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxdisnetwork/discovery_service.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/wait.hpp"
#include "network_rig.hpp"

namespace kx::disnetwork_test {
namespace {

namespace fs = std::filesystem;
using kx::testsupport::wait_for;
using Texts = std::vector<std::string>;

class DiscoveryProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network.failure.empty()) {
      GTEST_SKIP() << network.failure;
    }
    rig = std::make_unique<Broker>();
    fs::create_directories(data_file().parent_path());
  }
  void start() {
    program.reset();
    program = std::make_unique<kx::testsupport::ChildProcess>(
        std::vector<std::string>{KX_DISNETWORK_PROGRAM},
        kx::testsupport::ChildProcess::Environment{{"KX_ROOT", rig->broker.root()}, {"NOTIFY_SOCKET", notify.path()}},
        rig->broker.root() + "/program.log");
    ASSERT_EQ(notify.receive(std::chrono::seconds(20)), "READY=1") << program->output();
  }
  fs::path data_file() const { return fs::path(rig->broker.root()) / "data" / "network_data.json"; }
  std::string stored() const { return kx::testsupport::read_file(data_file().string()); }

  OwnNetwork network;
  std::unique_ptr<Broker> rig;
  kx::testsupport::NotifySocket notify;
  std::unique_ptr<kx::testsupport::ChildProcess> program;
};

TEST_F(DiscoveryProgram, ProbedSpectrometerIsPublishedStoredAndFoundAgainAfterARestart) {
  Simulator spectrometer(KXSIM_SPECTROMETER, "127.0.0.1:4711", {});
  start();
  rig->command(R"({"command":"add_resource","parameter":["127.0.0.1","4711"]})");
  const std::string list = entry_list("127.0.0.1", "4711", "SPM000000001");
  ASSERT_TRUE(rig->probe.wait_on(SPECTROMETERS, 1)) << program->output();
  EXPECT_EQ(rig->payloads(SPECTROMETERS), Texts{list});
  EXPECT_FALSE(rig->probe.on(SPECTROMETERS).front().retained);
  EXPECT_TRUE(rig->probe.wait_on(STATUS, 1));
  EXPECT_EQ(rig->statuses(), Texts{"device_connected"});
  EXPECT_TRUE(wait_for([&] { return !rig->logged("info").empty() && rig->logged("info").back().rfind("new", 0) == 0; }));
  EXPECT_EQ(rig->logged("info"), (Texts{"starting network discovery", "new spectrometer resource detected: SPM000000001 (127.0.0.1)"}));
  const std::string file = "{\n\t\"spectrometer\": [\n\t\t{\n\t\t\t\"resource\": [\n\t\t\t\t\"127.0.0.1\",\n\t\t\t\t\"4711\"\n"
                           "\t\t\t],\n\t\t\t\"serial_number\": \"SPM000000001\"\n\t\t}\n\t]\n}\n";
  EXPECT_TRUE(wait_for([&] { return stored() == file; })) << stored();  // stored after the publication
  // The cycler probe came first and got a fault; the spectrometer's answers followed.
  const std::string calls = spectrometer.calls();
  EXPECT_EQ(calls.rfind("getCyclerList", 0), 0u) << calls;
  EXPECT_NE(calls.find("getSerialNumber"), std::string::npos) << calls;

  // Restarted, the program re-registers the stored device in its first cycle, without a command.
  EXPECT_EQ(program->stop(SIGKILL), 128 + SIGKILL);
  rig->probe.clear();
  start();
  EXPECT_TRUE(rig->probe.wait_on(SPECTROMETERS, 1, std::chrono::seconds(6))) << program->output();
  EXPECT_EQ(rig->payloads(SPECTROMETERS), Texts{list});
}

TEST_F(DiscoveryProgram, CyclersAndIncubatorsAreProbedInTurn) {
  // A master whose list names a cycler of an unsupported type first.
  Simulator cycler(KXSIM_CYCLER, "127.0.0.1:4713", {"--serial", "3664ABCDEFGH", "--cyclers", "3000SEC:1,3664SEC:2",
                                                   "--type", "3000"});
  cycler.send("set getDeviceType 3664SEC 3664");
  Simulator h417(KXSIM_H417, "127.0.0.1:8080", {"--serial", "3164AB0001"});
  // A cycler list whose member is no array: the XML-RPC library's own type error ends the cycler
  // probe, and the spectrometer probe follows.
  Simulator spectrometer(KXSIM_SPECTROMETER, "127.0.0.1:4714", {"--serial", "SPM000000004"});
  spectrometer.send(R"(set getCyclerList {"A":"x"})");
  start();
  rig->command(R"({"command":"add_resource","parameter":["127.0.0.1","8080"]})");
  rig->command(R"({"command":"add_resource","parameter":["127.0.0.1","4713"]})");
  rig->command(R"({"command":"add_resource","parameter":["127.0.0.1","4714"]})");
  ASSERT_TRUE(rig->probe.wait_on(SPECTROMETERS, 1, std::chrono::seconds(30))) << program->output();
  EXPECT_EQ(rig->payloads(SPECTROMETERS), Texts{entry_list("127.0.0.1", "4714", "SPM000000004")});
  EXPECT_EQ(spectrometer.calls().rfind("getCyclerList", 0), 0u) << spectrometer.calls();
  const std::string incubators = entry_list("127.0.0.1", "8080", "3164AB0001");
  const std::string cyclers = entry_list("127.0.0.1", "4713", "3664ABCDEFGH");
  EXPECT_EQ(rig->payloads(INCUBATORS), Texts{incubators});
  EXPECT_EQ(rig->payloads(CYCLERS), Texts{cyclers});  // once, with the master's serial number
  // The second listed cycler has the supported type; nothing follows the cycler probe.
  const std::string probe_calls = "getCyclerList\ngetDeviceType 3000SEC\ngetDeviceType 3664SEC\ngetSerialNumber\n";
  EXPECT_EQ(cycler.calls().substr(0, probe_calls.size()), probe_calls) << cycler.calls();
  const auto expected = nlohmann::json{{"cycler", nlohmann::json::parse(cyclers)},
                                       {"incubator", nlohmann::json::parse(incubators)},
                                       {"spectrometer", nlohmann::json::parse(rig->payloads(SPECTROMETERS).front())}};
  EXPECT_TRUE(wait_for([&] { return nlohmann::json::parse(stored(), nullptr, false) == expected; })) << stored();
}

// The XML-RPC probes wait out their time-outs on a Modbus listener: the program's 10 s per call
// would take some 20 s, so the discovery runs in this process with 1 s per call.
TEST_F(DiscoveryProgram, SlowT24kIsAnIncubatorAfterBothXmlRpcProbes) {
  EXPECT_EQ(kx::gateway::DiscoveryService::XMLRPC_CALL_TIMEOUT, std::chrono::seconds(10));
  Simulator t24k(KXSIM_T24K, "127.0.0.1:1001", {"--serial", "T24KBH304711"});
  rig->broker.use_as_root();
  kx::testsupport::connect_beside(
      rig->probe, [] { return kx::gateway::MqttLogger::create(kx::gateway::DiscoveryService::SERVICE_ID); });
  const auto clock = std::make_shared<kx::testsupport::SimulatedClock>();
  kx::gateway::DiscoveryService service(data_file().parent_path().string(), clock, std::chrono::seconds(1));
  std::thread runner([&] { service.run(); });
  const struct EndCycles {
    kx::testsupport::SimulatedClock& clock;
    std::thread& runner;
    ~EndCycles() {
      kx::gateway::ProgramStatus::get_instance().end();
      clock.advance(kx::gateway::DiscoveryService::CYCLE_PAUSE);
      runner.join();
    }
  } end_cycles{*clock, runner};
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // subscribed, the first cycle over
  rig->command(R"({"command":"add_resource","parameter":["127.0.0.1","1001"]})");
  ASSERT_TRUE(rig->probe.wait_on(INCUBATORS, 1, std::chrono::seconds(60)));
  EXPECT_EQ(rig->payloads(INCUBATORS), Texts{entry_list("127.0.0.1", "1001", "T24KBH304711")});
  EXPECT_EQ(rig->payloads(CYCLERS), Texts{});
  EXPECT_EQ(rig->payloads(SPECTROMETERS), Texts{});
}

TEST_F(DiscoveryProgram, CommandsChangeTheListsInOrder) {
  // A cycler at the commanded address: a command with a serial number must not reach it.
  Simulator cycler(KXSIM_CYCLER, "127.0.0.1:9", {"--serial", "3664ABCDEFGH"});
  start();
  const std::string first = entry_list("127.0.0.1", "9", "3664ABCDEFGH");
  const std::string moved = entry_list("127.0.0.1", "10", "3664ABCDEFGH");
  const std::string eleven = entry_list("127.0.0.1", "11", "3463SPM00001");
  const std::string both_spectrometers =
      eleven.substr(0, eleven.size() - 1) + "," + entry_list("box-1.lab", "12", "3466SPM00002").substr(1);
  struct Step {
    std::string payload;
    Texts cyclers;        // every list published on ROOT/resources/cycler so far
    Texts spectrometers;  // the same for ROOT/resources/spectrometer
    Texts statuses;
  };
  const std::vector<Step> steps = {
      {R"({"command":"add_resource","parameter":["127.0.0.1","9","3664ABCDEFGH"]})", {first}, {}, {"device_connected"}},
      // The same entry again, a model nobody knows, a port as a number, one element, a serial
      // number that is no text, an unknown verb, removing what is not there: nothing.
      {R"({"command":"add_resource","parameter":["127.0.0.1","9","3664ABCDEFGH"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["127.0.0.1","9","9999ABCDEFGH"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["127.0.0.1",11,"3463SPM00001"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["127.0.0.1"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["127.0.0.1","11",3463]})", {first}, {}, {"device_connected"}},
      // No network host and port: refused with a warning, probed and registered never.
      {R"({"command":"add_resource","parameter":["/dev/ttyUSB%","x"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["/dev/ttyUSB0","1","3164AB0001"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["127.0.0.1","0","3664ABCDEFGH"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["127.0.0.1","65536","3463SPM00001"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["127.0.0.1","+11","3463SPM00001"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["-box.local","11","3463SPM00001"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"add_resource","parameter":["","11","3463SPM00001"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"forget_resource","parameter":["127.0.0.1","9"]})", {first}, {}, {"device_connected"}},
      {R"({"command":"remove_resource","parameter":["127.0.0.1","99"]})", {first}, {}, {"device_connected"}},
      // The same serial number under another port: first the list without the old entry.
      {R"({"command":"add_resource","parameter":["127.0.0.1","10","3664ABCDEFGH"]})",
       {first, "[]", moved},
       {},
       {"device_connected", "device_disconnected", "device_connected"}},
      // Later commands are still handled.
      {R"({"command":"add_resource","parameter":["127.0.0.1","11","3463SPM00001"]})",
       {first, "[]", moved},
       {entry_list("127.0.0.1", "11", "3463SPM00001")},
       {"device_connected", "device_disconnected", "device_connected", "device_connected"}},
      // A host name is a network host.
      {R"({"command":"add_resource","parameter":["box-1.lab","12","3466SPM00002"]})",
       {first, "[]", moved},
       {entry_list("127.0.0.1", "11", "3463SPM00001"), both_spectrometers},
       {"device_connected", "device_disconnected", "device_connected", "device_connected", "device_connected"}},
      {R"({"command":"remove_resource","parameter":["127.0.0.1","10"]})",
       {first, "[]", moved, "[]"},
       {entry_list("127.0.0.1", "11", "3463SPM00001"), both_spectrometers},
       {"device_connected", "device_disconnected", "device_connected", "device_connected", "device_connected",
        "device_disconnected"}},
  };
  for (const auto& step : steps) {
    rig->command(step.payload);
    // A step that changes nothing is proven by the next one that does: commands run in order.
    if (&step == &steps.back() || step.statuses != (&step + 1)->statuses) {
      EXPECT_TRUE(wait_for([&] { return rig->statuses().size() >= step.statuses.size(); })) << step.payload;
      EXPECT_TRUE(wait_for([&] {
        return rig->payloads(CYCLERS).size() >= step.cyclers.size() &&
               rig->payloads(SPECTROMETERS).size() >= step.spectrometers.size();
      })) << step.payload;
      EXPECT_EQ(rig->payloads(CYCLERS), step.cyclers) << step.payload;
      EXPECT_EQ(rig->payloads(SPECTROMETERS), step.spectrometers) << step.payload;
      EXPECT_EQ(rig->statuses(), step.statuses) << step.payload;
    }
  }
  EXPECT_EQ(rig->logged("info"),
            (Texts{"starting network discovery", "new cycler resource detected: 3664ABCDEFGH (127.0.0.1)",
                   "cycler resource removed 127.0.0.1:9", "new cycler resource detected: 3664ABCDEFGH (127.0.0.1)",
                   "new spectrometer resource detected: 3463SPM00001 (127.0.0.1)",
                   "new spectrometer resource detected: 3466SPM00002 (box-1.lab)", "cycler resource removed 127.0.0.1:10"}));
  const Texts refused = {R"("/dev/ttyUSB%":"x")", R"("/dev/ttyUSB0":"1")", R"("127.0.0.1":"0")",
                         R"("127.0.0.1":"65536")", R"("127.0.0.1":"+11")", R"("-box.local":"11")", R"("":"11")"};
  Texts warnings;
  for (const auto& resource : refused) {
    warnings.push_back("refused add_resource for " + resource + ": not a network host and port");
  }
  EXPECT_TRUE(wait_for([&] { return rig->logged("warning").size() >= warnings.size(); }));
  EXPECT_EQ(rig->logged("warning"), warnings);
  EXPECT_EQ(cycler.calls(), "");                // no XML-RPC traffic
  EXPECT_FALSE(fs::exists(data_file()));        // nothing stored
  EXPECT_EQ(rig->payloads(INCUBATORS), Texts{});
}

TEST_F(DiscoveryProgram, DeselectingRemovesFromTheStoreOnly) {
  Simulator spectrometer(KXSIM_SPECTROMETER, "127.0.0.1:4711", {});
  start();
  rig->command(R"({"command":"add_resource","parameter":["127.0.0.1","4711"]})");
  ASSERT_TRUE(rig->probe.wait_on(SPECTROMETERS, 1)) << program->output();
  rig->command(R"({"command":"deselect_resource","parameter":["127.0.0.1","4711"]})");
  EXPECT_TRUE(wait_for([&] { return stored() == "{\n\t\"spectrometer\": []\n}\n"; })) << stored();
  // Still registered: removing it now publishes the emptied list.
  rig->command(R"({"command":"remove_resource","parameter":["127.0.0.1","4711"]})");
  EXPECT_TRUE(rig->probe.wait_on(SPECTROMETERS, 2));
  EXPECT_EQ(rig->payloads(SPECTROMETERS), (Texts{entry_list("127.0.0.1", "4711", "SPM000000001"), "[]"}));
}

}  // namespace
}  // namespace kx::disnetwork_test
