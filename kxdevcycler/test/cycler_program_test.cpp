// kxdevcycler as a child of the test on the device-program rig, against the cycler simulator of
// the cycler library on a loopback address. The model itself is the mapping tests'.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar_duration.hpp"
#include "cycler_simulator.hpp"
#include "kx/testsupport/device_program_rig.hpp"
#include "kx/testsupport/heartbeat_watch.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;
namespace xmlrpc_sim = kx::device::xmlrpc::sim;

// First entry of the simulator's list, with blocks 0 and 1; the tests expect the program to take
// this serial as its own identity and to publish every cycler event under it, whichever cycler the
// error came from.
const std::string MASTER = "CYC000000001";
const std::string SECOND = "CYC000000002";

// Each test gets a fresh rig and a fresh simulator from SetUp, so call counts, set answers and
// errors never carry over between tests.
class CyclerProgramTest : public kx::testsupport::DeviceProgramRig {
 protected:
  void SetUp() override {
    DeviceProgramRig::SetUp();
    // The list maps each serial to its block numbers; units are later addressed as serial,
    // underscore, block, e.g. CYC000000001_0, and SECOND's single unit as CYC000000002_5.
    simulator = std::make_unique<kx::device::cycler::sim::CyclerSimulator>(
        kx::device::cycler::CyclerList{{MASTER, {0, 1}}, {SECOND, {5}}});
    // Answers set here are keyed by method and argument list, so each cycler gets its own
    // nickname; a set without an argument list, as in the serial test, answers the call without
    // arguments.
    xmlrpc_sim::XmlRpcSimulator& device = simulator->device();
    device.set("getUserDefinedName", {MASTER}, XmlRpc::XmlRpcValue("Lab A"));
    device.set("getUserDefinedName", {SECOND}, XmlRpc::XmlRpcValue("Lab B"));
    device.set("getDeviceType", {SECOND}, 3000);
  }
  // The arguments must not be empty: their first element, the address, names the program's log and
  // process records, e.g. cycler_device_127.0.0.1.
  void start_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KX_DEVICE_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    start(argv, "cycler_device_" + arguments.front());
  }
  // Address and port are the two arguments the program's usage line asks for.
  void start_on_simulator() { start_program({"127.0.0.1", std::to_string(simulator->device().port())}); }
  /// An error of the list, stamped on the simulator's clock ("20240506T07:08:09").
  void add_error(int id, const std::string& code, const std::string& time, const std::string& serial = MASTER) {
    // The time is spliced after the fixed date prefix and the id is written as a string; e.g.
    // add_error(3, "624", "07:00:00") gives ErrorId "3", ErrorCode "624" and SerialNumber MASTER.
    simulator->add_error(xmlrpc_sim::from_json(R"({"Timestamp":{"dateTime":"20240506T)" + time +
                                               R"("},"ErrorSource":1,"ErrorCode":")" + code +
                                               R"(","ErrorId":")" + std::to_string(id) + R"(","SerialNumber":")" +
                                               serial + R"(","BlockId":0})"));
  }
  // Events of every cycler arrive on MASTER's deviceEvent topic; only objects whose eventTypeId
  // starts with "3664FW." count, rfind at position 0 being a starts-with test, and a missing id
  // reads as "" so it is skipped rather than throwing.
  std::vector<Json> cycler_events() const {
    std::vector<Json> found;
    for (const auto& event : payloads("korvalune/events/" + MASTER + "/deviceEvent")) {
      if (event.is_object() && event.value("eventTypeId", "").rfind("3664FW.", 0) == 0) {
        found.push_back(event);
      }
    }
    return found;
  }
  // A clean shutdown must end with exit code 0 within 10 s; a hang fails here, not in a later
  // test.
  void shutdown() {
    command({{"command", "shutdown"}});
    EXPECT_EQ(program->wait(10s), 0);
  }

  /// The HTTP status of a GET of the model path over the JSON server.
  static std::string status_of(std::uint16_t rest, const std::string& path) {
    // The body goes to /dev/null and only the status code is written, so the result is text such
    // as "200" or "404".
    return kx::testsupport::curl({"-o", "/dev/null", "-w", "%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(rest) + "/v1/items/" + path});
  }
  /// The value and quality of a variable over the JSON server.
  static Json variable(std::uint16_t rest, const std::string& path) {
    // The item's "value" member holds the value together with its quality; anything else yields a
    // null Json.
    const Json found = item(rest, path);
    return found.is_object() && found.contains("value") ? found.at("value") : Json();
  }
  // Polls with wait_for's default time-out; on time-out it records a non-fatal failure showing the
  // current and the expected value, so the test goes on to its later checks.
  bool wait_for_value(std::uint16_t rest, const std::string& path, const Json& expected) {
    const bool seen = wait_for([&] { return value(rest, path) == expected; });
    EXPECT_TRUE(seen) << path << ": " << value(rest, path).dump() << " instead of " << expected.dump();
    return seen;
  }
  // Counts exact matches of recorded call lines, which read as method and arguments joined by
  // spaces, e.g. "setUserDefinedName CYC000000001 Lab B".
  int calls_of(const std::string& line) const {
    int found = 0;
    for (const std::string& call : simulator->device().calls()) {
      found += call == line ? 1 : 0;
    }
    return found;
  }

  std::unique_ptr<kx::device::cycler::sim::CyclerSimulator> simulator;
};

// Argument errors and a bad port end with 1; a cycler that cannot be reached or gives an unusable
// serial ends with 0.
TEST_F(CyclerProgramTest, StartFailuresAndTheirExitCodes) {
  const std::string program_path = KX_DEVICE_PROGRAM;
  // Neither no argument nor only an address is enough: each prints the usage line and exits with
  // 1.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{program_path}, std::vector<std::string>{program_path, "127.0.0.1"}}) {
    ChildProcess usage(argv, {{"KX_ROOT", broker->root()}});
    EXPECT_EQ(usage.wait(10s), 1);
    EXPECT_EQ(usage.output(), "usage: " + program_path + " device_address device_port\n");
  }
  // A usage failure never gets as far as publishing an info log under the process name.
  EXPECT_TRUE(probe->on(ROOT + "/log/live/info/cycler_device_127.0.0.1").empty());

  // 70000 is above the largest TCP port, 65535, so parsing fails before any connection is tried.
  start_program({"127.0.0.1", "70000"});
  EXPECT_EQ(program->wait(10s), 1);
  EXPECT_TRUE(wait_for_log("error", "unexpected failure: invalid port value"));

  // Nothing listens on the port.
  start_program({"127.0.0.1", std::to_string(kx::testsupport::free_port())});
  // A refused connection is a normal end with exit code 0, given a longer wait for the connect
  // attempt.
  EXPECT_EQ(program->wait(20s), 0);
  EXPECT_TRUE(wait_for_log("info", "cycler disconnected. Exiting..."));

  // "CYC/1" is rejected as a serial, so the program stops before confirming itself.
  simulator->device().set("getSerialNumber", XmlRpc::XmlRpcValue("CYC/1"));
  start_on_simulator();
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for_log("error", "no proper serial number received from cycler"));
  // No payload on the process topic may be {"confirmed": true}.
  for (const auto& payload : payloads(proc())) {
    EXPECT_NE(payload, (Json{{"confirmed", true}}));
  }
}

TEST_F(CyclerProgramTest, IdlesWithTheMastersIdentityAndFollowsItsNickname) {
  // A third argument is ignored.
  start_program({"127.0.0.1", std::to_string(simulator->device().port()), "extra"});
  // A third argument is ignored, so the program still reaches idle.
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting cycler device service"));
  const Json data = metadata();
  EXPECT_EQ(data.at("class"), "cycler");
  EXPECT_EQ(data.at("manufacturer"), "korvalune");
  EXPECT_EQ(data.at("serial_number"), MASTER);
  EXPECT_EQ(data.at("nickname"), "Lab A");
  // The type matches the prefix of the event ids the cycler errors produce.
  EXPECT_EQ(data.at("type"), "3664");
  // The resource is the two arguments as given, address then port as text.
  EXPECT_EQ(data.at("resource"), (Json{"127.0.0.1", std::to_string(simulator->device().port())}));
  ASSERT_TRUE(probe->wait_on(proc() + "/heartbeat", 1));
  // 15000 ms is the heartbeat interval the program announces.
  EXPECT_EQ(payloads(proc() + "/heartbeat").back().at("interval"), 15000);

  simulator->device().set("getUserDefinedName", {MASTER}, XmlRpc::XmlRpcValue("Lab C"));
  // A nickname changed on the cycler is picked up without any command, within 5 s.
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Lab C"; }, 5s));

  // The process path is taken while the program still runs and checked for cleared records after
  // it has exited.
  const std::string process = proc();
  shutdown();
  EXPECT_TRUE(records_cleared(process));
}

TEST_F(CyclerProgramTest, RunningModelAndErrorEvents) {
  // Against the simulator clock of 07:08:09, errors 5 s, 20 s and about 8 minutes old; only one
  // event, code 1451, is expected from these three.
  add_error(1, "1451", "07:08:04");
  add_error(2, "1451", "07:07:49");
  add_error(3, "624", "07:00:00");
  start_on_simulator();
  ASSERT_TRUE(wait_for_state("idle"));
  // start_running moves the program to running and yields the JSON server's port.
  const std::uint16_t rest = start_running();

  // Each of the master's two blocks is named after the nickname with its block label; SECOND's
  // single unit carries the bare nickname.
  EXPECT_EQ(value(rest, "Units/" + MASTER + "_0/Name"), "Lab A Block 64");
  EXPECT_EQ(value(rest, "Units/" + MASTER + "_1/Name"), "Lab A Block 32");
  EXPECT_EQ(value(rest, "Units/" + SECOND + "_5/Name"), "Lab B");
  // Only the master's units carry the master class.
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
  // Telemetry names carry the same block label as the unit names.
  EXPECT_EQ(payloads(metadata_topic).back().at("data").value("name", ""), "Block Temperature Block 64");

  // Only one event is expected from the preloaded errors; checking its size first keeps front()
  // from reading an empty vector.
  ASSERT_TRUE(wait_for([&] { return cycler_events().size() == 1; }));
  EXPECT_EQ(cycler_events().front().at("eventTypeId"), "3664FW.1451");
  EXPECT_EQ(cycler_events().front().at("message"), "Program run was interrupted by mains failure.");
  EXPECT_EQ(cycler_events().front().at("severity"), "Alert");

  // Error 4 comes from SECOND, 5 has an unknown code, 6 is not a number and 7 comes from a serial
  // outside the list; only 4 and 7 raise events, taking the count from 1 to 3.
  add_error(4, "624", "07:08:00", SECOND);
  add_error(5, "3000", "07:08:00");
  add_error(6, "abc", "07:08:00");
  add_error(7, "1450", "07:08:00", "CYC000000009");
  ASSERT_TRUE(wait_for([&] { return cycler_events().size() == 3; }));
  EXPECT_TRUE(wait_for_log("warning", "no event was generated for unknown cycler error: 3000"));
  EXPECT_TRUE(wait_for_log("warning", "conversion not possible for cycler error: abc"));
  // Events keep the order of the error ids, and severity follows the code: 1451 is an Alert, 624
  // Informational.
  const std::vector<Json> raised = cycler_events();
  EXPECT_EQ(raised[1].at("eventTypeId"), "3664FW.624");
  EXPECT_EQ(raised[2].at("eventTypeId"), "3664FW.1450");
  EXPECT_EQ(raised[1].at("severity"), "Informational");

  // Later passes raise none of them again.
  const int calls = simulator->device().count("getErrorList");
  // Three more error-list reads mean three more passes, after which the count must still be 3, so
  // an error once seen is never raised twice.
  ASSERT_TRUE(wait_for([&] { return simulator->device().count("getErrorList") >= calls + 3; }));
  EXPECT_EQ(cycler_events().size(), 3u);
  shutdown();
}

TEST_F(CyclerProgramTest, RunningProgramsReadinessAndCyclersComingAndGoing) {
  xmlrpc_sim::XmlRpcSimulator& device = simulator->device();
  const std::vector<std::string> block = {MASTER, "0"};
  // These answers make block 0 of the master a running program, e.g. step 3 from the program
  // status and a remaining runtime of one hour.
  device.set("getStatus", block, 8);
  device.set("getCurrentProgramName", block, XmlRpc::XmlRpcValue("PCR1"));
  device.set("getProgramStatus", block, xmlrpc_sim::from_json("[3,0]"));
  device.set("getRemainingProgramRuntime", block, XmlRpc::XmlRpcValue("PT1H"));
  device.set("getProgramStartTime", block, xmlrpc_sim::from_json(R"({"dateTime":"20240506T07:07:09"})"));
  device.set("getLidStatus", block, 1);
  device.set("getBlockTemperature", block, 95.0);
  // Validation passed 91 days before the cycler's clock; self-test counts 9 runs of 10.
  device.set("getValidationInfo", {MASTER},
             xmlrpc_sim::from_json(R"({"LastResult":1,"Date":{"Enabled":true,"Interval":"P12M",)"
                                   R"("LastDate":{"dateTime":"20240205T07:08:09"}},"Programs":{"Enabled":false}})"));
  // The % stands for the runs of program B and is filled in by selftest_with; with the interval of
  // 10, 9 runs keep readiness Good.
  const std::string selftest = R"({"LastResult":0,"Date":{"Enabled":false},"Programs":{"Enabled":true,)"
                               R"("Interval":10,"RanPrograms":{"A":3,"B":%},"RanProgramsAt":{"B":4},)"
                               R"("RanProgramsTotal":{"B":120}}})";
  // Replaces the first % only; selftest_with(10) yields "B":10.
  const auto selftest_with = [&](int runs) {
    std::string record = selftest;
    record.replace(record.find('%'), 1, std::to_string(runs));
    return xmlrpc_sim::from_json(record);
  };
  device.set("getSelftestInfo", {MASTER}, selftest_with(9));
  start_on_simulator();
  ASSERT_TRUE(wait_for_state("idle"));
  const std::uint16_t rest = start_running();

  const std::string unit = "Units/" + MASTER + "_0/";
  const std::string active = unit + "Programming/ActiveProgram/";
  EXPECT_EQ(value(rest, unit + "UnitState"), "AutomaticallyRunning");
  EXPECT_EQ(value(rest, active + "State"), "Running");
  EXPECT_EQ(value(rest, active + "Name"), "PCR1");
  EXPECT_EQ(value(rest, active + "StepName"), "Step 3");
  EXPECT_EQ(value(rest, unit + "Functions/Lid/State"), "Opened");
  const Json duration = value(rest, active + "ProgramDuration");
  const Json runtime = value(rest, active + "ProgramRuntime");
  ASSERT_TRUE(duration.is_string() && runtime.is_string()) << duration << runtime;
  const long long duration_ms = kx::gateway::CalendarDuration(duration.get<std::string>()).to_milliseconds();
  const long long runtime_ms = kx::gateway::CalendarDuration(runtime.get<std::string>()).to_milliseconds();
  // The duration covers at least the hour still to go and at most that hour plus the runtime so
  // far and 2 s of slack, so it is derived from remaining time plus runtime.
  EXPECT_GE(duration_ms, 3600000);
  EXPECT_LE(duration_ms, 3600000 + runtime_ms + 2000) << duration << " " << runtime;
  const std::string lid_metadata = "korvalune/telemetry/" + MASTER + "/dispatcher/lid_0/metaData";
  ASSERT_TRUE(probe->wait_on(lid_metadata, 1));
  // The lid's Opened state is published once, not again on each pass that reads the same state.
  int opened = 0;
  for (const Json& payload : payloads(lid_metadata)) {
    opened += payload.at("data").value("state", "") == "Opened" ? 1 : 0;
  }
  EXPECT_EQ(opened, 1);

  const std::string master = "Devices/" + MASTER + "/";
  EXPECT_EQ(value(rest, master + "OperationalReadiness"), "Good");
  // 120 comes from RanProgramsTotal and 4 from RanProgramsAt of program B; a LastResult of 1 reads
  // as Passed.
  EXPECT_EQ(value(rest, master + "ServiceInformation/TotalOperationCycles"), 120);
  EXPECT_EQ(value(rest, master + "VendorRecurringTasks/Selftest/OperationCyclesLast"), 4);
  EXPECT_EQ(value(rest, master + "VendorRecurringTasks/Validation/LastResult"), "Passed");

  // Each step changes what the next pass shows in one go.
  device.set("getSelftestInfo", {MASTER}, selftest_with(10));
  // The self-test now counts 10 runs of 10 and the status turns to a pause, both before the same
  // pass.
  device.set("getStatus", block, 9);
  wait_for_value(rest, active + "State", "ManuallyPaused");
  EXPECT_EQ(value(rest, unit + "UnitState"), "Paused");
  // Readiness turns Bad in the same pass that shows the pause.
  EXPECT_EQ(value(rest, master + "OperationalReadiness"), "Bad");
  device.set("getStatus", block, 8);
  wait_for_value(rest, active + "State", "Running");

  // The program ends while a secondary leaves the list.
  device.set("getCurrentProgramName", block, XmlRpc::XmlRpcValue(""));
  simulator->remove(SECOND);
  wait_for_value(rest, active + "State", "Idle");
  // Each program detail turns badNotConnected with an empty or zero value, while State stays good
  // and reads Idle.
  for (const char* child : {"Name", "StepName", "ProgramDuration", "ProgramRuntime", "ProgramStartTime"}) {
    EXPECT_EQ(variable(rest, active + child).value("quality", ""), "badNotConnected") << child;
  }
  EXPECT_EQ(value(rest, active + "Name"), "");
  EXPECT_EQ(value(rest, active + "StepName"), "");
  EXPECT_EQ(kx::gateway::CalendarDuration(value(rest, active + "ProgramDuration").get<std::string>())
                .to_milliseconds(),
            0);
  EXPECT_EQ(variable(rest, active + "State").value("quality", ""), "good");
  // A cycler that left the list loses both its unit and its device item, so both answer 404.
  EXPECT_TRUE(wait_for([&] { return status_of(rest, "Units/" + SECOND + "_5") == "404"; }));
  EXPECT_EQ(status_of(rest, "Devices/" + SECOND), "404");

  // It comes back while a program starts.
  simulator->put(SECOND, {5});
  device.set("getCurrentProgramName", block, XmlRpc::XmlRpcValue("PCR1"));
  wait_for_value(rest, "Units/" + SECOND + "_5/Name", "Lab B");
  EXPECT_EQ(value(rest, "Devices/" + SECOND + "/Name"), "Lab B");
  EXPECT_EQ(value(rest, active + "State"), "Running");

  // The master's blocks shrink: rebuilt with the one block, running on.
  simulator->put(MASTER, {0});
  EXPECT_TRUE(wait_for([&] { return status_of(rest, "Units/" + MASTER + "_1") == "404"; }));
  wait_for_value(rest, unit + "Name", "Lab A");
  wait_for_value(rest, active + "State", "Running");
  EXPECT_EQ(metadata().value("state", ""), "running");

  // The master answers no more while running.
  device.fault("getCyclerList");
  EXPECT_EQ(program->wait(30s), 0);
  EXPECT_TRUE(wait_for_log("info", "cycler disconnected. Exiting..."));
}

// A master that goes silent in the middle of a pass, at the real call time-out: the failed
// per-cycler call is not followed by a cycler-list read from the same silent master, so the
// program is lost (and ends) within the heartbeat interval it announces.
TEST_F(CyclerProgramTest, AMasterSilentInThePassIsLostWithinTheHeartbeatInterval) {
  start_on_simulator();
  // The watch is started before idle so it sees every heartbeat from the first one.
  const kx::testsupport::HeartbeatWatch beats = watch_heartbeat();
  ASSERT_TRUE(wait_for_state("idle"));
  (void)start_running();
  // Enough beats must have arrived for the interval check to mean something.
  ASSERT_TRUE(beats.wait_long_enough());
  // From a unit's first reading on, nothing is answered.
  const std::size_t answered = simulator->device().calls().size();
  // From the next getStatus on, the simulator answers nothing.
  simulator->device().silent_from("getStatus");
  EXPECT_EQ(program->wait(60s), 0);
  EXPECT_TRUE(wait_for_log("info", "cycler disconnected. Exiting..."));
  // The final heartbeat message has an empty payload once the program has ended.
  ASSERT_TRUE(wait_for([&] { return !probe->on(proc() + "/heartbeat").empty() &&
                                    probe->on(proc() + "/heartbeat").back().payload.empty(); }));
  EXPECT_TRUE(beats.kept());
  // The silent call was the last one.
  const std::vector<std::string> calls = simulator->device().calls();
  ASSERT_GT(calls.size(), answered);
  // No call follows the silent getStatus, so no cycler-list read was tried on the silent master.
  EXPECT_EQ(calls.back().rfind("getStatus ", 0), 0u) << calls.back();
  // The silent getStatus was also the first one since the count was taken.
  for (std::size_t index = answered; index + 1 < calls.size(); ++index) {
    EXPECT_NE(calls[index].rfind("getStatus ", 0), 0u) << calls[index];
  }
}

TEST_F(CyclerProgramTest, NicknamesFromTheCommandAndFromOpcWritesReachTheCyclers) {
  // Device data that cannot be used is warned about once and the program runs on.
  xmlrpc_sim::XmlRpcSimulator& device = simulator->device();
  // A date task without an interval is logged with an empty interval, ''.
  device.set("getValidationInfo", {MASTER},
             xmlrpc_sim::from_json(R"({"LastResult":1,"Date":{"Enabled":true},"Programs":{"Enabled":false}})"));
  // P0M is refused as a zero interval.
  device.set("getSelftestInfo", {MASTER},
             xmlrpc_sim::from_json(R"({"LastResult":1,"Date":{"Enabled":true,"Interval":"P0M"},)"
                                   R"("Programs":{"Enabled":false}})"));
  const std::vector<std::string> block = {MASTER, "1"};
  device.set("getStatus", block, 8);
  device.set("getCurrentProgramName", block, XmlRpc::XmlRpcValue("PCR1"));
  // An empty program status gives block 1 no step and logs a warning.
  device.set("getProgramStatus", block, xmlrpc_sim::from_json("[]"));
  device.set("getRemainingProgramRuntime", block, XmlRpc::XmlRpcValue("PT1H"));
  start_on_simulator();
  ASSERT_TRUE(wait_for_state("idle"));
  // The OPC port is passed to start_running so the SOAP write below can reach it.
  const std::uint16_t opc = kx::testsupport::free_port();
  const std::uint16_t rest = start_running(opc);

  EXPECT_TRUE(wait_for_log("warning", "invalid interval '' of task Validation on " + MASTER));
  EXPECT_TRUE(wait_for_log("warning", "invalid interval 'P0M' of task Selftest on " + MASTER));
  const std::string no_step = MASTER + "_1 program step: bad value from the cycler: empty program status";
  EXPECT_TRUE(wait_for_log("warning", no_step));
  // A status without a step names no step.
  const Json step = item(rest, "Units/" + MASTER + "_1/Programming/ActiveProgram/StepName");
  ASSERT_TRUE(step.is_object()) << step;
  // The item nests value and quality under "value": the step is empty with badDeviceFailure.
  EXPECT_EQ(step["value"]["value"], "") << step;
  EXPECT_EQ(step["value"]["quality"], "badDeviceFailure") << step;

  // The command's nickname is written to the cycler once, and every unit name is rebuilt from it
  // with its block label.
  command({{"command", "set_nickname"}, {"parameter", {{"nickname", "Lab B"}}}});
  wait_for_value(rest, "Units/" + MASTER + "_0/Name", "Lab B Block 64");
  EXPECT_EQ(value(rest, "Units/" + MASTER + "_1/Name"), "Lab B Block 32");
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Lab B"; }));
  EXPECT_EQ(calls_of("setUserDefinedName " + MASTER + " Lab B"), 1);
  // The secondary held "Lab B" already.
  EXPECT_EQ(calls_of("setUserDefinedName " + SECOND + " Lab B"), 0);

  // An OPC XML-DA Write of unit _0's name; the block label is part of the written value.
  const std::string write =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
      "<soap:Body><Write xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\" ReturnValuesOnReply=\"true\">"
      "<ItemList><Items ItemName=\"Units/" +
      MASTER +
      "_0/Name\"><Value xsi:type=\"xsd:string\">Lab C Block 64</Value></Items></ItemList></Write>"
      "</soap:Body></soap:Envelope>";
  const std::string answer =
      kx::testsupport::curl({"-X", "POST", "-H", "Content-Type: text/xml; charset=utf-8", "-H",
                             "SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/Write\"", "--data-binary",
                             write, "http://127.0.0.1:" + std::to_string(opc) + "/"});
  EXPECT_NE(answer.find("WriteResponse"), std::string::npos) << answer;
  // The block label is stripped, so the cycler receives just "Lab C".
  EXPECT_EQ(calls_of("setUserDefinedName " + MASTER + " Lab C"), 1);
  wait_for_value(rest, "Devices/" + MASTER + "/Name", "Lab C");
  // The other block and the device follow the new nickname.
  wait_for_value(rest, "Units/" + MASTER + "_1/Name", "Lab C Block 32");

  // Refused: five attempts about 33 ms apart, then the warning; the names follow the cycler again.
  std::mutex mutex;
  // The mutex guards the attempt times between the call hook and the checks below.
  std::vector<std::chrono::steady_clock::time_point> attempts;
  simulator->device().on_call([&](const std::string& line) {
    if (line == "setUserDefinedName " + MASTER + " Lab D") {
      std::lock_guard<std::mutex> lock(mutex);
      attempts.push_back(std::chrono::steady_clock::now());
    }
  });
  // With nicknames refused, the program retries and then warns.
  simulator->refuse_nicknames(true);
  command({{"command", "set_nickname"}, {"parameter", {{"nickname", "Lab D"}}}});
  EXPECT_TRUE(wait_for_log("warning",
                           "writing nickname Lab D to device " + MASTER +
                               " not possible. Please make sure you are using the latest firmware for your device."));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // At least five attempts, and between the first five each gap is at least 33 ms and under 1 s.
    ASSERT_GE(attempts.size(), 5u);
    for (std::size_t index = 1; index < 5; ++index) {
      const auto gap = attempts[index] - attempts[index - 1];
      EXPECT_GE(gap, 33ms) << index;
      EXPECT_LT(gap, 1s) << index;
    }
  }
  // The hook is removed before the test leaves the scope that owns mutex and attempts.
  simulator->device().on_call({});
  // After the refusal the names follow the cycler again and show its last accepted nickname, Lab
  // C.
  wait_for_value(rest, "Units/" + MASTER + "_0/Name", "Lab C Block 64");
  // Although every pass meets the same bad data, each warning is logged exactly once.
  for (const std::string& warning : {"invalid interval '' of task Validation on " + MASTER,
                                     "invalid interval 'P0M' of task Selftest on " + MASTER,
                                     no_step}) {
    int seen = 0;
    for (const Json& record : payloads(ROOT + "/log/live/warning/" + logger_id)) {
      seen += record.value("message", "") == warning ? 1 : 0;
    }
    EXPECT_EQ(seen, 1) << warning;
  }
  shutdown();
}

}  // namespace
