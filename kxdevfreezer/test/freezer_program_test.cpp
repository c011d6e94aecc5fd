// kxdevfreezer as a child of the test, against the freezer simulator, a real broker and a second
// client; the model read over the JSON server. Tests that sit through the program's long periods
// run its entry point on a thread instead, with the service and the link on a simulated clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/kxdevfreezer/freezer_device_service.hpp"
#include "kx/testsupport/device_program_rig.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "b4874_simulator.hpp"
#include "freezer_mapping.hpp"
#include "kx/device/freezer/m127_connection.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "m127_simulator.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const std::string SERIAL = "FRZ000000001";

/// The clock of the service that the entry point builds on a thread of the test.
std::shared_ptr<kx::testsupport::SimulatedClock> freezer_program_clock;

/// The program's own service on that clock.
class FreezerServiceOnSimulatedClock : public kx::gateway::FreezerDeviceService {
 public:
  explicit FreezerServiceOnSimulatedClock(const std::string& device_file)
      : FreezerDeviceService(device_file, freezer_program_clock) {}
};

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

  /// A Modbus freezer in this process behind the link; control() then goes to it directly.
  void start_m127_here() {
    modbus = std::make_unique<kx::device::freezer::sim::M127Simulator>("FRZ1", "3.4", SERIAL);
    link = files.file("ttyUSB9");
    ASSERT_TRUE(modbus->line().claim_link(link));
  }
  /// One control line each: to the simulator in this process when there is one, else into the
  /// simulator program's control FIFO.
  void control(const std::vector<std::string>& lines) {
    if (!modbus) {
      SimulatedDeviceRig::control(lines);
      return;
    }
    for (const auto& line : lines) {
      EXPECT_TRUE(modbus->control(line)) << line;
    }
  }

  /// The program's entry point on a thread, on a simulated clock that a driver moves from each
  /// sleep of the service or its link to the next: the service runs as fast as its exchanges with
  /// the freezer allow, its periods what they are.
  void start_program_here() {
    clock = std::make_shared<kx::testsupport::SimulatedClock>();
    freezer_program_clock = clock;
    driver = std::make_unique<kx::testsupport::SimulatedClockDriver>(clock);
    start_here(kx::gateway::run_freezer_program<FreezerServiceOnSimulatedClock>, {link}, "freezer_device_ttyUSB9");
  }

  /// Holds the clock, then sends the command and waits until the program's connection took it
  /// (a marker published after it arrived there too); the clock runs on after that. Returns the
  /// time on the clock when the command went out.
  kx::utils::Clock::SteadyTime command_while_held(const Json& payload) {
    const auto now = clock->steady_now();
    driver->hold_at(now);
    EXPECT_TRUE(driver->wait_held(now));
    const auto sent = clock->steady_now();
    const std::string marker = ROOT + "/test/command_taken";
    const auto taken = std::make_shared<std::atomic<bool>>(false);
    auto& connection = kx::gateway::Connection::get_instance("", "");
    connection.add_subscription(marker, [taken](const std::string&, const Json&) { *taken = true; });
    command(payload);
    probe->publish(marker, "{}");
    EXPECT_TRUE(wait_for([&] { return taken->load(); }));
    connection.remove_subscription(marker);
    driver->release();
    return sent;
  }
  /// Milliseconds of the steady time, as the program stamps its heartbeats.
  static std::int64_t milliseconds(kx::utils::Clock::SteadyTime at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  }

  /// A freezer of the protocol in this process behind a fault proxy whose side the link is;
  /// serve() then sets the values it answers with.
  void start_behind_proxy(kx::device::freezer::PROTOCOL_TYPE protocol) {
    using kx::device::freezer::PROTOCOL_TYPE;
    std::string device_path;
    if (protocol == PROTOCOL_TYPE::M127) {
      modbus = std::make_unique<kx::device::freezer::sim::M127Simulator>("FRZ1", "3.4", SERIAL);
      device_path = modbus->path();
    } else {
      telegram = std::make_unique<kx::device::freezer::sim::B4874Simulator>(protocol);
      device_path = telegram->path();
    }
    proxy = std::make_unique<kx::testsupport::PtyFaultProxy>(device_path);
    link = files.file("ttyUSB9");
    ASSERT_TRUE(proxy->claim_link(link));
  }
  /// The process value, the set point and a malformed process value when the text is given.
  void serve(int process_value, int set_point, const std::optional<std::string>& malformed = std::nullopt) {
    namespace reg = kx::device::freezer::M127::reg;
    if (modbus) {
      modbus->set_float(reg::chamber_temperature,
                        malformed ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(process_value));
      modbus->set_float(reg::chamber_set_point, static_cast<float>(set_point));
    } else {
      telegram->set_reply('T', malformed ? *malformed : std::to_string(process_value));
      telegram->set_reply('Q', std::to_string(set_point));
    }
  }

  /// The faults on the running service: after each one the model and the entries show the values
  /// served since, the service goes on and beats (with watch_beats, no gap against real time
  /// beyond the interval it announces, over a run longer than that); a value of another request
  /// never shows; the freezer unplugged ends the program as a lost device.
  void run_service_faults(const std::string& serial, std::chrono::milliseconds timeout, const std::string& malformed,
                          const std::string& malformed_warning, bool with_noise, bool watch_beats) {
    using kx::testsupport::FaultProxy;
    const std::string unit = "/Units/" + serial + "/Functions/Temperature";
    std::vector<double> process_values;
    int generation = 0;
    const auto next = [&](const std::optional<std::string>& bad = std::nullopt) {
      ++generation;
      process_values.push_back(-70.0 - generation);
      serve(-70 - generation, -40 - generation, bad);
    };
    next();
    start_program_here();
    ASSERT_TRUE(wait_for_state("idle"));
    start_running();
    ASSERT_TRUE(wait_for_value(unit + "/PV", process_values.back()));
    // The heartbeat against real time: the service's periods pass at once on its clock, its
    // exchanges (and their time-outs) take real time.
    const kx::testsupport::HeartbeatWatch beats = watch_heartbeat();
    const auto requests_then = [&](std::size_t more) { return proxy->wait_requests(proxy->requests() + more); };
    const struct {
      const char* name;
      std::function<void()> arm;
      /// Undoes a fault that lasts.
      std::function<void()> end;
    } faults[] = {
        {"reply late by 3 times the time-out", [&] { proxy->delay_next(3 * timeout); }, [] {}},
        {"noise without end",
         [&] {
           // Every pass in the noise fails, and each takes the service's period on its clock but
           // only an exchange of real time: the clock stops short of the time the service goes
           // without contact, however few passes a loaded machine fits into the noise.
           driver->hold_at(clock->steady_now() + kx::gateway::CONTACT_TOLERANCE - 10s);
           proxy->start_noise(std::string(40, '\x11'), std::chrono::milliseconds(10));
         },
         [&] {
           // Half a second of it, on what passed the proxy.
           EXPECT_TRUE(wait_for([&] {
             const auto records = proxy->traffic();
             return std::count_if(records.begin(), records.end(), [](const FaultProxy::Record& record) {
                      return !record.from_program && record.bytes == std::string(40, '\x11');
                    }) >= 50;
           }));
           proxy->stop_noise();
           driver->release();
         }},
    };
    for (const auto& fault : faults) {
      if (!with_noise && std::string(fault.name) == "noise without end") continue;
      SCOPED_TRACE(fault.name);
      ASSERT_TRUE(requests_then(1));
      fault.arm();
      next();
      fault.end();
      EXPECT_TRUE(wait_for_value(unit + "/PV", process_values.back()));
      EXPECT_TRUE(wait_for_value(unit + "/SP", -40.0 - generation));
      EXPECT_TRUE(wait_for([&] { return real_time_value("temperature", serial) == process_values.back(); }));
    }
    {
      // The freezer sends a process value that does not convert: that value is bad, the pass goes on.
      SCOPED_TRACE("field of the wrong kind");
      const double last = process_values.back();
      next(malformed);
      // The two replies change one after the other: a pass may read the process value before and
      // the set point after, and then the next pass reads both.
      Json pv;
      EXPECT_TRUE(wait_for([&] {
        pv = DeviceProgramRig::item(rest, unit + "/PV");
        return value(unit + "/SP") == -40.0 - generation && pv.is_object() && pv.contains("value") &&
               pv["value"].value("quality", "") == "badLastKnownValue";
      })) << pv.dump();
      EXPECT_EQ(pv.at("value").at("value"), last);
      EXPECT_EQ(real_time_value("temperature", serial), last);
      EXPECT_TRUE(wait_for_log("warning", malformed_warning));
      next();
      EXPECT_TRUE(wait_for_value(unit + "/PV", process_values.back()));
      EXPECT_EQ(DeviceProgramRig::item(rest, unit + "/PV").at("value").at("quality"), "good");
    }
    EXPECT_FALSE(wait_here(std::chrono::milliseconds(0)).has_value());
    // The malformed value is warned once while it lasts: again only after another cause of the
    // process value (an exchange a loaded machine let time out) was warned in between.
    std::vector<std::string> pv_warnings;
    for (const auto& payload : payloads(ROOT + "/log/live/warning/" + logger_id)) {
      const std::string message = payload.is_object() ? payload.value("message", "") : "";
      if (message.rfind("Temperature PV: ", 0) == 0) pv_warnings.push_back(message);
    }
    EXPECT_NE(std::find(pv_warnings.begin(), pv_warnings.end(), malformed_warning), pv_warnings.end());
    for (std::size_t i = 1; i < pv_warnings.size(); ++i) {
      EXPECT_FALSE(pv_warnings[i] == malformed_warning && pv_warnings[i - 1] == malformed_warning) << "warning " << i;
    }

    // Only values served for the process value reached the entry, in the order served.
    std::vector<double> sent;
    for (const auto& document : payloads("korvalune/ltbox/telemetry/" + serial + "/realtimeData")) {
      for (const auto& entry : document.value("values", Json::array())) {
        if (entry.value("telemetryId", "") == "temperature") sent.push_back(entry.at("value").get<double>());
      }
    }
    for (const double value : sent) {
      EXPECT_NE(std::find(process_values.begin(), process_values.end(), value), process_values.end()) << value;
    }
    if (watch_beats) {
      // No gap between two heartbeats reached the interval they announce.
      ASSERT_TRUE(beats.wait_long_enough());
      EXPECT_TRUE(beats.kept());
    }

    // Unplugged in the middle of the polling: a lost freezer, exit code 0.
    ASSERT_TRUE(requests_then(1));
    proxy->unplug();
    EXPECT_EQ(wait_here(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(wait_for_log("info", "freezer disconnected. Exiting..."));
  }

  void TearDown() override {
    // The clock runs free, so that the program takes its shutdown command.
    if (driver) {
      driver->release();
    }
    end_here();
    driver.reset();
    freezer_program_clock.reset();
    SimulatedDeviceRig::TearDown();
    proxy.reset();
  }

  std::unique_ptr<kx::device::freezer::sim::M127Simulator> modbus;
  std::unique_ptr<kx::device::freezer::sim::B4874Simulator> telegram;
  std::unique_ptr<kx::testsupport::PtyFaultProxy> proxy;
  std::shared_ptr<kx::testsupport::SimulatedClock> clock;
  std::unique_ptr<kx::testsupport::SimulatedClockDriver> driver;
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
// its events on the cloud topics. The entry point runs on the simulated clock; the telegram
// freezer's test runs the program itself.
TEST_F(FreezerProgramTest, ModbusFreezerRunning) {
  start_m127_here();
  // A remote alarm delay of 900 s and three events recorded before the start.
  control({"set ambient 22.5", "set 4450 0", "set 4451 900", "push_event 1", "push_event 2", "push_event 3"});
  start_program_here();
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
  EXPECT_EQ(wait_here(10s), 0);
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
  EXPECT_TRUE(
      wait_for([&] { return log_has("warning", "UnitState: bad value from the freezer: Unknown fault code: 13"); }));
  control({"set T -61"});
  EXPECT_TRUE(wait_for([&] { return real_time_value("temperature", serial) == -61.0; }));
  EXPECT_EQ(freezer_events(serial).size(), 3u);
  EXPECT_FALSE(program->wait(0ms).has_value());

  probe->publish(proc() + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(program->wait(10s), 0);
}

// Two programs one after the other in this process, as a run of the whole test binary has them,
// each against a broker of its own: the second is not left the logger and connection of the first.
TEST_F(FreezerProgramTest, ASecondProgramInTheProcessTalksToItsOwnBroker) {
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    start_m127_here();
    start_program_here();
    ASSERT_TRUE(wait_for_state("idle"));
    EXPECT_TRUE(log_has("info", "starting freezer device service"));
    command({{"command", "shutdown"}});
    EXPECT_EQ(wait_here(10s), 0);
    // What the tear-down of one test and the set-up of the next do.
    end_here();
    driver.reset();
    modbus.reset();
    DeviceProgramRig::SetUp();
  }
}

// More than 30 s of the service's time, on the simulated clock.
TEST_F(FreezerProgramTest, SlowSilentFreezerIsToleratedForThirtySeconds) {
  start_m127_here();
  start_program_here();
  ASSERT_TRUE(wait_for_state("idle"));
  control({"mute"});
  const auto muted = clock->steady_now();
  const auto beats_since_mute = [&] {
    std::size_t count = 0;
    for (const std::int64_t stamp : heartbeat_stamps()) {
      count += stamp > milliseconds(muted) ? 1 : 0;
    }
    return count;
  };
  // The last answered check was at most one idle period before the mute. The clock stops before
  // 27 s have passed on it; the service has not ended by then.
  driver->hold_at(muted + 27s);
  ASSERT_TRUE(driver->wait_held(muted + 27s));
  EXPECT_FALSE(wait_here(0ms).has_value());
  EXPECT_TRUE(wait_for([&] { return beats_since_mute() >= 10; })) << beats_since_mute();
  driver->hold_at(muted + 47s);
  EXPECT_EQ(wait_here(30s), 0);
  EXPECT_GE(clock->steady_now() - muted, 29s);
  EXPECT_TRUE(wait_for([&] { return log_has("info", "freezer disconnected. Exiting..."); }));
}

// About a minute of the service's time, on the simulated clock: the waiting events are taken one
// per poll.
TEST_F(FreezerProgramTest, SlowTwentyEventsWaitingAtStartRaiseNothing) {
  start_m127_here();
  std::vector<std::string> waiting(20, "push_event 5");
  control(waiting);
  start_program_here();
  ASSERT_TRUE(wait_for_state("idle"));
  const std::string beat = proc() + "/heartbeat";
  ASSERT_TRUE(probe->wait_on(beat, 1));
  // Against real time, as the watchdog keeps it (the program's own clock is simulated and runs
  // on while a loaded program waits for a CPU).
  const std::uint16_t rest_port = kx::testsupport::free_port();
  const auto started = std::chrono::steady_clock::now();
  (void)command_while_held({{"command", "start"}, {"parameter", {{"opc_port", 0}, {"rest_port", rest_port}}}});
  ASSERT_TRUE(wait_for_state("running"));
  EXPECT_TRUE(wait_for([&] { return DeviceProgramRig::item(rest_port, "").is_object(); }));
  // A heartbeat that arrived after the running metadata comes from the running loop.
  const auto first_running_beat = [&]() -> std::optional<std::size_t> {
    bool running = false;
    std::size_t beats = 0;
    for (const auto& message : probe->messages()) {
      if (message.topic == proc() + "/data" && parse(message.payload).value("state", "") == "running") {
        running = true;
      } else if (message.topic == beat) {
        if (running) return beats;
        ++beats;
      }
    }
    return std::nullopt;
  };
  // The build takes only a few of them under the tree lock: the heartbeat goes on, and no gap
  // between two heartbeats reaches the interval they announce (after which the watchdog sends
  // shutdown).
  ASSERT_TRUE(wait_for([&] { return first_running_beat().has_value(); }));
  const auto all = probe->on(beat);
  const std::size_t first = *first_running_beat();
  ASSERT_LT(first, all.size());
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_LT(ms(all[first].arrival - started), 10000);
  for (std::size_t i = 1; i <= first; ++i) {
    EXPECT_LT(ms(all[i].arrival - all[i - 1].arrival), 10000) << "heartbeat " << i;
  }
  control({"push_event 9"});
  ASSERT_TRUE(wait_for([&] { return !freezer_events().empty(); }, 90s));
  EXPECT_EQ(freezer_events().size(), 1u);
  EXPECT_EQ(freezer_events().front().at("eventTypeId"), "M127.9");
  EXPECT_FALSE(wait_here(0ms).has_value());
}

// The device faults on the service, each protocol at its real time-out (the front's 100 ms for
// telegrams, the Modbus library's 500 ms), the entry point on the simulated clock.
TEST_F(FreezerProgramTest, ModbusFaultsBehindTheProxy) {
  start_behind_proxy(kx::device::freezer::PROTOCOL_TYPE::M127);
  // Noise costs a Modbus service many time-outs; the link's table has it. The heartbeat is
  // watched here, where a reply late by three of the longer time-outs holds a pass longest.
  run_service_faults(SERIAL, kx::device::freezer::M127::Connection::default_response_timeout, "",
                     "Temperature PV: bad value from the freezer: not a finite number", false, true);
}

TEST_F(FreezerProgramTest, TelegramFaultsBehindTheProxy) {
  start_behind_proxy(kx::device::freezer::PROTOCOL_TYPE::B4874_CRC);
  // The simulator's serial code "mAAAAB".
  run_service_faults("100100010100", std::chrono::milliseconds(100), "abc",
                     "Temperature PV: bad value from the freezer: Unknown reply: abc", true, false);
}

}  // namespace
