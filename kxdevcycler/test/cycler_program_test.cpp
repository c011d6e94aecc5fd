// kxdevcycler as a child of the test on the device-program rig, against the cycler simulator of
// the cycler library on a loopback address. The model itself is the mapping tests'.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cycler_simulator.hpp"
#include "kx/testsupport/device_program_rig.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;
namespace xmlrpc_sim = kx::device::xmlrpc::sim;

const std::string MASTER = "CYC000000001";
const std::string SECOND = "CYC000000002";

class CyclerProgramTest : public kx::testsupport::DeviceProgramRig {
 protected:
  void SetUp() override {
    DeviceProgramRig::SetUp();
    simulator = std::make_unique<kx::device::cycler::sim::CyclerSimulator>(
        kx::device::cycler::CyclerList{{MASTER, {0, 1}}, {SECOND, {5}}});
    xmlrpc_sim::XmlRpcSimulator& device = simulator->device();
    device.set("getUserDefinedName", {MASTER}, XmlRpc::XmlRpcValue("Lab A"));
    device.set("getUserDefinedName", {SECOND}, XmlRpc::XmlRpcValue("Lab B"));
    device.set("getDeviceType", {SECOND}, 3000);
  }
  void start_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KX_DEVICE_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    start(argv, "cycler_device_" + arguments.front());
  }
  void start_on_simulator() { start_program({"127.0.0.1", std::to_string(simulator->device().port())}); }
  /// An error of the list, stamped on the simulator's clock ("20240506T07:08:09").
  void add_error(int id, const std::string& code, const std::string& time, const std::string& serial = MASTER) {
    simulator->add_error(xmlrpc_sim::from_json(R"({"Timestamp":{"dateTime":"20240506T)" + time +
                                               R"("},"ErrorSource":1,"ErrorCode":")" + code +
                                               R"(","ErrorId":")" + std::to_string(id) + R"(","SerialNumber":")" +
                                               serial + R"(","BlockId":0})"));
  }
  std::vector<Json> cycler_events() const {
    std::vector<Json> found;
    for (const auto& event : payloads("korvalune/events/" + MASTER + "/deviceEvent")) {
      if (event.is_object() && event.value("eventTypeId", "").rfind("3664FW.", 0) == 0) {
        found.push_back(event);
      }
    }
    return found;
  }
  void shutdown() {
    command({{"command", "shutdown"}});
    EXPECT_EQ(program->wait(10s), 0);
  }

  std::unique_ptr<kx::device::cycler::sim::CyclerSimulator> simulator;
};

TEST_F(CyclerProgramTest, StartFailuresAndTheirExitCodes) {
  const std::string program_path = KX_DEVICE_PROGRAM;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{program_path}, std::vector<std::string>{program_path, "127.0.0.1"}}) {
    ChildProcess usage(argv, {{"KX_ROOT", broker->root()}});
    EXPECT_EQ(usage.wait(10s), 1);
    EXPECT_EQ(usage.output(), "usage: " + program_path + " device_address device_port\n");
  }
  EXPECT_TRUE(probe->on(ROOT + "/log/live/info/cycler_device_127.0.0.1").empty());

  start_program({"127.0.0.1", "70000"});
  EXPECT_EQ(program->wait(10s), 1);
  EXPECT_TRUE(wait_for_log("error", "unexpected failure: invalid port value"));

  // Nothing listens on the port.
  start_program({"127.0.0.1", std::to_string(kx::testsupport::free_port())});
  EXPECT_EQ(program->wait(20s), 0);
  EXPECT_TRUE(wait_for_log("info", "cycler disconnected. Exiting..."));

  simulator->device().set("getSerialNumber", XmlRpc::XmlRpcValue("CYC/1"));
  start_on_simulator();
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for_log("error", "no proper serial number received from cycler"));
  for (const auto& payload : payloads(proc())) {
    EXPECT_NE(payload, (Json{{"confirmed", true}}));
  }
}

TEST_F(CyclerProgramTest, IdlesWithTheMastersIdentityAndFollowsItsNickname) {
  start_on_simulator();
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting cycler device service"));
  const Json data = metadata();
  EXPECT_EQ(data.at("class"), "cycler");
  EXPECT_EQ(data.at("manufacturer"), "korvalune");
  EXPECT_EQ(data.at("serial_number"), MASTER);
  EXPECT_EQ(data.at("nickname"), "Lab A");
  EXPECT_EQ(data.at("type"), "3664");
  EXPECT_EQ(data.at("resource"), (Json{"127.0.0.1", std::to_string(simulator->device().port())}));
  ASSERT_TRUE(probe->wait_on(proc() + "/heartbeat", 1));
  EXPECT_EQ(payloads(proc() + "/heartbeat").back().at("interval"), 15000);

  simulator->device().set("getUserDefinedName", {MASTER}, XmlRpc::XmlRpcValue("Lab C"));
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Lab C"; }, 5s));

  const std::string process = proc();
  shutdown();
  EXPECT_TRUE(records_cleared(process));
}

TEST_F(CyclerProgramTest, RunningModelAndErrorEvents) {
  add_error(1, "1451", "07:08:04");
  add_error(2, "1451", "07:07:49");
  add_error(3, "624", "07:00:00");
  start_on_simulator();
  ASSERT_TRUE(wait_for_state("idle"));
  const std::uint16_t rest = start_running();

  EXPECT_EQ(value(rest, "Units/" + MASTER + "_0/Name"), "Lab A Block 64");
  EXPECT_EQ(value(rest, "Units/" + MASTER + "_1/Name"), "Lab A Block 32");
  EXPECT_EQ(value(rest, "Units/" + SECOND + "_5/Name"), "Lab B");
  EXPECT_EQ(value(rest, "Units/" + MASTER + "_0/General/Classes"),
            Json::array({"http://schemas.korvalune.com/unitclass/thermocycler/master"}));
  EXPECT_EQ(value(rest, "Units/" + SECOND + "_5/General/Classes"),
            Json::array({"http://schemas.korvalune.com/unitclass/thermocycler"}));
  const std::string information = "korvalune/device/" + MASTER + "/deviceInformation";
  ASSERT_TRUE(probe->wait_on(information, 1));
  const Json general = payloads(information).back().at("data").at("generalInfo");
  EXPECT_EQ(general.at("softwarePlatform"), "ostrel-linux");
  EXPECT_EQ(general.at("deviceName"), "Lab A");
  const std::string device = "Devices/" + MASTER;
  EXPECT_EQ(value(rest, device + "/General/Manufacturer"), "Korvalune");
  EXPECT_EQ(value(rest, device + "/EventCatalog/EventCatalogId"), "Daventor ostrel");
  EXPECT_EQ(value(rest, device + "/MaintenanceAndQualification/CyclesName"), "runs");
  const std::string metadata_topic = "korvalune/telemetry/" + MASTER + "/dispatcher/block_temperature_0/metaData";
  ASSERT_TRUE(probe->wait_on(metadata_topic, 1));
  EXPECT_EQ(payloads(metadata_topic).back().at("data").value("name", ""), "Block Temperature Block 64");

  ASSERT_TRUE(wait_for([&] { return cycler_events().size() == 1; }));
  EXPECT_EQ(cycler_events().front().at("eventTypeId"), "3664FW.1451");
  EXPECT_EQ(cycler_events().front().at("message"), "Program run was interrupted by mains failure.");
  EXPECT_EQ(cycler_events().front().at("severity"), "Alert");

  add_error(4, "624", "07:08:00", SECOND);
  add_error(5, "3000", "07:08:00");
  add_error(6, "abc", "07:08:00");
  add_error(7, "1450", "07:08:00", "CYC000000009");
  ASSERT_TRUE(wait_for([&] { return cycler_events().size() == 3; }));
  EXPECT_TRUE(wait_for_log("warning", "no event was generated for unknown cycler error: 3000"));
  EXPECT_TRUE(wait_for_log("warning", "conversion not possible for cycler error: abc"));
  const std::vector<Json> raised = cycler_events();
  EXPECT_EQ(raised[1].at("eventTypeId"), "3664FW.624");
  EXPECT_EQ(raised[2].at("eventTypeId"), "3664FW.1450");
  EXPECT_EQ(raised[1].at("severity"), "Informational");

  // Later passes raise none of them again.
  const int calls = simulator->device().count("getErrorList");
  ASSERT_TRUE(wait_for([&] { return simulator->device().count("getErrorList") >= calls + 3; }));
  EXPECT_EQ(cycler_events().size(), 3u);
  shutdown();
}

}  // namespace
