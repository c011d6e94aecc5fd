// kxdevshaker as a child of the test, against the shaker simulator, a real broker and a second
// client; the model read over the JSON server.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/device_program_rig.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

// Serial the simulator reports by default; the metadata, the model paths and the data directory
// checks all key on it.
const std::string SHAKER_SERIAL_NUMBER = "ZQ12ABC123";

// Every test builds its own simulator and child program from the rig, so no state carries between
// tests except what a test restarts itself, as StartFailures does per case.
class ShakerProgramTest : public kx::testsupport::SimulatedDeviceRig {
 protected:
  // The simulator is handed this path with --wire and records there the command lines it receives;
  // wire() reads them back.
  std::string wire_path() const { return files.file("wire"); }

  /// The simulator behind <temp>/ttyUSB6; returns when it is ready.
  void start_simulator(const std::string& serial = SHAKER_SERIAL_NUMBER, const std::vector<std::string>& flags = {}) {
    // The version is sent with a tab between its two parts; the running test expects it joined
    // with a space as "V1.2 C3.4" in the device information and split into "V1.2" and "C3.4" for
    // the two PCB revisions.
    std::vector<std::string> options = {"--serial", serial, "--version", "V1.2\tC3.4", "--wire", wire_path()};
    // Extra simulator flags go after the fixed options, so a caller can add switches such as
    // --any-line without repeating serial, version and wire.
    options.insert(options.end(), flags.begin(), flags.end());
    SimulatedDeviceRig::start_simulator(KXSIM_SHAKER, "ttyUSB6", options);
  }
  // The device file is the program's only argument; StartFailures shows that with none it prints
  // its usage line and exits with 1.
  void start_program(const std::string& device_file) { start({KX_DEVICE_PROGRAM, device_file}, "shaker_device_ttyUSB6"); }

  /// The command lines the simulator received, in hex, one per line.
  std::vector<std::string> wire() const {
    // The file is re-read in full on each call, so later calls also see lines written since; a
    // missing file yields an empty list because the loop never runs.
    std::ifstream in(wire_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  /// The first error line of the program that starts with the prefix; empty when none does.
  std::string error_starting(const std::string& prefix) const {
    // Payloads are scanned in publish order and the first match wins; a payload that is not an
    // object counts as an empty message.
    for (const auto& payload : payloads(ROOT + "/log/live/error/" + logger_id)) {
      const std::string message = payload.is_object() ? payload.value("message", "") : "";
      // rfind with position 0 only matches at the start, so this is a starts-with test that also
      // matches longer messages, such as an open failure followed by the system's error text.
      if (message.rfind(prefix, 0) == 0) return message;
    }
    return {};
  }

  Json general_info(const std::string& serial) const {
    const std::string information = "korvalune/device/" + serial + "/deviceInformation";
    // Takes the last payload on the device's information topic once at least one has arrived; if
    // none comes, the result is a null Json.
    return probe->wait_on(information, 1) ? payloads(information).back().at("data").at("generalInfo") : Json();
  }
};

TEST_F(ShakerProgramTest, IdleIdentityHeartbeatsAndUnplug) {
  start_simulator();
  start_program(link);
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting shaker device service"));
  // The process record's last payload must carry only the confirmation once the program reaches
  // idle.
  EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
  EXPECT_EQ(metadata(), (Json{{"class", "shaker"},
                              {"type", "ZQ12"},
                              {"name", "Tavrino 12 Shaker"},
                              {"serial_number", SHAKER_SERIAL_NUMBER},
                              {"nickname", ""},
                              {"manufacturer", "Korvalune"},
                              {"state", "idle"},
                              {"resource", {link}}}));
  const std::string beat = proc() + "/heartbeat";
  ASSERT_TRUE(probe->wait_on(beat, 1));
  // Beats are counted before waiting so that three new ones must arrive, not three in total.
  const std::size_t beats = probe->on(beat).size();
  ASSERT_TRUE(wait_for([&] { return probe->on(beat).size() >= beats + 3; }, 8s));
  const auto stamps = heartbeat_stamps();
  // With three new beats, the indices beats - 1 and beats + 2 span three gaps, and that span must
  // reach at least 1500 in the stamps' units, although each beat announces an interval of 20000.
  EXPECT_GE(stamps.at(beats + 2) - stamps.at(beats - 1), 1500);
  EXPECT_EQ(parse(probe->on(beat).back().payload).at("interval"), 20000);
  // The probe's "RI" and the one "RN", then only "RI", one per idle pass.
  const std::vector<std::string> lines = wire();
  // Five lines are the probe's RI, the single RN, and at least three idle-pass RI lines.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "52 49 0d");
  EXPECT_EQ(lines[1], "52 4e 0d");
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "52 49 0d") << i;
  }

  // The process topic is saved before the unplug, so records_cleared checks the records of the run
  // that is ending.
  const std::string process = proc();
  control({"unplug"});
  // An unplugged shaker is a normal end, so the exit code is 0, not 1.
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for([&] { return log_has("info", "shaker disconnected. Exiting..."); }));
  EXPECT_TRUE(records_cleared(process));
}

TEST_F(ShakerProgramTest, StartFailures) {
  {
    ChildProcess usage({KX_DEVICE_PROGRAM}, {{"KX_ROOT", broker->root()}});
    EXPECT_EQ(usage.wait(10s), 1);
    EXPECT_EQ(usage.output(), std::string("Usage: ") + KX_DEVICE_PROGRAM + " device_file\n");
  }
  // Each case pairs a simulator setup with the exit code and the log line it must produce; the two
  // zero-exit cases still differ in log level.
  const struct {
    std::string what;
    std::string serial;
    std::vector<std::string> controls;
    std::string device_file;
    int exit_code;
    std::string level;
    std::string line;
  } cases[] = {
      {"switched off", SHAKER_SERIAL_NUMBER, {"mute"}, "", 0, "info", "shaker disconnected. Exiting..."},
      {"wrong echo", SHAKER_SERIAL_NUMBER, {"echo-wrong"}, "", 1, "error", "unexpected failure: Unexpected echo: ri\r"},
      {"no device file", SHAKER_SERIAL_NUMBER, {}, "/nonexistent/ttyUSB6", 1, "error", "unexpected failure: open"},
      {"serial no name", "ZQ/1", {}, "", 0, "error", "no proper serial number received from shaker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the probe keeps messages from earlier cases out of the log and record checks.
    probe->clear();
    start_simulator(c.serial);
    // Controls are sent before the program starts, so the simulator misbehaves from the very first
    // command.
    if (!c.controls.empty()) control(c.controls);
    const auto started = std::chrono::steady_clock::now();
    start_program(c.device_file.empty() ? link : c.device_file);
    EXPECT_EQ(program->wait(20s), c.exit_code);
    if (c.what == "switched off") {
      // A silent shaker is only declared switched off after the program has waited at least 900 ms
      // from its start.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    }
    if (c.level == "info") {
      EXPECT_TRUE(wait_for([&] { return log_has("info", c.line); }));
    } else {
      // Error cases match by prefix only, because the program appends details such as the system's
      // error text.
      EXPECT_TRUE(wait_for([&] { return !error_starting(c.line).empty(); }));
      if (c.what == "no device file") {
        EXPECT_NE(error_starting(c.line).find("No such file or directory"), std::string::npos);
      }
    }
    // A failed start may leave either no process record at all or one whose last payload is null.
    EXPECT_TRUE(payloads(proc()).empty() || payloads(proc()).back().is_null());
    // Resetting the child before the next case makes sure the next program owns the device and the
    // log topics alone.
    program.reset();
  }
}

// The constructor's "RN" goes unanswered, the ones after it would be answered: the substitute
// serial number is the identity everywhere for the whole run.
TEST_F(ShakerProgramTest, OneIdentityWhenSilentOnEverySecondRN) {
  start_simulator();
  control({"flaky RN"});
  start_program(link);
  ASSERT_TRUE(wait_for_state("idle", 20s));
  const std::string serial = metadata().at("serial_number");
  // The substitute identity starts with "SHAKER", and the type falls back to "ZQ4x".
  EXPECT_EQ(serial.rfind("SHAKER", 0), 0u) << serial;
  EXPECT_EQ(metadata().at("type"), "ZQ4x");
  start_running();
  EXPECT_EQ(general_info(serial).value("serialNumber", ""), serial);
  EXPECT_EQ(value("/Devices/" + serial + "/General/SerialNumber"), serial);
  EXPECT_EQ(value("/Units/" + serial + "/UnitState"), "Idle");
  EXPECT_EQ(metadata().at("serial_number"), serial);
  // No exit within 2 s means the unanswered RN did not end the run.
  EXPECT_FALSE(program->wait(2s).has_value());
  // Later RN answers with the real serial must not create a data directory under it, so the
  // identity never switches.
  EXPECT_FALSE(std::filesystem::exists(broker->root() + "/data/devices/" + SHAKER_SERIAL_NUMBER));
}

// What only the running program shows: device information, the model, telemetry and a profile
// from its start to its end.
TEST_F(ShakerProgramTest, RunningShakerAndItsProfile) {
  start_simulator();
  // Readings are set before the program starts, so the first telemetry already carries them.
  control({"set RV 250 37.0 55.0 0.0 1 0", "set RS 300 37.0 0.0 0.0 0 0", "set PM 0 0 0"});
  start_program(link);
  ASSERT_TRUE(wait_for_state("idle"));
  start_running();

  const Json general = general_info(SHAKER_SERIAL_NUMBER);
  EXPECT_EQ(general.value("softwareRevision", ""), "V1.2 C3.4");
  EXPECT_EQ(general.value("deviceModel", ""), "Tavrino 12 Shaker");
  const std::string device = "/Devices/" + SHAKER_SERIAL_NUMBER;
  const std::string unit = "/Units/" + SHAKER_SERIAL_NUMBER;
  EXPECT_EQ(value(device + "/Components/DisplayPCB/General/SoftwareRevision"), "V1.2");
  EXPECT_EQ(value(device + "/Components/ControlPCB/General/SoftwareRevision"), "C3.4");
  EXPECT_EQ(value(device + "/EventCatalog/EventCatalogId"), "Tavrino 4x");
  EXPECT_EQ(value(unit + "/General/Classes"),
            Json::array({"http://schemas.korvalune.com/unitclass/shaker/closed",
                         "http://schemas.korvalune.com/unitclass/shaker/closed/incubated",
                         "http://schemas.korvalune.com/unitclass/shaker/closed/incubated/refrigerated"}));
  const Json functions = Json::array({"../Functions/Agitation", "../Functions/Temperature",
                                      "../Functions/RelativeHumidity", "../Functions/PhotosyntheticLight",
                                      "../Functions/UVLight"});
  EXPECT_EQ(value(unit + "/General/InstalledFunctions"), functions);
  // Relative humidity is installed but has no setpoint in the model.
  EXPECT_TRUE(value(unit + "/Functions/RelativeHumidity/SP").is_null());
  EXPECT_EQ(value(unit + "/UnitState"), "ManuallyRunning");

  const struct {
    std::string id;
    Json value;
  } telemetry[] = {{"agitation", 250}, {"temperature", 37.0}, {"rh", 55.0}, {"photosynthetic_light", 100.0},
                   {"uv_light", 0.0}};
  for (const auto& t : telemetry) {
    // Telemetry arrives asynchronously, so each value is awaited rather than read once.
    EXPECT_TRUE(wait_for([&] { return last_real_time_value(SHAKER_SERIAL_NUMBER, t.id) == t.value; })) << t.id;
  }
  // Agitation must be published as an integer, not as 250.0.
  EXPECT_TRUE(last_real_time_value(SHAKER_SERIAL_NUMBER, "agitation").is_number_integer());
  const std::string rh_metadata = "korvalune/telemetry/" + SHAKER_SERIAL_NUMBER + "/dispatcher/rh/metaData";
  ASSERT_TRUE(probe->wait_on(rh_metadata, 1));
  EXPECT_EQ(parse(probe->on(rh_metadata).back().payload).at("data").at("engineeringUnit"), "%");
  // The same quantity carries "%" in the telemetry metadata but "%rH" in the model item.
  EXPECT_EQ(DeviceProgramRig::item(rest, unit + "/Functions/RelativeHumidity/PV").at("metadata").at("eu"), "%rH");

  // Profile 3: 1 h 30 min, 45 min, then a step without duration; running in step 2.
  const std::string active = unit + "/Programming/ActiveProgram";
  // Step durations are 1 h 30 min and 45 min, and the third step has none, so TotalSteps is 2.
  control({"set PR 3 1 3 1 0.0 0 0.0 1 30 0 0", "set PR 3 2 3 2 0.0 0 0.0 0 45 0 0",
           "set PR 3 3 3 3 0.0 0 0.0 0 0 0 0", "set PM 1 3 2"});
  ASSERT_TRUE(wait_for_value(active + "/State", "Running"));
  EXPECT_EQ(value(active + "/Name"), "Program 3");
  EXPECT_EQ(value(active + "/TotalSteps"), 2);
  // StepIndex 1 while in step 2 shows that the index is zero-based.
  EXPECT_EQ(value(active + "/StepIndex"), 1);
  EXPECT_EQ(value(active + "/StepDuration"), "PT2700S");
  // The program duration adds up the two timed steps: 5400 s + 2700 s = 8100 s; the third step
  // adds nothing.
  EXPECT_EQ(value(active + "/ProgramDuration"), "PT8100S");
  EXPECT_EQ(value(unit + "/UnitState"), "AutomaticallyRunning");
  Json keys = functions;
  keys.push_back("../Programming/ActiveProgram");
  // While a program runs, ActiveProgram joins the key functions after the five installed ones.
  EXPECT_EQ(value(unit + "/General/KeyFunctions"), keys);

  // The first PM field set to 0 with program 3 and step 2 kept gives ManuallyPaused, while the
  // unit state becomes Done and ActiveProgram leaves the key functions.
  control({"set PM 0 3 2"});
  ASSERT_TRUE(wait_for_value(active + "/State", "ManuallyPaused"));
  EXPECT_EQ(value(unit + "/UnitState"), "Done");
  EXPECT_EQ(value(unit + "/General/KeyFunctions"), functions);

  control({"set PM 0 0 0"});
  ASSERT_TRUE(wait_for_value(active + "/State", "Idle"));
  const Json name = DeviceProgramRig::item(rest, active + "/Name");
  // With no program selected, the name item stays present but empty, with bad quality.
  EXPECT_EQ(name.at("value").at("value"), "");
  EXPECT_EQ(name.at("value").at("quality"), "badNotConnected");

  // A shutdown command ends the program normally, with exit code 0.
  probe->publish(proc() + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(program->wait(10s), 0);
}

// The running program behind the fault proxy: a reading with fields that are no numbers leaves
// the program running with those values bad and the others current, the heartbeat going on; a
// reply later than the time-out is a lost shaker, and the program ends as on one.
TEST_F(ShakerProgramTest, FaultsOnTheRunningProgram) {
  start_simulator(SHAKER_SERIAL_NUMBER, {"--any-line"});
  control({"set RV 250 37.0 55.0 0.0 1 0", "set RS 300 37.0 0.0 0.0 0 0", "set PM 0 0 0"});
  // The proxy sits on the simulator's link and exposes ttyUSB7, so every exchange passes through
  // it and can be delayed.
  kx::testsupport::PtyFaultProxy proxy(link);
  const std::string device_file = files.file("ttyUSB7");
  ASSERT_TRUE(proxy.claim_link(device_file));
  start({KX_DEVICE_PROGRAM, device_file}, "shaker_device_ttyUSB7");
  ASSERT_TRUE(wait_for_state("idle"));
  start_running();
  const std::string unit = "/Units/" + SHAKER_SERIAL_NUMBER;
  // The baseline must be current before the bad reading is injected, so that the later 251 proves
  // that fresh values still flow.
  ASSERT_TRUE(wait_for_value(unit + "/Functions/Agitation/PV", 250.0));

  // Temperature and one other field are sent as non-numbers; agitation and humidity stay valid.
  control({"set RV 251 x 55.0 --- 1 0"});
  ASSERT_TRUE(wait_for_value(unit + "/Functions/Agitation/PV", 251.0));
  const Json temperature = DeviceProgramRig::item(rest, unit + "/Functions/Temperature/PV");
  EXPECT_EQ(temperature.at("value").at("quality"), "badLastKnownValue");
  // A field that cannot be parsed keeps its previous value, marked badLastKnownValue.
  EXPECT_EQ(temperature.at("value").at("value"), 37.0);
  EXPECT_TRUE(wait_for([&] { return last_real_time_value(SHAKER_SERIAL_NUMBER, "agitation") == 251; }));
  EXPECT_EQ(last_real_time_value(SHAKER_SERIAL_NUMBER, "temperature"), 37.0);
  // The heartbeat goes on (the case is too short for its announced interval of 20 s to show a
  // gap).
  const std::string beat = proc() + "/heartbeat";
  const std::size_t beats = probe->on(beat).size();
  ASSERT_TRUE(wait_for([&] { return probe->on(beat).size() >= beats + 2; }, 5s));
  // A zero wait only polls the child, so the program must still be running at this point.
  EXPECT_FALSE(program->wait(0ms).has_value());
  EXPECT_EQ(error_starting("unexpected failure"), "");

  // One delayed reply is enough for the program to treat the shaker as lost: it exits with 0 and
  // logs the same info line as after an unplug.
  proxy.delay_next(1500ms);
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for([&] { return log_has("info", "shaker disconnected. Exiting..."); }));
}

}  // namespace
