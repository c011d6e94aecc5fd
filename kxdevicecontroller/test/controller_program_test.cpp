/*
 * End-to-end tests that run the controller program as a child process against a local Mosquitto
 * broker. Each test publishes retained device records on per-process data topics and selections on
 * the selected topic. It then checks the commands sent to each process, the available list, the
 * port map file and the error and warning logs. The fixture writes a configuration whose range
 * starts at 19100, so the first pair handed out is 19100/19101. start() waits both for readiness
 * on the notify socket and for a fresh available list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/deep_payload.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string AVAILABLE = ROOT + "/devices/available";
// The selection another writer publishes; the program also writes to it, copying device-reported
// nicknames into it.
const std::string SELECTED = ROOT + "/devices/selected";
const std::string RESOURCES_CMD = ROOT + "/resources/cmd";
const std::string ERROR_LOG = ROOT + "/log/live/error/device_controller";
const std::string SERIAL = "SER000000001";

// A device process publishes its record on its pid's data topic and receives commands on the
// matching cmd topic.
std::string data_topic(const std::string& pid) { return ROOT + "/proc/" + pid + "/data"; }
std::string cmd_topic(const std::string& pid) { return ROOT + "/proc/" + pid + "/cmd"; }

// Builds a device record of the shape the program lists; serial_number and the third resource
// element both carry the serial.
json meta(const std::string& serial, const std::string& cls, const std::string& state) {
  return {{"resource", {"/dev/ttyFAKE0", "1-1.2", serial}},
          {"class", cls},
          {"type", "FK1"},
          {"name", "Fake device"},
          {"serial_number", serial},
          {"nickname", ""},
          {"manufacturer", "Korvalune"},
          {"state", state}};
}

// A selection entry is the record without its state, plus the slot it occupies.
json selection_entry(json record, int slot) {
  record.erase("state");
  record["slot"] = slot;
  return record;
}

class ControllerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program writes data/port_map.json here, so the directory must exist before it starts.
    fs::create_directories(broker.root() + "/data");
    configure(R"({"device_port_range_start":19100,"max_device_ports":20})");
  }

  void configure(const std::string& text) const {
    // The program reads its configuration from this path under KX_ROOT, which start() sets to the
    // broker root.
    std::ofstream(broker.root() + "/etc/korvalune/gateway/devicecontroller.conf") << text;
  }

  // Starts the program and waits until it published the available list from its worker thread.
  void start() {
    // Counting beforehand means a list retained from earlier does not satisfy the wait.
    const std::size_t before = probe.on(AVAILABLE).size();
    controller = std::make_unique<ChildProcess>(
        std::vector<std::string>{KX_DEVICECONTROLLER_PROGRAM},
        ChildProcess::Environment{{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
    // READY=1 is sent when main calls notify_readiness; the child's output is appended on failure.
    ASSERT_EQ(notify.receive(), "READY=1") << controller->output();
    ASSERT_TRUE(wait_for([&] { return probe.on(AVAILABLE).size() > before; })) << controller->output();
  }

  std::vector<json> payloads(const std::string& topic) const {
    std::vector<json> result;
    for (const auto& message : probe.on(topic)) {
      // A cleared retained topic arrives as an empty payload and becomes JSON null here.
      result.push_back(message.payload.empty() ? json() : json::parse(message.payload));
    }
    return result;
  }
  bool wait_for_payload(const std::string& topic, const json& expected) const {
    return wait_for([&] {
      for (const auto& payload : payloads(topic)) {
        if (payload == expected) {
          return true;
        }
      }
      return false;
    });
  }
  // The last non-retained publication of the available list equals the expected list.
  bool wait_for_available(const json& expected) const {
    return wait_for([&] {
      const auto list = payloads(AVAILABLE);
      // Only the newest publication counts, so intermediate lists do not end the wait early.
      return !list.empty() && list.back() == expected;
    });
  }
  void publish(const std::string& topic, const json& payload) {
    // Retained, so a program started afterwards still receives the payload.
    probe.publish(topic, payload.dump(), true);
  }
  // An empty retained payload deletes the retained message, which here stands for a process that
  // went away.
  void clear(const std::string& topic) { probe.publish(topic, "", true); }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::NotifySocket notify{broker.root() + "/notify"};
  // The probe records device lists, every process's commands, resource commands and all live logs,
  // in arrival order.
  MqttProbe probe{broker, {ROOT + "/devices/#", ROOT + "/proc/+/cmd", RESOURCES_CMD, ROOT + "/log/live/#"}};
  std::unique_ptr<ChildProcess> controller;
};

TEST_F(ControllerProgramTest, ListedSelectedStartedRenamedDeselectedGone) {
  start();
  const json idle = meta(SERIAL, "fake", "idle");
  publish(data_topic("4242"), idle);
  ASSERT_TRUE(wait_for_available({{SERIAL, idle}}));

  json selection = {{SERIAL, selection_entry(idle, 0)}};
  publish(SELECTED, selection);
  // The first pair of the configured range, since the map starts empty.
  const json start_command = json::parse(R"({"command":"start","parameter":{"opc_port":19100,"rest_port":19101}})");
  ASSERT_TRUE(wait_for_payload(cmd_topic("4242"), start_command));
  // The pair is persisted before, or as, the start command goes out.
  const json map = json::parse(kx::testsupport::read_file(broker.root() + "/data/port_map.json"));
  EXPECT_EQ(map[SERIAL]["ports"], json::parse(R"({"opc":19100,"rest":19101})"));

  json running = idle;
  running["state"] = "running";
  running["opc_port"] = 19100;
  running["rest_port"] = 19101;
  publish(data_topic("4242"), running);
  ASSERT_TRUE(wait_for_available({{SERIAL, running}}));

  selection[SERIAL]["nickname"] = "Lab 3";
  publish(SELECTED, selection);
  // Changing only the nickname in the selection leads to a set_nickname command, not a restart.
  ASSERT_TRUE(wait_for_payload(cmd_topic("4242"), json::parse(R"({"command":"set_nickname","parameter":{"nickname":"Lab 3"}})")));

  // A nickname the device reports is copied into the selection; the echo sends nothing.
  running["nickname"] = "Lab 4";
  publish(data_topic("4242"), running);
  selection[SERIAL]["nickname"] = "Lab 4";
  ASSERT_TRUE(wait_for_payload(SELECTED, selection));

  publish(SELECTED, json::object());
  // Dropping the device from the selection shuts its process down.
  ASSERT_TRUE(wait_for_payload(cmd_topic("4242"), json{{"command", "shutdown"}}));
  clear(data_topic("4242"));
  // Clearing the process record removes the entry from the list.
  ASSERT_TRUE(wait_for_available(json::object()));

  // Exactly three commands in order, which proves that the Lab 4 echo sent nothing.
  EXPECT_EQ(payloads(cmd_topic("4242")),
            (std::vector<json>{start_command,
                               json::parse(R"({"command":"set_nickname","parameter":{"nickname":"Lab 3"}})"),
                               json{{"command", "shutdown"}}}));
  // A device with a local serial resource causes no resource command.
  EXPECT_TRUE(probe.on(RESOURCES_CMD).empty());
}

TEST_F(ControllerProgramTest, RetainedPayloadsNestedTooDeeplyGiveOneWarningEachAndItGoesOn) {
  const std::string warnings = ROOT + "/log/live/warning/device_controller";
  const std::string deep_topics[] = {SELECTED, data_topic("4243")};
  for (const auto& topic : deep_topics) {
    // Published before start, so the program receives these oversized payloads as retained
    // messages right at subscription.
    probe.publish(topic, kx::testsupport::deep_json_payload(), true);
  }
  start();
  for (const auto& topic : deep_topics) {
    EXPECT_TRUE(probe.wait_for_text(warnings, kx::testsupport::deep_payload_warning(topic))) << topic;
  }
  // A record that follows is listed.
  const json idle = meta(SERIAL, "fake", "idle");
  publish(data_topic("4242"), idle);
  ASSERT_TRUE(wait_for_available({{SERIAL, idle}})) << controller->output();
  EXPECT_EQ(kx::testsupport::deep_payload_warnings(probe.on(warnings)), 2U);
  // A zero wait returns false while the child is still running.
  EXPECT_FALSE(controller->wait(std::chrono::milliseconds(0))) << "the program ended";
}

TEST_F(ControllerProgramTest, GatewayServiceIsStartedOnEveryRecordAndNeverListed) {
  start();
  const json gateway = meta("GW0000000001", "gateway", "idle");
  publish(data_topic("4444"), gateway);
  const json start_command = json::parse(R"({"command":"start","parameter":{"opc_port":19100,"rest_port":19101}})");
  // Every record of the gateway class yields a start command, even an identical repeat, so two
  // publications give two commands.
  ASSERT_TRUE(wait_for([&] { return payloads(cmd_topic("4444")).size() == 1; }));
  publish(data_topic("4444"), gateway);
  ASSERT_TRUE(wait_for([&] { return payloads(cmd_topic("4444")).size() == 2; }));
  EXPECT_EQ(payloads(cmd_topic("4444")), (std::vector<json>{start_command, start_command}));
  // A later device's list shows no gateway.
  const json idle = meta(SERIAL, "fake", "idle");
  publish(data_topic("4242"), idle);
  // The list holds only the fake device, so the gateway record was never added.
  ASSERT_TRUE(wait_for_available({{SERIAL, idle}}));
}

TEST_F(ControllerProgramTest, DroppedCyclerIsDeselectedBeforeItsShutdown) {
  start();
  json cycler = meta("CYC000000001", "cycler", "running");
  // A network resource, address and port, which is passed on in the deselect_resource command.
  cycler["resource"] = {"192.0.2.10", "8080"};
  publish(data_topic("4343"), cycler);
  ASSERT_TRUE(wait_for_available({{"CYC000000001", cycler}}));
  const json idle = meta(SERIAL, "fake", "idle");
  publish(data_topic("4242"), idle);
  ASSERT_TRUE(wait_for_available({{"CYC000000001", cycler}, {SERIAL, idle}}));
  // The idle device's start shows that the selection was taken.
  // An entry of another writer without "class" is reported when it is dropped, and the rest goes on.
  publish(SELECTED, {{"CYC000000001", selection_entry(cycler, 0)},
                     {SERIAL, selection_entry(idle, 1)},
                     {"BAD000000001", {{"nickname", ""}, {"slot", 2}}}});
  ASSERT_TRUE(wait_for([&] { return !probe.on(cmd_topic("4242")).empty(); }));
  publish(SELECTED, json::object());
  // An empty selection deselects the cycler and shuts it down.
  ASSERT_TRUE(wait_for_payload(cmd_topic("4343"), json{{"command", "shutdown"}}));
  std::vector<std::string> order;
  // Both topics are merged in arrival order, to see which command came first.
  for (const auto& message : probe.messages()) {
    if (message.topic == RESOURCES_CMD || message.topic == cmd_topic("4343")) {
      order.push_back(message.payload);
    }
  }
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "error deselecting device: "));
  // Exactly one resource command and one shutdown for the cycler; the entry without a class
  // produced only the logged error.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(json::parse(order[0]), json::parse(R"({"command":"deselect_resource","parameter":["192.0.2.10","8080"]})"));
  EXPECT_EQ(json::parse(order[1]), (json{{"command", "shutdown"}}));
}

TEST_F(ControllerProgramTest, StaleEntriesNeitherBlockTheStopPassNorOutliveTheStart) {
  json stale = meta("AAA000000001", "fake", "running");
  stale["serial_number"] = "AAA000000001";
  // A running entry that no process record backs, retained on the available list before the
  // program starts.
  publish(AVAILABLE, {{"AAA000000001", stale}});
  start();
  // Within the first seconds the stale entry still counts: the stop pass reports it and goes on.
  const json running = meta(SERIAL, "fake", "running");
  publish(data_topic("4242"), running);
  ASSERT_TRUE(wait_for_available({{"AAA000000001", stale}, {SERIAL, running}}));
  // A selection that names neither listed device makes the stop pass shut down the running SERIAL
  // process.
  publish(SELECTED, {{"ZZZ000000009", selection_entry(meta("ZZZ000000009", "fake", "idle"), 0)}});
  ASSERT_TRUE(wait_for_payload(cmd_topic("4242"), json{{"command", "shutdown"}}));
  EXPECT_TRUE(probe.wait_for_text(
      ERROR_LOG, "error stopping unselected running device: no pid known for serial AAA000000001"));
  // Then the entry no process record claimed is dropped.
  ASSERT_TRUE(wait_for_available({{SERIAL, running}}));
}

TEST_F(ControllerProgramTest, SecondProcessOfADeviceKeepsItsEntry) {
  start();
  const json idle = meta(SERIAL, "fake", "idle");
  publish(data_topic("4242"), idle);
  publish(data_topic("4243"), idle);
  // The initial list and one publication for each of the two registrations.
  ASSERT_TRUE(wait_for([&] { return payloads(AVAILABLE).size() >= 3; }));
  const std::size_t published = payloads(AVAILABLE).size();
  clear(data_topic("4242"));
  // Unknown pids and bad records are handled on the way.
  clear(data_topic("77"));
  // A JSON string instead of an object is refused and logged.
  probe.publish(data_topic("78"), "\"hello\"", true);
  json numeric = idle;
  // A numeric serial number is refused, and the whole record is logged.
  numeric["serial_number"] = 5;
  publish(data_topic("79"), numeric);
  ASSERT_TRUE(probe.wait_for_text(ERROR_LOG, R"(invalid registration message: no serial number in \"hello\")"));
  ASSERT_TRUE(probe.wait_for_text(ERROR_LOG, R"(\"serial_number\":5)"));
  // None of the bad or unknown records republished the list; removing one of two processes of a
  // serial did not either.
  EXPECT_EQ(payloads(AVAILABLE).size(), published);
  clear(data_topic("4243"));
  // Clearing the last process of the serial removes its entry.
  ASSERT_TRUE(wait_for_available(json::object()));
}

TEST_F(ControllerProgramTest, SelectedIdleDeviceWithoutProcessDoesNotBlockTheOthers) {
  // A stale idle entry, "AAA..." sorting first, without a process (it is dropped two seconds after
  // the start).
  const json stale = meta("AAA000000001", "fake", "idle");
  publish(AVAILABLE, {{"AAA000000001", stale}});
  start();
  const json idle = meta(SERIAL, "fake", "idle");
  publish(data_topic("4242"), idle);
  ASSERT_TRUE(wait_for_available({{"AAA000000001", stale}, {SERIAL, idle}}));
  publish(SELECTED, {{"AAA000000001", selection_entry(meta("AAA000000001", "fake", "idle"), 1)},
                     {SERIAL, selection_entry(idle, 0)}});
  // SERIAL is still started although the stale entry, sorting first, failed.
  ASSERT_TRUE(wait_for_payload(cmd_topic("4242"),
                               json::parse(R"({"command":"start","parameter":{"opc_port":19100,"rest_port":19101}})")));
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "error starting device: no pid known for serial AAA000000001"));
  // A device without a process takes no pair from the pool.
  const json map = json::parse(kx::testsupport::read_file(broker.root() + "/data/port_map.json"));
  // The stale device got no port pair in the map file.
  EXPECT_FALSE(map.contains("AAA000000001"));
}

TEST_F(ControllerProgramTest, ConfigurationErrorEndsTheProgram) {
  // With the default of 20 ports the last port would be 65549, above 65535.
  configure(R"({"device_port_range_start":65530})");
  // No notify socket is given, since the program must exit before readiness.
  ChildProcess program({KX_DEVICECONTROLLER_PROGRAM}, {{"KX_ROOT", broker.root()}});
  EXPECT_EQ(program.wait(), 1);
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG,
                                  "could not load configuration: Erroneous configuration: invalid device port "
                                  "range in device controller config file " +
                                      broker.root() + "/etc/korvalune/gateway/devicecontroller.conf"));
  // Without a file the program fails with the open error instead of the range error.
  fs::remove(broker.root() + "/etc/korvalune/gateway/devicecontroller.conf");
  ChildProcess missing({KX_DEVICECONTROLLER_PROGRAM}, {{"KX_ROOT", broker.root()}});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "could not open device manager config file"));
}

}  // namespace
