// kxdevmixer_fakeusb as a child of the test, against the mixer simulator on the fake bus's socket,
// a real broker and a second client; the model read over the JSON server. The real kxdevmixer for
// its command line and for a bus without mixers (udev testbed, enumeration only).
#include <sys/stat.h>

#include <chrono>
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
#include "kx/testsupport/heartbeat_watch.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/usb_testbed.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const std::string MIXER_SERIAL = "9608XY1234";

class MixerProgramTest : public kx::testsupport::DeviceProgramRig {
 protected:
  void SetUp() override {
    DeviceProgramRig::SetUp();
    std::filesystem::create_directories(bus_dir());
    ASSERT_EQ(::mkfifo(control_path().c_str(), 0600), 0);
    std::ofstream(bus_dir() + "/devices.json")
        << R"([{"bus":1,"address":5,"ports":[1],"vendor":1155,"product":22352,"hid":"mixer.sock"}])";
  }
  void TearDown() override {
    program.reset();
    simulator.reset();
  }

  std::string bus_dir() const { return broker->root() + "/run/fakeusb"; }
  std::string control_path() const { return files.file("control"); }
  std::string wire_path() const { return files.file("wire"); }

  void start_simulator(const std::string& serial = MIXER_SERIAL, const std::string& firmware = "3.5.0.0") {
    simulator = std::make_unique<ChildProcess>(std::vector<std::string>{
        KXSIM_MIXER, "--socket", bus_dir() + "/mixer.sock", "--control", control_path(), "--wire", wire_path(),
        "--serial", serial, "--fw", firmware});
    ASSERT_TRUE(wait_for([&] { return simulator->output().find("READY") != std::string::npos; }))
        << simulator->output();
  }
  void control(const std::vector<std::string>& lines) {
    write_control(control_path(), lines);
    ASSERT_TRUE(wait_for([&] {
      return kx::testsupport::read_file(wire_path()).find("control " + lines.back() + "\n") != std::string::npos;
    })) << lines.back();
  }
  /// The command messages the simulator received, as "<command> <hex of bytes 4 to 19>".
  std::vector<std::string> exchanges() const {
    std::vector<std::string> found;
    std::istringstream lines(kx::testsupport::read_file(wire_path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("exchange ", 0) == 0) {
        found.push_back(line.substr(9));
      }
    }
    return found;
  }
  void start_fake(const std::vector<std::string>& arguments = {"1", "5"},
                  ChildProcess::Environment environment = {}) {
    std::vector<std::string> argv = {KXDEVMIXER_FAKEUSB};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    start(argv, "mixer_device_" + arguments[0] + "_" + arguments[1], std::move(environment));
  }
  Json value(const std::string& path) const { return DeviceProgramRig::value(rest, path); }
  Json quality(const std::string& path) const {
    const Json found = item(rest, path);
    return found.is_object() && found.contains("value") ? found.at("value").value("quality", Json()) : Json();
  }
  bool wait_for_value(const std::string& path, const Json& expected) const {
    return wait_for([&] { return value(path) == expected; });
  }
  std::vector<Json> mixer_events() const {
    std::vector<Json> found;
    for (const auto& event : payloads("korvalune/events/" + MIXER_SERIAL + "/deviceEvent")) {
      if (event.is_object() && event.value("eventTypeId", "").rfind("960x", 0) == 0) {
        found.push_back(event);
      }
    }
    return found;
  }
  /// Waits for the next mixer event and returns type id, message and severity joined by "|".
  std::string next_event(std::size_t before) const {
    if (!wait_for([&] { return mixer_events().size() > before; })) {
      return "none";
    }
    const Json event = mixer_events()[before];
    return event.value("eventTypeId", "") + "|" + event.value("message", "") + "|" + event.value("severity", "");
  }

  kx::testsupport::TempDir files;
  std::unique_ptr<ChildProcess> simulator;
  std::uint16_t rest = 0;
};

TEST_F(MixerProgramTest, IdleIdentityLivenessAndUnplug) {
  start_simulator();
  start_fake();
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting mixer device service"));
  EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
  const Json data = metadata();
  EXPECT_EQ(data.at("class"), "mixer");
  EXPECT_EQ(data.at("type"), "9608");
  EXPECT_EQ(data.at("name"), "Pallumer C");
  EXPECT_EQ(data.at("serial_number"), MIXER_SERIAL);
  EXPECT_EQ(data.at("resource"), Json::array({"1", "5"}));
  const std::string beat = proc() + "/heartbeat";
  ASSERT_TRUE(probe->wait_on(beat, 1));
  EXPECT_EQ(parse(probe->on(beat).back().payload).at("interval"), 20000);

  // Safe communication first; while idle, one firmware read per second.
  ASSERT_TRUE(wait_for([&] { return !exchanges().empty(); }));
  EXPECT_EQ(exchanges().front(), "316 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // The identity reads may still be going on: counted from the first firmware read.
  ASSERT_TRUE(wait_for([&] {
    const auto found = exchanges();
    return !found.empty() && found.back().rfind("1 ", 0) == 0;
  }, 8s));
  const std::size_t before = exchanges().size();
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return exchanges().size() >= before + 3; }, 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 1500ms);
  const auto idle = exchanges();
  for (std::size_t i = before; i < idle.size(); ++i) {
    EXPECT_EQ(idle[i].substr(0, 2), "1 ") << idle[i];
  }

  const std::string process = proc();
  control({"unplug"});
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for_log("info", "mixer disconnected. Exiting..."));
  EXPECT_TRUE(records_cleared(process));
}

TEST_F(MixerProgramTest, CommandLineAndStartFailures) {
  {
    ChildProcess usage({KX_DEVICE_PROGRAM, "1"}, {{"KX_ROOT", broker->root()}});
    EXPECT_EQ(usage.wait(10s), 1);
    EXPECT_EQ(usage.output(), std::string("Usage: ") + KX_DEVICE_PROGRAM + " bus address\n");
  }
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string level;
    std::string line;
  } cases[] = {
      {{"abc", "5"}, 1, "error", "unexpected failure: invalid USB bus or address 'abc'"},
      {{"257", "5"}, 1, "error", "unexpected failure: invalid USB bus or address '257'"},
      {{"0x1", "5"}, 1, "error", "unexpected failure: invalid USB bus or address '0x1'"},
      {{"1", "0"}, 1, "error", "unexpected failure: invalid USB bus or address '0'"},
      {{"001", "12"}, 0, "info", "mixer disconnected. Exiting..."},
  };
  kx::gateway::test::UsbTestbed* no_mixers = nullptr;
  std::unique_ptr<kx::gateway::test::UsbTestbed> testbed;
  if (kx::gateway::test::UsbTestbed::preloaded()) {
    testbed = std::make_unique<kx::gateway::test::UsbTestbed>();
    no_mixers = testbed.get();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    if (c.code == 0 && no_mixers == nullptr) {
      continue;
    }
    start({KX_DEVICE_PROGRAM, c.arguments[0], c.arguments[1], "ignored"},
          "mixer_device_" + c.arguments[0] + "_" + c.arguments[1]);
    EXPECT_EQ(program->wait(10s), c.code);
    EXPECT_TRUE(wait_for_log(c.level, c.line));
  }

  // On the fake bus: no device at the address; a serial number that cannot name the device; a
  // speed range below its minimum.
  start_fake({"1", "9"});
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for_log("info", "mixer disconnected. Exiting..."));

  start_simulator("96/8");
  start_fake();
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for_log("error", "no proper serial number received from mixer"));
  for (const auto& payload : payloads(proc())) {
    EXPECT_NE(payload, (Json{{"confirmed", true}}));
  }

  simulator.reset();
  start_simulator();
  start_fake();
  ASSERT_TRUE(wait_for_state("idle"));
  command({{"command", "start"}, {"parameter", {{"opc_port", 0}, {"rest_port", kx::testsupport::free_port()}}}});
  EXPECT_EQ(program->wait(15s), 1);
  EXPECT_TRUE(wait_for_log("error", "unexpected failure: Minimum cannot be greater than maximum."));
}

TEST_F(MixerProgramTest, RunningModelEventsAndProgramme) {
  start_simulator();
  control({"set 59 u16@4 3000", "set 24 u16@4 2", "set 151 u16@4 1", "set 35 u16@4 2", "set 317 u32@5 180000",
           "set 122 f32@4 4.0", "set 58 f32@4 10.0", "set 57 f32@4 99.0"});
  start_fake();
  ASSERT_TRUE(wait_for_state("idle"));
  rest = start_running();

  const std::string unit = "/Units/" + MIXER_SERIAL;
  const std::string device = "/Devices/" + MIXER_SERIAL;
  EXPECT_EQ(value(unit + "/General/InstalledFunctions"), Json::array({"../Functions/Mixer", "../Functions/Time"}));
  EXPECT_EQ(value(device + "/EventCatalog/EventCatalogId"), "Pallumer C");
  EXPECT_EQ(value(device + "/PreventiveMaintenance/ItemName"), "Service");
  EXPECT_EQ(value(unit + "/UnitState"), "ManuallyRunning");
  EXPECT_EQ(value(device + "/PreventiveMaintenance/OperationTimeMargin"), 5.0);
  EXPECT_EQ(value(device + "/OperationalReadiness"), "Marginal");
  EXPECT_EQ(value(device + "/PreventiveMaintenance/OperationTimeReminderInterval"), Json::array({"PT1800000S"}));
  const std::string information = "korvalune/device/" + MIXER_SERIAL + "/deviceInformation";
  ASSERT_TRUE(probe->wait_on(information, 1));
  const Json general = parse(probe->on(information).back().payload).at("data").at("generalInfo");
  EXPECT_EQ(general.at("softwarePlatform"), "oxa");
  EXPECT_EQ(general.at("hardwareRevision"), "Unknown");
  EXPECT_EQ(general.at("softwareRevision"), "3.5.0.0");

  // The step shows a temperature whose target lies below the range.
  control({"set 359 u8@11 1"});
  ASSERT_TRUE(wait_for_value(unit + "/Functions/Temperature/SP", 10.0));
  EXPECT_EQ(quality(unit + "/Functions/Temperature/SP"), "badOutOfService");

  // Lid put on and taken off; blocks; a system error.
  std::size_t events = mixer_events().size();
  control({"set name lid L7", "set 322 u8@4 0", "set 152 u16@4 1"});
  EXPECT_EQ(next_event(events++), "960x.3|L7 attached.|Informational");
  const Json lid = item(rest, unit + "/Functions/LidTemperature/PV");
  EXPECT_NE(lid.dump().find("-50"), std::string::npos) << lid.dump();
  EXPECT_EQ(value(unit + "/General/KeyFunctions").dump().find("LidTemperature"), std::string::npos);
  control({"set 152 u16@4 0"});
  EXPECT_EQ(next_event(events++), "960x.4|L7 detached.|Informational");
  EXPECT_TRUE(wait_for([&] { return !item(rest, unit + "/Functions", 1).dump().empty() &&
                                    item(rest, unit + "/Functions", 1).dump().find("LidTemperature") ==
                                        std::string::npos; }));
  control({"set 151 u16@4 0"});
  EXPECT_EQ(next_event(events++), "960x.2|Block detached.|Informational");
  control({"set name block B1", "set 151 u16@4 1"});
  EXPECT_EQ(next_event(events++), "960x.1x|Block B1 attached.|Informational");
  control({"set 367 u32@8 1", "set 367 u32@4 7"});
  EXPECT_EQ(next_event(events++), "960xFW.01.007|System error 01.007 occurred.|Error");

  // A programme started between polls, paused, then a fault.
  control({"set name programme Mix1", "set 13 u16@4 1", "set 24 u16@4 1"});
  ASSERT_TRUE(wait_for_value(unit + "/Programming/ActiveProgram/State", "Running"));
  EXPECT_EQ(value(unit + "/Programming/ActiveProgram/Name"), "Mix1");
  EXPECT_EQ(quality(unit + "/Programming/ActiveProgram/Name"), "good");
  control({"set 24 u16@4 3"});
  EXPECT_TRUE(wait_for_value(unit + "/Programming/ActiveProgram/State", "ManuallyPaused"));
  control({"set 24 u16@4 4"});
  EXPECT_TRUE(wait_for_value(unit + "/Programming/ActiveProgram/State", "Idle"));
  EXPECT_NE(value(unit + "/General/KeyFunctions").dump().find("ActiveProgram"), std::string::npos);
  EXPECT_EQ(mixer_events().size(), events);

  probe->publish(proc() + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(program->wait(10s), 0);
}

// The program behind the fault proxy, its exchanges shortened to 500 ms: a temperature that is no
// number, empty reports between the mixer's without end, a late reply and a lenient exchange left
// unanswered leave it running with its own values (bad while they are not read) and its heartbeat
// in its interval; a mixer that sends nothing but empty reports ends it within the exchange's
// time-out, with the exit code of a failed exchange.
TEST_F(MixerProgramTest, RunsOnThroughTheMixersFaults) {
  std::ofstream(bus_dir() + "/devices.json")
      << R"([{"bus":1,"address":5,"ports":[1],"vendor":1155,"product":22352,"hid":"proxy.sock"}])";
  start_simulator();
  kx::testsupport::SeqpacketFaultProxy proxy(bus_dir() + "/mixer.sock", bus_dir() + "/proxy.sock");
  control({"set 59 u16@4 3000", "set 151 u16@4 1", "set 58 f32@4 10.0", "set 57 f32@4 99.0", "set 122 f32@4 37.0",
           "set 310 f32@4 36.0", "set 359 u8@11 1"});
  // A heartbeat interval that the faults below outlast, so that a held-back heartbeat shows.
  start_fake({"1", "5"}, {{"KX_MIXER_EXCHANGE_TIMEOUT_MS", "500"}, {"KX_MIXER_HEARTBEAT_MS", "5000"}});
  ASSERT_TRUE(wait_for_state("idle"));
  rest = start_running();
  const std::string pv = "/Units/" + MIXER_SERIAL + "/Functions/Temperature/PV";
  ASSERT_TRUE(wait_for_value(pv, 36.0));
  const kx::testsupport::HeartbeatWatch beats = watch_heartbeat();

  control({"set 310 f32@4 nan"});
  ASSERT_TRUE(wait_for([&] { return quality(pv) == "badLastKnownValue"; }));
  EXPECT_EQ(value(pv), 36.0);
  EXPECT_TRUE(wait_for_log("warning", "Temperature PV: bad value from the mixer: not a finite number"));
  control({"set 310 f32@4 35.0"});
  ASSERT_TRUE(wait_for_value(pv, 35.0));
  EXPECT_EQ(quality(pv), "good");

  proxy.start_noise(std::string("\x02\x00", 2) + std::string(6, '\0'), 5ms);
  control({"delay 250"});
  control({"set 310 f32@4 34.0"});
  ASSERT_TRUE(wait_for_value(pv, 34.0));
  EXPECT_EQ(quality(pv), "good");

  // The step's duration left unanswered: a lenient exchange that fails in every pass, which the
  // timer's set point shows as bad; the passes grow by its time-out.
  const std::string time_sp = "/Units/" + MIXER_SERIAL + "/Functions/Time/SP";
  ASSERT_EQ(quality(time_sp), "good");
  control({"ignore 311"});
  ASSERT_TRUE(wait_for([&] { return quality(time_sp) == "badLastKnownValue"; }));
  EXPECT_TRUE(wait_for_log("warning", "Time SP: bad value from the mixer: no proper step time"));
  ASSERT_TRUE(beats.wait_long_enough());
  EXPECT_TRUE(beats.kept());
  control({"answer 311"});
  EXPECT_TRUE(wait_for([&] { return quality(time_sp) == "good"; }));
  EXPECT_FALSE(program->wait(0ms).has_value()) << "still running";

  proxy.set_silent(true);
  const auto silenced = std::chrono::steady_clock::now();
  EXPECT_EQ(program->wait(15s), 1);
  // A lenient exchange may fail first; the strict one after it ends the program.
  EXPECT_LT(std::chrono::steady_clock::now() - silenced, 2 * 500ms + 2s) << "two exchanges' time-outs and the end";
  EXPECT_TRUE(wait_for_log("error", "unexpected failure: Invalid response."));
}

}  // namespace
