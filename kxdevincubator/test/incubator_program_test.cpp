// kxdevincubator as a child of the test against a real broker, with the incubator simulators of
// the incubator library: Orlenta on a /dev/ttyUSB link to a pty, H417 and T24k on loopback
// addresses with their fixed ports.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "h417_simulator.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"
#include "orlenta_simulator.hpp"
#include "t24k_simulator.hpp"

namespace {

using Json = nlohmann::json;
using kx::testsupport::ChildProcess;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
namespace sim = kx::device::incubator::sim;
using namespace std::chrono_literals;

const std::string ROOT = "com/korvalune/gateway";

Json parse(const std::string& payload) { return Json::parse(payload, nullptr, false); }

std::string curl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "5"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess process(argv);
  process.wait(10s);
  return process.output();
}

Json get_item(std::uint16_t port, const std::string& path, int depth = 0) {
  return parse(curl({"http://127.0.0.1:" + std::to_string(port) + "/v1/items/" + path + "?maxDepth=" +
                     std::to_string(depth)}));
}

Json item_value(std::uint16_t port, const std::string& path) {
  const Json item = get_item(port, path);
  return item.is_object() && item.contains("value") ? item.at("value").value("value", Json()) : Json();
}

// A simulator on 127.0.0.x with its fixed port, x chosen so parallel tests do not meet.
template <typename Simulator>
std::unique_ptr<Simulator> on_fixed_port(unsigned short port, std::string& address) {
  std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(port));
  for (int attempt = 0; attempt < 50; ++attempt) {
    address = "127.0.0." + std::to_string(2 + random() % 250);
    try {
      return std::make_unique<Simulator>(address, port);
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

class IncubatorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<MosquittoBroker>();
    probe = std::make_unique<MqttProbe>(*broker, std::vector<std::string>{ROOT + "/#", "korvalune/#"});
    probe->publish(ROOT + "/cloud/registration_state", R"({"registered":true})", true);
    probe->publish(ROOT + "/cloud/tenant_id", R"({"tenant_id":"T1"})", true);
    probe->publish(ROOT + "/cloud/connection_state", R"({"connected":true})", true);
  }

  void start_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KXDEVINCUBATOR_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    program = std::make_unique<ChildProcess>(argv, ChildProcess::Environment{{"KX_ROOT", broker->root()}});
    logger_id = "incubator_device_" + arguments.front().substr(arguments.front().rfind('/') + 1);
  }

  std::string proc() const { return ROOT + "/proc/" + std::to_string(program->pid()); }

  std::vector<Json> payloads(const std::string& topic) const {
    std::vector<Json> result;
    for (const auto& message : probe->on(topic)) {
      result.push_back(message.payload.empty() ? Json() : parse(message.payload));
    }
    return result;
  }

  Json metadata() const {
    const auto data = payloads(proc() + "/data");
    return data.empty() ? Json() : data.back();
  }

  bool wait_for_state(const std::string& state, std::chrono::milliseconds deadline = 15s) const {
    return wait_for(
        [&] {
          const Json data = metadata();
          return data.is_object() && data.value("state", "") == state;
        },
        deadline);
  }

  bool log_has(const std::string& level, const std::string& text) const {
    for (const auto& payload : payloads(ROOT + "/log/live/" + level + "/" + logger_id)) {
      if (payload.is_object() && payload.value("message", "") == text) {
        return true;
      }
    }
    return false;
  }

  bool wait_for_log(const std::string& level, const std::string& text, std::chrono::milliseconds deadline = 10s) {
    return wait_for([&] { return log_has(level, text); }, deadline);
  }

  // Nothing but the clearing of the process records (empty payloads) under the process's topics.
  bool published_no_records() const {
    for (const auto& message : probe->messages()) {
      if (message.topic.rfind(proc(), 0) == 0 && !message.payload.empty()) {
        return false;
      }
    }
    return true;
  }

  void command(const Json& payload) { probe->publish(proc() + "/cmd", payload.dump()); }

  // "start" with a JSON server on a free port; returns that port.
  std::uint16_t start_running() {
    const std::uint16_t rest = kx::testsupport::free_port();
    command({{"command", "start"}, {"parameter", {{"opc_port", kx::testsupport::free_port()}, {"rest_port", rest}}}});
    EXPECT_TRUE(wait_for_state("running"));
    return rest;
  }

  std::vector<Json> device_events(const std::string& serial) const {
    return payloads("korvalune/events/" + serial + "/deviceEvent");
  }

  std::vector<Json> events_of_type(const std::string& serial, const std::string& type) const {
    std::vector<Json> found;
    for (const auto& event : device_events(serial)) {
      if (event.is_object() && event.value("eventTypeId", "") == type) {
        found.push_back(event);
      }
    }
    return found;
  }

  void expect_records_cleared(const std::string& process) const {
    EXPECT_TRUE(wait_for([&] {
      const auto records = probe->on(process);
      return !records.empty() && records.back().payload.empty();
    }));
    for (const std::string& topic : {process + "/data", process + "/heartbeat"}) {
      const auto records = probe->on(topic);
      ASSERT_FALSE(records.empty()) << topic;
      EXPECT_TRUE(records.back().payload.empty()) << topic;
    }
  }

  void shutdown() {
    command({{"command", "shutdown"}});
    EXPECT_EQ(program->wait(10s), 0);
  }

  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MqttProbe> probe;
  std::unique_ptr<ChildProcess> program;
  std::string logger_id;
};

TEST_F(IncubatorProgramTest, ArgumentsTheProgramRefuses) {
  const std::string program_path = KXDEVINCUBATOR_PROGRAM;
  ChildProcess bare({program_path}, {{"KX_ROOT", broker->root()}});
  EXPECT_EQ(bare.wait(10s), 1);
  EXPECT_EQ(bare.output(), "Usage: " + program_path + " device (e.g. '/dev/ttyUSB0' or '192.168.0.1 1001')\n");

  start_program({"/dev/ttyUSB0"});
  EXPECT_EQ(program->wait(10s), 1);
  EXPECT_TRUE(wait_for_log("info", "starting incubator device service"));
  EXPECT_TRUE(wait_for_log(
      "error", "unexpected failure: The connection must be either '/dev/ttyUSBx' or 'ip-address port'"));
  EXPECT_TRUE(published_no_records());
  // Besides the log records of the second run, only the records the base clears.
  for (const auto& message : probe->messages()) {
    EXPECT_TRUE(message.topic.find("/" + logger_id) != std::string::npos ||
                message.topic.rfind(ROOT + "/cloud/", 0) == 0 ||
                (message.topic.rfind(proc(), 0) == 0 && message.payload.empty()))
        << message.topic;
  }
}

TEST_F(IncubatorProgramTest, OrlentaIdlesWithItsIdentityAndEndsWhenUnplugged) {
  sim::OrlentaSimulator device;
  const std::string path = device.line().claim_tty_usb();
  if (path.empty()) GTEST_SKIP() << "cannot make a /dev/ttyUSB link here";
  start_program({path, "usb-1.2", "12345678"});
  EXPECT_EQ(logger_id, "incubator_device_" + path.substr(5));
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting incubator device service"));
  EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
  const Json data = metadata();
  EXPECT_EQ(data.at("class"), "incubator");
  EXPECT_EQ(data.at("type"), "1234");
  EXPECT_EQ(data.at("name"), "Orlenta 37T");
  EXPECT_EQ(data.at("serial_number"), "12345678");
  EXPECT_EQ(data.at("manufacturer"), "Korvalune");
  EXPECT_EQ(data.at("resource"), (Json{path, "usb-1.2", "12345678"}));

  ASSERT_TRUE(wait_for([&] { return probe->on(proc() + "/heartbeat").size() >= 3; }));
  const auto beats = payloads(proc() + "/heartbeat");
  EXPECT_EQ(beats.back().at("interval"), 20000);
  const auto step = beats.back().at("last_seen").get<long>() - beats[beats.size() - 2].at("last_seen").get<long>();
  EXPECT_GE(step, 900);
  EXPECT_LE(step, 1600);

  const std::string process = proc();
  device.line().unplug();
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for_log("info", "incubator disconnected. Exiting..."));
  expect_records_cleared(process);
}

TEST_F(IncubatorProgramTest, SerialNumbersThatNameNoDevice) {
  sim::OrlentaSimulator device;
  const std::string path = device.line().claim_tty_usb();
  if (path.empty()) GTEST_SKIP() << "cannot make a /dev/ttyUSB link here";
  for (const std::string serial : {"", "../x", "a/b", "1234 5678"}) {
    SCOPED_TRACE(serial);
    probe->clear();
    device.set_value(6, serial);
    start_program({path, "usb-1.2"});
    EXPECT_EQ(program->wait(10s), 0);
    EXPECT_TRUE(wait_for_log("error", "no proper serial number received from incubator"));
    EXPECT_TRUE(published_no_records());
  }
}

TEST_F(IncubatorProgramTest, T24kModelAfterStart) {
  if (geteuid() != 0) GTEST_SKIP() << "port 1001 needs root";
  std::string address;
  auto device = on_fixed_port<sim::T24kSimulator>(1001, address);
  ASSERT_TRUE(device);
  device->set_float(12060, 1.0f);
  device->set_float(12070, 1.0f);
  const std::string serial = "T24KRG000021";
  start_program({address, "1001"});
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_EQ(metadata().at("serial_number"), serial);
  const std::uint16_t rest = start_running();

  const std::string unit = "Units/" + serial;
  const Json functions = get_item(rest, unit + "/Functions", 1);
  std::vector<std::string> names;
  for (const auto& child : functions.at("children")) {
    if (child.value("type", "") != "domain") continue;
    std::string path = child.at("absolutePath");
    while (!path.empty() && path.back() == '/') path.pop_back();
    names.push_back(path.substr(path.rfind('/') + 1));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Agitation", "CO2", "Door", "Temperature"})) << functions.dump();
  EXPECT_TRUE(get_item(rest, unit + "/Functions/Agitation/Functions/TimerFunction").is_object());
  EXPECT_EQ(item_value(rest, unit + "/Functions/Agitation/Functions/TimerFunction/DisplayMode"), "Down");

  const Json installed = item_value(rest, unit + "/General/InstalledFunctions");
  const Json key = item_value(rest, unit + "/General/KeyFunctions");
  const std::vector<std::string> suffixes = {"Temperature", "CO2", "TimerFunction", "Agitation", "Door"};
  ASSERT_EQ(installed.size(), 5u) << installed.dump();
  ASSERT_EQ(key.size(), 4u) << key.dump();
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    const std::string entry = installed[i].get<std::string>();
    EXPECT_EQ(entry.substr(entry.size() - suffixes[i].size()), suffixes[i]) << installed.dump();
    if (i < 4) {
      EXPECT_EQ(key[i], installed[i]);
    }
  }
  EXPECT_EQ(item_value(rest, unit + "/General/Classes"),
            (Json{"http://schemas.korvalune.com/unitclass/incubator",
                  "http://schemas.korvalune.com/unitclass/incubator/small-size"}));
  EXPECT_EQ(item_value(rest, "Devices/" + serial + "/EventCatalog/EventCatalogVersion"), "0.0.1");

  // The device keeps no nickname: the framework's persistence has it, nobody may write it.
  const Json name = get_item(rest, "Devices/" + serial + "/Name");
  if (name.is_object() && name.contains("metadata")) {
    EXPECT_NE(name.at("metadata").value("writable", false), true) << name.dump();
  }
  const std::string telemetry = "korvalune/telemetry/" + serial + "/dispatcher/";
  for (const std::string id : {"temperature", "co2", "agitation", "timer", "door"}) {
    EXPECT_TRUE(wait_for([&] { return !probe->on(telemetry + id + "/metaData").empty(); })) << id;
  }
  EXPECT_TRUE(probe->on(telemetry + "o2/metaData").empty());
  const Json door = payloads(telemetry + "door/metaData").back();
  EXPECT_EQ(door.dump().find("valueType"), std::string::npos) << door.dump();
  EXPECT_NE(door.dump().find("\"Idle\""), std::string::npos) << door.dump();
  shutdown();
}

TEST_F(IncubatorProgramTest, H417NicknameBetweenDeviceAndModel) {
  if (geteuid() != 0) GTEST_SKIP() << "port 8080 on a loopback alias needs root";
  std::string address;
  auto device = on_fixed_port<sim::H417Simulator>(8080, address);
  ASSERT_TRUE(device);
  const std::string serial = "3164AB0001";
  device->set_value("GetNickName", "\"Bench-1\"");
  device->set_stores_nickname(true);
  start_program({address, "8080"});
  EXPECT_EQ(logger_id, "incubator_device_" + address);
  ASSERT_TRUE(wait_for_state("idle"));
  ASSERT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Bench-1"; }));
  const std::size_t published = probe->on(proc() + "/data").size();
  device->set_value("GetNickName", "\"Bench-2\"");
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Bench-2"; }, 3s));
  // An unchanged nickname is not published again.
  const std::size_t beats = probe->on(proc() + "/heartbeat").size();
  ASSERT_TRUE(wait_for([&] { return probe->on(proc() + "/heartbeat").size() >= beats + 2; }));
  EXPECT_EQ(probe->on(proc() + "/data").size(), published + 1);

  const std::uint16_t rest = start_running();
  const std::string name = "Devices/" + serial + "/Name";
  EXPECT_EQ(item_value(rest, name), "Bench-2");
  command({{"command", "set_nickname"}, {"parameter", {{"nickname", "Lab-3"}}}});
  ASSERT_TRUE(wait_for([&] { return device->count("SetNickName") >= 1; }));
  EXPECT_EQ(device->parameters("SetNickName").front(), R"(["Lab-3"])");
  ASSERT_TRUE(wait_for([&] { return item_value(rest, name) == "Lab-3"; }));
  EXPECT_EQ(get_item(rest, name).at("metadata").at("writable"), true);
  EXPECT_EQ(item_value(rest, "Units/" + serial + "/Name"), "Lab-3");
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Lab-3"; }));

  // A device that refuses keeps its own nickname; the model keeps the written text.
  device->set_result("SetNickName", R"({"ErrorCode":1})");
  command({{"command", "set_nickname"}, {"parameter", {{"nickname", "Lab-4"}}}});
  EXPECT_TRUE(wait_for_log("error", "failed to write nickname to device"));
  // Both Names were written: the device and the unit listener each tried once.
  EXPECT_TRUE(wait_for([&] { return device->count("SetNickName") == 3; }));
  EXPECT_EQ(metadata().value("nickname", ""), "Lab-3");
  shutdown();
}

TEST_F(IncubatorProgramTest, OrlentaAlarmsRaiseOneEventPerEntry) {
  sim::OrlentaSimulator device;
  const std::string path = device.line().claim_tty_usb();
  if (path.empty()) GTEST_SKIP() << "cannot make a /dev/ttyUSB link here";
  const std::string serial = "12345678";
  start_program({path, "usb-1.2", serial});
  ASSERT_TRUE(wait_for_state("idle"));
  const std::uint16_t rest = start_running();
  const std::string functions = "Units/" + serial + "/Functions/";

  const std::string realtime = "korvalune/ltbox/telemetry/" + serial + "/realtimeData";
  EXPECT_TRUE(wait_for([&] {
    for (const auto& document : payloads(realtime)) {
      if (document.dump().find("\"temperature\"") != std::string::npos) return true;
    }
    return false;
  })) << realtime;
  const std::string metadata_topic = "korvalune/telemetry/" + serial + "/dispatcher/temperature/metaData";
  ASSERT_TRUE(wait_for([&] { return !probe->on(metadata_topic).empty(); }));
  const std::string description = payloads(metadata_topic).back().dump();
  EXPECT_NE(description.find("37.5"), std::string::npos) << description;

  device.set_value(25, "32768");
  ASSERT_TRUE(wait_for([&] { return events_of_type(serial, "CO2I.1").size() == 1; }));
  const Json cutout = events_of_type(serial, "CO2I.1").front();
  EXPECT_EQ(cutout.at("message"), "Overtemp cutout");
  EXPECT_EQ(cutout.at("severity"), "Error");
  EXPECT_TRUE(wait_for([&] { return item_value(rest, functions + "Temperature/AggregateAlarmState") == "Alarm"; }));
  // The condition stays: no second event.
  const std::size_t beats = probe->on(proc() + "/heartbeat").size();
  ASSERT_TRUE(wait_for([&] { return probe->on(proc() + "/heartbeat").size() >= beats + 3; }));
  EXPECT_EQ(events_of_type(serial, "CO2I.1").size(), 1u);
  device.set_value(25, "0");
  EXPECT_TRUE(wait_for([&] { return item_value(rest, functions + "Temperature/AggregateAlarmState") == "Idle"; }));
  device.set_value(25, "32768");
  EXPECT_TRUE(wait_for([&] { return events_of_type(serial, "CO2I.1").size() == 2; }));

  device.set_value(25, "32");
  ASSERT_TRUE(wait_for([&] { return events_of_type(serial, "CO2I.4").size() == 1; }));
  const Json pressure = events_of_type(serial, "CO2I.4").front();
  EXPECT_EQ(pressure.at("message"), "CO2 gas pressure too low: check CO2 supply");
  EXPECT_EQ(pressure.at("severity"), "Warning");
  EXPECT_TRUE(wait_for([&] { return item_value(rest, functions + "CO2/AggregateAlarmState") == "Warn"; }));
  shutdown();
}

TEST_F(IncubatorProgramTest, H417EventsAndUnitStates) {
  if (geteuid() != 0) GTEST_SKIP() << "port 8080 on a loopback alias needs root";
  std::string address;
  auto device = on_fixed_port<sim::H417Simulator>(8080, address);
  ASSERT_TRUE(device);
  const std::string serial = "3164AB0001";
  start_program({address, "8080"});
  ASSERT_TRUE(wait_for_state("idle"));
  const std::uint16_t rest = start_running();
  const std::string unit_state = "Units/" + serial + "/UnitState";
  const auto poll = [&](int state) {
    device->set_value("GetPollData",
                      R"({"TemperatureValue":37.1,"TemperatureSetpoint":37.0,"Co2Value":5.1,"Co2Setpoint":5.0,)"
                      R"("TempControllerState":1,"Co2ControllerState":3,"DoorOpen":false,"TemperatureAlarmState":0,)"
                      R"("Co2ConcentrationAlarmState":0,"DoorAlarm":false,"Co2SensorState":2,"DeviceState":)" +
                          std::to_string(state) + "}");
  };
  for (const auto& [state, expected] :
       std::vector<std::pair<int, std::string>>{{5, "ManuallyRunning"}, {3, "Error"}, {7, "Off"}}) {
    poll(state);
    EXPECT_TRUE(wait_for([&] { return item_value(rest, unit_state) == expected; })) << state;
  }

  // Kept, dropped, and two the model cannot place: an unknown facility and an O2 number.
  const auto event = [](int facility, int severity, int number, int id, const std::string& text) {
    return R"({"ErrorCode":0,"Value":{"ErrorFacility":)" + std::to_string(facility) + R"(,"ErrorSeverity":)" +
           std::to_string(severity) + R"(,"ErrorNumber":)" + std::to_string(number) + R"(,"ErrorText":")" + text +
           R"(","ID":)" + std::to_string(id) + R"(,"TimeStamp":1700000000}})";
  };
  device->queue_result("GetPendingEventCount", R"({"ErrorCode":0,"Value":4})");
  device->queue_result("FetchEvent", event(0, 4, 150, 7, "Door open too long"));
  device->queue_result("FetchEvent", event(1, 2, 500, 8, "dropped"));
  device->queue_result("FetchEvent", event(3, 1, 901, 9, "strange"));
  device->queue_result("FetchEvent", event(0, 3, 350, 10, "no O2 here"));
  ASSERT_TRUE(wait_for([&] { return device_events(serial).size() >= 3 && device->count("ConfirmEventFetched") >= 4; }));
  // The one whose function this incubator lacks is raised on the device.
  EXPECT_TRUE(wait_for([&] { return events_of_type(serial, "3161FW.350").size() == 1; }));
  const auto door = events_of_type(serial, "3161FW.150");
  ASSERT_EQ(door.size(), 1u);
  EXPECT_EQ(door.front().at("severity"), "Alert");
  EXPECT_EQ(door.front().at("message"), "Door open too long");
  EXPECT_TRUE(events_of_type(serial, "3161FW.500").empty());
  const auto strange = events_of_type(serial, "3164UI.901");
  ASSERT_EQ(strange.size(), 1u);
  EXPECT_EQ(strange.front().at("severity"), "Error");
  EXPECT_TRUE(log_has("warning", "device event 901: unknown facility 3 or severity 1, raised as error"));
  // Both passes went on.
  poll(5);
  EXPECT_TRUE(wait_for([&] { return item_value(rest, unit_state) == "ManuallyRunning"; }));
  EXPECT_TRUE(wait_for_state("running"));
  shutdown();
}

}  // namespace

namespace {

TEST_F(IncubatorProgramTest, LostH417EndsAsAnUnexpectedFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "port 8080 on a loopback alias needs root";
  std::string address;
  auto device = on_fixed_port<sim::H417Simulator>(8080, address);
  ASSERT_TRUE(device);
  start_program({address, "8080"});
  ASSERT_TRUE(wait_for_state("idle"));
  const std::string process = proc();
  device.reset();
  EXPECT_EQ(program->wait(15s), 1);
  EXPECT_TRUE(wait_for([&] {
    for (const auto& payload : payloads(ROOT + "/log/live/error/" + logger_id)) {
      if (payload.is_object() && payload.value("message", "").rfind("unexpected failure: ", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_FALSE(log_has("info", "incubator disconnected. Exiting..."));
  expect_records_cleared(process);
}

}  // namespace
