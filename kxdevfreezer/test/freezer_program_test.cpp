// kxdevfreezer as a child of the test, against the freezer simulator, a real broker and a second
// client; the model read over the JSON server.
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/testsupport/device_program_rig.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const std::string SERIAL = "FRZ000000001";

class FreezerProgramTest : public kx::testsupport::SimulatedDeviceRig {
 protected:
  /// The simulator behind a link of that name; returns when it is ready.
  void start_simulator(const std::string& protocol, std::vector<std::string> options = {},
                       const std::string& link_name = "ttyUSB9") {
    options.insert(options.begin(), {"--protocol", protocol});
    SimulatedDeviceRig::start_simulator(KXSIM_FREEZER, link_name, options);
  }
  void start_m127(const std::string& serial = SERIAL, const std::string& link_name = "ttyUSB9") {
    start_simulator("m127", {"--serial", serial, "--fw", "3.4"}, link_name);
  }

  void start_program() {
    start({KX_DEVICE_PROGRAM, link}, "freezer_device_" + link.substr(link.rfind('/') + 1));
  }

  /// The freezer's own events that reached the cloud topic.
  std::vector<Json> freezer_events(const std::string& serial = SERIAL) const {
    std::vector<Json> found;
    for (const auto& event : payloads("korvalune/events/" + serial + "/deviceEvent")) {
      const std::string type = event.is_object() ? event.value("eventTypeId", "") : "";
      if (type.rfind("M127.", 0) == 0 || type.rfind("B4874.", 0) == 0) {
        found.push_back(event);
      }
    }
    return found;
  }
  Json real_time_value(const std::string& id, const std::string& serial = SERIAL) const {
    return last_real_time_value(serial, id);
  }
};

TEST_F(FreezerProgramTest, IdleIdentityHeartbeatsAndUnplug) {
  start_m127();
  start_program();
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting freezer device service"));
  EXPECT_EQ(logger_id, "freezer_device_ttyUSB9");
  EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
  EXPECT_EQ(metadata(), (Json{{"class", "freezer"},
                              {"type", "FRZ1"},
                              {"name", "Brimsel FRZ1"},
                              {"serial_number", SERIAL},
                              {"nickname", ""},
                              {"manufacturer", "Korvalune"},
                              {"state", "idle"},
                              {"resource", {link}}}));
  const std::string beat = proc() + "/heartbeat";
  ASSERT_TRUE(probe->wait_on(beat, 1));
  const std::size_t beats = probe->on(beat).size();
  ASSERT_TRUE(wait_for([&] { return probe->on(beat).size() >= beats + 2; }, 8s));
  const auto stamps = heartbeat_stamps();
  EXPECT_GE(stamps.at(beats + 1) - stamps.at(beats - 1), 3000);
  EXPECT_EQ(parse(probe->on(beat).back().payload).at("interval"), 10000);

  const std::string process = proc();
  control({"unplug"});
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for([&] { return log_has("info", "freezer disconnected. Exiting..."); }));
  EXPECT_TRUE(records_cleared(process));
}

TEST_F(FreezerProgramTest, StartFailuresAndSerialNumbers) {
  {
    ChildProcess usage({KX_DEVICE_PROGRAM}, {{"KX_ROOT", broker->root()}});
    EXPECT_EQ(usage.wait(10s), 1);
    EXPECT_EQ(usage.output(), std::string("Usage: ") + KX_DEVICE_PROGRAM + " device_file\n");
  }
  EXPECT_TRUE(probe->messages().empty() || [&] {
    for (const auto& message : probe->messages()) {
      if (message.topic.rfind(ROOT + "/log/", 0) == 0 || message.topic.rfind(ROOT + "/proc/", 0) == 0) return false;
    }
    return true;
  }());

  // Serial numbers that cannot name the device are refused before anything is confirmed; the
  // padding of a ten-character one is no part of it.
  const struct {
    std::vector<std::string> controls;
    std::string serial;
    bool served;
  } cases[] = {
      {{"set 12 0", "set 13 0", "set 14 0", "set 15 0", "set 16 0", "set 17 0"}, SERIAL, false},
      {{}, "AB/12345678+", false},
      {{}, "SN01234567", true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial + (c.controls.empty() ? "" : " emptied"));
    probe->clear();
    start_m127(c.serial, "ttyUSB" + std::to_string(++number));
    if (!c.controls.empty()) {
      control(c.controls);
    }
    start_program();
    if (c.served) {
      ASSERT_TRUE(wait_for_state("idle"));
      EXPECT_EQ(metadata().at("serial_number"), c.serial);
      EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
      // Another freezer on the line ends the service at the next check.
      control({"set 12 0x4142"});
      EXPECT_EQ(program->wait(10s), 0);
      EXPECT_TRUE(wait_for([&] { return log_has("info", "freezer disconnected. Exiting..."); }));
    } else {
      EXPECT_EQ(program->wait(20s), 0);
      EXPECT_TRUE(wait_for([&] { return log_has("error", "serial number of freezer not set properly"); }));
      EXPECT_TRUE(payloads(proc()).empty() || payloads(proc()).back().is_null());
      EXPECT_FALSE(std::filesystem::exists(broker->root() + "/data/devices"));
    }
    program.reset();
  }
}

// What only the running program shows of a Modbus freezer: the served model, its telemetry and
// its events on the cloud topics.
TEST_F(FreezerProgramTest, ModbusFreezerRunning) {
  start_m127();
  // A remote alarm delay of 900 s and three events recorded before the start.
  control({"set ambient 22.5", "set 4450 0", "set 4451 900", "push_event 1", "push_event 2", "push_event 3"});
  start_program();
  ASSERT_TRUE(wait_for_state("idle"));
  start_running();

  const std::string unit = "/Units/" + SERIAL;
  const std::string device = "/Devices/" + SERIAL;
  const Json functions = DeviceProgramRig::item(rest, unit + "/Functions", 1);
  EXPECT_TRUE(functions.dump().find("AmbientTemperature") != std::string::npos) << functions.dump();
  EXPECT_EQ(value(unit + "/General/InstalledFunctions"),
            Json::array({"../Functions/Temperature", "../Functions/AmbientTemperature"}));
  EXPECT_EQ(value(unit + "/General/KeyFunctions"), value(unit + "/General/InstalledFunctions"));
  EXPECT_EQ(value(device + "/EventCatalog/EventCatalogId"), "M127");
  EXPECT_EQ(value(unit + "/EventCatalog/EventCatalogId"), "M127");
  EXPECT_EQ(value(device + "/EventCatalog/EventCatalogVersion"), "0.0.1");
  EXPECT_EQ(value(device + "/General/Model"), "Freezer Brimsel FRZ1");
  EXPECT_EQ(value(unit + "/Functions/Temperature/AlarmMonitor/AlarmDelay"), "PT900S");

  const std::string metadata_topic = "korvalune/telemetry/" + SERIAL + "/dispatcher/temperature/metaData";
  ASSERT_TRUE(probe->wait_for_message(metadata_topic, [](const MqttProbe::Message& message) {
    const Json data = parse(message.payload).value("data", Json());
    return data.is_object() && data.value("setPoint", Json()) == -80.0;
  }));
  const Json data = parse(probe->on(metadata_topic).back().payload).at("data");
  EXPECT_EQ(data.at("fractionDigits"), 2);
  EXPECT_EQ(data.at("alertLow"), -90.0);
  EXPECT_EQ(data.at("alertHigh"), -70.0);
  EXPECT_EQ(data.at("warnLow"), -90.0);
  EXPECT_EQ(data.at("warnHigh"), -70.0);
  EXPECT_EQ(data.at("alertingEnabled"), true);
  ASSERT_TRUE(wait_for([&] { return real_time_value("temperature") == -80.0; }));
  ASSERT_TRUE(wait_for([&] { return real_time_value("ambient_temperature") == 22.5; }));
  EXPECT_TRUE(freezer_events().empty());

  const struct {
    std::string code;
    std::string type_id;
    std::string message;
    std::string severity;
  } cases[] = {
      {"5", "M127.5", "Fan failure. Refrigeration system shut down. Call service. [0,5]", "Error"},
      {"9", "M127.9", "Please clean the filter.", "Warning"},
  };
  for (const auto& c : cases) {
    const std::size_t before = freezer_events().size();
    control({"push_event " + c.code});
    ASSERT_TRUE(wait_for([&] { return freezer_events().size() == before + 1; })) << c.code;
    const Json event = freezer_events().back();
    EXPECT_EQ(event.at("eventTypeId"), c.type_id);
    EXPECT_EQ(event.at("message"), c.message);
    EXPECT_EQ(event.at("severity"), c.severity);
  }
  EXPECT_EQ(value(unit + "/UnitState"), "ManuallyRunning");
  control({"set mains 2"});
  EXPECT_TRUE(wait_for_value(unit + "/UnitState", "Error"));

  probe->publish(proc() + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(program->wait(10s), 0);
}

TEST_F(FreezerProgramTest, TelegramFreezerFaults) {
  start_simulator("b4874-0");
  start_program();
  ASSERT_TRUE(wait_for_state("idle"));
  const std::string serial = metadata().at("serial_number");
  start_running();
  const std::string unit = "/Units/" + serial;
  EXPECT_EQ(value(unit + "/EventCatalog/EventCatalogId"), "Qualified Freezer");
  EXPECT_EQ(value(unit + "/General/InstalledFunctions"), Json::array({"../Functions/Temperature"}));
  EXPECT_EQ(value(unit + "/Functions/Temperature/AlarmMonitor/AlarmDelay"), "PT1800S");

  // 3, 0, 3: the fault raises its event each time it comes again.
  for (const std::string fault : {"3", "0", "3"}) {
    control({"set F " + fault});
    ASSERT_TRUE(wait_for_value(unit + "/UnitState", fault == "3" ? "Error" : "ManuallyRunning")) << fault;
  }
  ASSERT_TRUE(wait_for([&] { return freezer_events(serial).size() == 2; }));
  for (const Json& event : freezer_events(serial)) {
    EXPECT_EQ(event.at("eventTypeId"), "B4874.3");
    EXPECT_EQ(event.at("message"),
              "Cabinet temperature sensor failure. Refrigeration system shut down  (E-01). Call service.");
  }
  control({"set F 11"});
  ASSERT_TRUE(wait_for([&] { return freezer_events(serial).size() == 3; }));
  EXPECT_EQ(freezer_events(serial).back().at("eventTypeId"), "B4874.9");
  EXPECT_EQ(freezer_events(serial).back().at("severity"), "Warning");

  // A code the library does not know: a warning, and the freezer stays monitored.
  control({"set F 13"});
  EXPECT_TRUE(wait_for([&] { return log_has("warning", "unknown fault code of freezer: 13"); }));
  control({"set T -61"});
  EXPECT_TRUE(wait_for([&] { return real_time_value("temperature", serial) == -61.0; }));
  EXPECT_EQ(freezer_events(serial).size(), 3u);
  EXPECT_FALSE(program->wait(0ms).has_value());

  probe->publish(proc() + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(program->wait(10s), 0);
}

// Takes more than 30 s of real time.
TEST_F(FreezerProgramTest, SlowSilentFreezerIsToleratedForThirtySeconds) {
  start_m127();
  start_program();
  ASSERT_TRUE(wait_for_state("idle"));
  const std::string beat = proc() + "/heartbeat";
  control({"mute"});
  const auto muted = std::chrono::steady_clock::now();
  const std::size_t beats = probe->on(beat).size();
  // The last answered check was at most one idle period before the mute.
  EXPECT_FALSE(program->wait(27s).has_value());
  EXPECT_GE(probe->on(beat).size(), beats + 10);
  EXPECT_EQ(program->wait(20s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - muted, 29s);
  EXPECT_TRUE(wait_for([&] { return log_has("info", "freezer disconnected. Exiting..."); }));
}

// Takes about a minute of real time: the waiting events are taken one per poll.
TEST_F(FreezerProgramTest, SlowTwentyEventsWaitingAtStartRaiseNothing) {
  start_m127();
  std::vector<std::string> waiting(20, "push_event 5");
  control(waiting);
  start_program();
  ASSERT_TRUE(wait_for_state("idle"));
  const std::string beat = proc() + "/heartbeat";
  ASSERT_TRUE(probe->wait_on(beat, 1));
  // On the program's own heartbeat stamps (the steady clock, in ms), not on arrival at the probe.
  const auto milliseconds = [](std::chrono::steady_clock::time_point at) -> std::int64_t {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  };
  const std::int64_t started = milliseconds(std::chrono::steady_clock::now());
  start_running();
  // A heartbeat stamped after the running metadata arrived comes from the running loop.
  std::int64_t running = 0;
  for (const auto& message : probe->on(proc() + "/data")) {
    if (parse(message.payload).value("state", "") == "running") running = milliseconds(message.arrival);
  }
  ASSERT_GT(running, 0);
  const auto first_running_beat = [&]() -> std::optional<std::size_t> {
    const auto found = heartbeat_stamps();
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i] > running) return i;
    }
    return std::nullopt;
  };
  // The build takes only a few of them under the tree lock: the heartbeat goes on, and no gap
  // between two heartbeats reaches the interval they announce (after which the watchdog sends
  // shutdown).
  ASSERT_TRUE(wait_for([&] { return first_running_beat().has_value(); }));
  const auto all = heartbeat_stamps();
  const std::size_t first = *first_running_beat();
  EXPECT_LT(all[first] - started, 10000);
  for (std::size_t i = 1; i <= first; ++i) {
    EXPECT_LT(all[i] - all[i - 1], 10000) << "heartbeat " << i;
  }
  control({"push_event 9"});
  ASSERT_TRUE(wait_for([&] { return !freezer_events().empty(); }, 90s));
  EXPECT_EQ(freezer_events().size(), 1u);
  EXPECT_EQ(freezer_events().front().at("eventTypeId"), "M127.9");
  EXPECT_FALSE(program->wait(0ms).has_value());
}

}  // namespace
