// kxdevspectrometer as a child of the test, against the spectrometer simulator program on a
// loopback address, a real broker and a second client; the model read over the JSON server, a
// name written over OPC XML-DA. The model itself is the mapping tests'.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/testsupport/device_program_rig.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "soap_test_support.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const std::string SPM_SERIAL = "SPM000000001";

class SpectrometerProgramTest : public kx::testsupport::DeviceProgramRig {
 protected:
  void SetUp() override {
    DeviceProgramRig::SetUp();
    ASSERT_EQ(::mkfifo(files.file("control").c_str(), 0600), 0);
  }
  // The program goes before its simulator and the files it uses.
  void TearDown() override { program.reset(); }

  /// The simulator of the model code; returns when it is ready.
  void start_simulator(const std::string& type, const std::string& serial = SPM_SERIAL) {
    simulator = std::make_unique<ChildProcess>(std::vector<std::string>{
        KXSIM_SPECTROMETER, "--type", type, "--serial", serial, "--control", files.file("control"), "--wire",
        files.file("wire")});
    ASSERT_TRUE(wait_for([&] { return simulator->output().find("READY") != std::string::npos; }))
        << simulator->output();
    const std::string ready = simulator->output();
    port = ready.substr(ready.rfind(':') + 1, ready.find_first_not_of("0123456789", ready.rfind(':') + 1) -
                                                  ready.rfind(':') - 1);
    control({"set getUserDefinedName \"Reader 1\"", "set getMainboardPCBAID \"MB-1\""});
  }
  void control(const std::vector<std::string>& lines) { write_control(files.file("control"), lines); }
  void start_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KX_DEVICE_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    start(argv, "spectrometer_device_" + arguments.front());
  }
  void start_on_simulator() { start_program({"127.0.0.1", port}); }

  /// The calls the simulator received, one line each ("method word …").
  std::vector<std::string> wire() const {
    std::ifstream in(files.file("wire"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  int calls(const std::string& line) const {
    int count = 0;
    for (const auto& call : wire()) {
      count += call == line ? 1 : 0;
    }
    return count;
  }
  /// Waits until the program made that many more passes (one nickname reading each).
  bool wait_passes(int passes) const {
    const int before = calls("getUserDefinedName");
    return wait_for([&] { return calls("getUserDefinedName") >= before + passes; }, 20s);
  }
  /// The instrument's clock set to the gateway's whole second now plus the seconds, as a control
  /// line.
  static std::string clock_ahead(int seconds) {
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm local{};
    ::localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H:%M:%S", &local);
    return std::string("set getDate {\"dateTime\":\"") + text + "\"}";
  }
  std::vector<Json> own_events() const {
    std::vector<Json> found;
    for (const auto& event : payloads("korvalune/events/" + SPM_SERIAL + "/deviceEvent")) {
      if (event.is_object() && event.value("eventTypeId", "").rfind("346xFW.", 0) == 0) {
        found.push_back(event);
      }
    }
    return found;
  }
  int log_count(const std::string& level, const std::string& text) const {
    int count = 0;
    for (const auto& payload : payloads(ROOT + "/log/live/" + level + "/" + logger_id)) {
      count += payload.is_object() && payload.value("message", "") == text ? 1 : 0;
    }
    return count;
  }
  Json value(const std::string& path) const { return DeviceProgramRig::value(rest, path); }
  bool wait_for_value(const std::string& path, const Json& expected) const {
    return wait_for([&] { return value(path) == expected; });
  }
  void shutdown() {
    command({{"command", "shutdown"}});
    EXPECT_EQ(program->wait(10s), 0);
  }

  kx::testsupport::TempDir files;
  std::unique_ptr<ChildProcess> simulator;
  std::string port;
  std::uint16_t rest = 0;
};

TEST_F(SpectrometerProgramTest, StartFailuresAndTheirExitCodes) {
  const std::string program_path = KX_DEVICE_PROGRAM;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{program_path}, std::vector<std::string>{program_path, "127.0.0.1"}}) {
    ChildProcess usage(argv, {{"KX_ROOT", broker->root()}});
    EXPECT_EQ(usage.wait(10s), 1);
    EXPECT_EQ(usage.output(), "usage: " + program_path + " device_address device_port\n");
  }
  EXPECT_TRUE(probe->on(ROOT + "/log/live/info/spectrometer_device_127.0.0.1").empty());

  start_program({"127.0.0.1", "70000"});
  EXPECT_EQ(program->wait(10s), 1);
  EXPECT_TRUE(wait_for_log("error", "unexpected failure: invalid port value"));

  // Nothing listens on the port.
  start_program({"127.0.0.1", std::to_string(kx::testsupport::free_port())});
  EXPECT_EQ(program->wait(20s), 0);
  EXPECT_TRUE(wait_for_log("info", "spectrometer disconnected. Exiting..."));
  for (const auto& payload : payloads(proc())) {
    EXPECT_NE(payload, (Json{{"confirmed", true}}));
  }

  // A serial number that cannot name the device is refused before anything is confirmed.
  start_simulator("3463", "SPM 1");
  start_on_simulator();
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for_log("error", "no proper serial number received from spectrometer"));
  for (const auto& payload : payloads(proc())) {
    EXPECT_NE(payload, (Json{{"confirmed", true}}));
  }
}

TEST_F(SpectrometerProgramTest, IdlesWithTheInstrumentsIdentityUntilItIsLost) {
  start_simulator("3463");
  // A third argument is ignored.
  start_program({"127.0.0.1", port, "extra"});
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting spectrometer device service"));
  EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
  const Json data = metadata();
  EXPECT_EQ(data.at("class"), "spectrometer");
  EXPECT_EQ(data.at("manufacturer"), "Korvalune");
  EXPECT_EQ(data.at("serial_number"), SPM_SERIAL);
  EXPECT_EQ(data.at("type"), "3463");
  EXPECT_EQ(data.at("nickname"), "Reader 1");
  EXPECT_EQ(data.at("resource"), (Json{"127.0.0.1", port}));
  ASSERT_TRUE(probe->wait_on(proc() + "/heartbeat", 1));
  EXPECT_EQ(payloads(proc() + "/heartbeat").back().at("interval"), 20000);

  // The idle loop follows the instrument's name.
  control({"set getUserDefinedName \"Reader 9\""});
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Reader 9"; }, 5s));

  const std::string process = proc();
  control({"down"});
  EXPECT_EQ(program->wait(15s), 0);
  EXPECT_TRUE(wait_for_log("info", "spectrometer disconnected. Exiting..."));
  EXPECT_TRUE(records_cleared(process));
}

// The kinetic model running: its model and telemetry, its own events, its tasks, a name written
// over OPC and firmware that lacks a method. Takes about 20 s of real time (ten passes at the end).
TEST_F(SpectrometerProgramTest, KineticModelRunning) {
  start_simulator("3463");
  control({"set isTemperatureControlActive true", "set getTemperatureSetpoint 37.0", "set getTemperature 36.5",
           "set getUTCOffsetMinutes -120", R"(set getSelftestResult [["Lamp",3]])", "set getSelftestInterval 7",
           R"(set getCalibrationDate [["Wavelength",{"dateTime":"20240401T09:00:00"}]])"});
  start_on_simulator();
  ASSERT_TRUE(wait_for_state("idle"));
  // Well over the tolerance (the mapping test checks its bound) also when the model is built
  // seconds later on a loaded machine: the instrument's clock stands still.
  control({clock_ahead(90)});
  const std::uint16_t opc = kx::testsupport::free_port();
  rest = start_running(opc);

  const std::string unit = "Units/" + SPM_SERIAL;
  const std::string device = "Devices/" + SPM_SERIAL;
  EXPECT_EQ(value(unit + "/UnitState"), "ManuallyRunning");
  EXPECT_EQ(value(unit + "/Functions/Kinetic/PV"), 36.5);
  EXPECT_EQ(value(unit + "/Functions/Kinetic/SP"), 37.0);
  EXPECT_EQ(value(unit + "/General/KeyFunctions"), Json::array({"../Functions/Kinetic"}));
  EXPECT_EQ(value(device + "/Time/CurrentOffsetUTC"), "-PT7200S");
  EXPECT_EQ(value(device + "/EventCatalog/EventCatalogId"), "Spectrometer kinetic");
  const std::string tasks = device + "/VendorRecurringTasks/";
  EXPECT_EQ(value(tasks + "LampSelftest/ItemName"), "Lamp selftest");
  EXPECT_EQ(value(tasks + "LampSelftest/LastResult"), "Passed");
  EXPECT_EQ(value(tasks + "LampSelftest/CalendarInterval"), "PT604800S");
  EXPECT_EQ(value(tasks + "WavelengthCalibration/ItemName"), "Wavelength calibration");
  EXPECT_EQ(value(tasks + "WavelengthCalibration/Enabled"), true);
  const std::string information = "korvalune/device/" + SPM_SERIAL + "/deviceInformation";
  ASSERT_TRUE(probe->wait_on(information, 1));
  const Json general = payloads(information).back().at("data").at("generalInfo");
  EXPECT_EQ(general.at("softwarePlatform"), "lumivane-linux");
  EXPECT_EQ(general.at("softwareRevision"), "2.10.0.7");
  EXPECT_EQ(general.at("hardwareRevision"), "MB-1");
  EXPECT_EQ(general.at("deviceName"), "Reader 1");
  const std::string metadata_topic = "korvalune/telemetry/" + SPM_SERIAL + "/dispatcher/temperature/metaData";
  ASSERT_TRUE(probe->wait_on(metadata_topic, 1));
  EXPECT_EQ(payloads(metadata_topic).back().at("data").value("name", ""), "Tempertaure");

  ASSERT_TRUE(wait_for([&] { return own_events().size() == 1; }));
  EXPECT_EQ(own_events().front().at("eventTypeId"), "346xFW.1");
  EXPECT_EQ(own_events().front().at("message"),
            "The time difference between the device and the system could affect functionality");
  EXPECT_EQ(own_events().front().at("severity"), "Warning");

  const struct {
    std::string method;
    std::string type_id;
    std::string message;
  } methods[] = {
      {"M1", "346xFW.2", "Method \"M1\" loaded"},
      {"M2", "346xFW.2", "Method \"M2\" loaded"},
      {"", "346xFW.3", "Method \"M2\" unloaded"},
  };
  for (const auto& m : methods) {
    SCOPED_TRACE(m.method);
    const std::size_t before = own_events().size();
    control({"set getLoadedMethod \"" + m.method + "\""});
    ASSERT_TRUE(wait_for([&] { return own_events().size() == before + 1; }));
    EXPECT_EQ(own_events().back().at("eventTypeId"), m.type_id);
    EXPECT_EQ(own_events().back().at("message"), m.message);
    EXPECT_EQ(own_events().back().at("severity"), "Informational");
    EXPECT_EQ(value(unit + "/Programming/ActiveProgram/Name"), m.method);
    EXPECT_EQ(value(unit + "/Programming/ActiveProgram/TotalSteps"), m.method.empty() ? 0 : 1);
  }

  // A self-test that cannot name a task: one warning, the others still kept, the program goes on.
  control({R"(set getSelftestResult [["Lamp 2",3],["Lamp",2]])"});
  EXPECT_TRUE(wait_for_value(tasks + "LampSelftest/LastResult", "Failed"));

  control({"set isTemperatureControlActive false"});
  EXPECT_TRUE(wait_for_value(unit + "/UnitState", "Idle"));
  EXPECT_EQ(value(unit + "/Functions/Kinetic/State"), "Off");
  EXPECT_EQ(value(unit + "/General/KeyFunctions"), Json::array());

  // The unit's Name written over OPC goes to the instrument, and the metadata follows.
  namespace soap = kx::information_model::opc::test;
  const soap::HttpAnswer written = soap::curl(
      "http://127.0.0.1:" + std::to_string(opc) + "/",
      soap::envelope("<Write " + soap::DA + " ReturnValuesOnReply=\"false\"><ItemList><Items ItemName=\"" + unit +
                    "/Name\"><Value xsi:type=\"xsd:string\">Reader 2</Value></Items></ItemList></Write>"));
  EXPECT_EQ(written.status, "HTTP/1.1 200 OK") << written.body;
  EXPECT_TRUE(wait_for([&] { return calls("setUserDefinedName Reader 2") == 1; }));
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Reader 2"; }));
  EXPECT_TRUE(wait_for_value(device + "/Name", "Reader 2"));

  // Firmware without the clock offset: one warning over many passes. Every pass reads the offset,
  // so a repeated warning would come with the second faulty pass; at the start of the fourth pass
  // at least two have failed and a running period (1 s) has passed since.
  control({"fault getUTCOffsetMinutes"});
  ASSERT_TRUE(wait_passes(4));
  EXPECT_EQ(log_count("warning", "method not supported by device firmware"), 1);
  EXPECT_EQ(log_count("warning", "ignoring selftest 'Lamp 2'"), 1);
  EXPECT_FALSE(program->wait(0ms).has_value());
  shutdown();
}

// A plain model whose firmware lacks the flash count, its clock 60 s ahead: no clock event, one
// warning, and the service runs until the instrument is lost.
TEST_F(SpectrometerProgramTest, PlainModelWithoutFlashCount) {
  start_simulator("3466");
  control({"fault getFlashCount", "set getSelftestResult []", "set getCalibrationDate []"});
  start_on_simulator();
  ASSERT_TRUE(wait_for_state("idle"));
  control({clock_ahead(60)});
  rest = start_running();
  EXPECT_EQ(value("Devices/" + SPM_SERIAL + "/EventCatalog/EventCatalogId"), "Spectrometer");
  ASSERT_TRUE(wait_passes(3));
  EXPECT_EQ(log_count("warning", "method not supported by device firmware"), 1);
  EXPECT_TRUE(own_events().empty());
  EXPECT_EQ(value("Units/" + SPM_SERIAL + "/UnitState"), "Idle");

  // The instrument lost while running ends the program at the next pass.
  control({"down"});
  EXPECT_EQ(program->wait(15s), 0);
  EXPECT_TRUE(wait_for_log("info", "spectrometer disconnected. Exiting..."));
}

}  // namespace
