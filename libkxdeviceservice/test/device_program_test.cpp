// The framework's life cycle as a device program shows it: kxdevfake as a child of the test,
// a real broker, a second client watching, the real servers on loopback.
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/utils/iso8601.hpp"
#include "kx/testsupport/avahi_rig.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/testsupport/device_program_rig.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using Json = nlohmann::json;
using kx::testsupport::ChildProcess;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const std::string SERIAL = "SER000000001";

using kx::testsupport::curl;

// Fetches the target over HTTP on loopback and parses the body with exceptions off, so a refused
// connection, an empty body or non-JSON text yields a discarded value instead of throwing. Callers
// test is_object() before reading fields, or test is_discarded() to show that the server is gone.
Json get_json(std::uint16_t port, const std::string& target) {
  const std::string body = curl({"http://127.0.0.1:" + std::to_string(port) + target});
  return Json::parse(body, nullptr, false);
}

// Posts an OPC XML-DA GetStatus SOAP envelope to the server root and returns the raw reply text.
// The tests only search it for ServerState="running", so nothing here parses the XML.
std::string get_status(std::uint16_t port) {
  return curl({"-X", "POST", "-H", "Content-Type: text/xml; charset=utf-8", "-H",
               "SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/GetStatus\"", "--data",
               "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
               "<soap:Body><GetStatus xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"/></soap:Body>"
               "</soap:Envelope>",
               "http://127.0.0.1:" + std::to_string(port) + "/"});
}

// Starts each test with a fresh broker from the rig, a probe client that records every message,
// and a control directory of per-serial files (period, interval, slow, hang, temp, lost). The
// tests write those files to change what the started fake program does, then check the effect
// through MQTT records, the REST and OPC servers, and the exit code.
class DeviceProgramTest : public kx::testsupport::DeviceProgramRig {
 protected:
  // The false passed to the rig is left as the rig defines it; nothing in this file reads it back.
  DeviceProgramTest() : DeviceProgramRig(false) {}

  // prepare() must run before the rig's SetUp because a subclass uses it to switch network
  // namespace before anything is started. The control directory lives under the broker's root, so
  // it can only be created after SetUp.
  void SetUp() override {
    prepare();
    DeviceProgramRig::SetUp();
    std::filesystem::create_directories(control_directory());
    // Passes of a quarter second: the tests count passes, not seconds. A quiet period after a
    // message to the program still lasts at least QUIET_PASSES passes, far longer than a delivery
    // over the local broker takes.
    for (const std::string& serial : {SERIAL, std::string("SER000000009")}) {
      // Written before any program starts, so both the default serial and the gateway test's
      // serial run quarter-second passes from their first pass on. The file holds a plain number
      // of seconds.
      std::ofstream(control_directory() + "/" + serial + ".period") << 0.25;
    }
  }

  // Counted in heartbeats, because each pass produces one heartbeat. At 0.25 s a pass, four passes
  // are about one second.
  static constexpr std::size_t QUIET_PASSES = 4;

  // The programs started after this run with the standard one-second passes.
  void standard_periods() const {
    // A program reads the period when it starts, so this only affects programs started after the
    // call. The test that checks the one-second heartbeat spacing therefore calls it first.
    for (const std::string& serial : {SERIAL, std::string("SER000000009")}) {
      std::filesystem::remove(control_directory() + "/" + serial + ".period");
    }
  }

  // Runs before the broker exists.
  virtual void prepare() {}

  // Both paths hang off the broker's root, so each test gets its own directories and nothing
  // carries over between tests.
  std::string control_directory() const { return broker->root() + "/run/kxdevfake"; }
  std::string device_directory() const { return broker->root() + "/data/devices/" + SERIAL; }

  // arguments must not be empty, since front() names the child. The child is named fake_device_
  // plus the text after the last slash of the first argument: "/dev/ttyFAKE0" gives
  // "fake_device_ttyFAKE0", which is the logger name the error and info log topics use below. With
  // no slash, rfind returns npos, npos + 1 wraps to 0, and the whole argument is used.
  void start_program(const std::string& name = "kxdevfake",
                     const std::vector<std::string>& arguments = {"/dev/ttyFAKE0", "1-1.2", SERIAL},
                     ChildProcess::Environment environment = {}) {
    std::vector<std::string> argv = {std::string(KXDEVFAKE_DIRECTORY) + "/" + name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    start(argv, "fake_device_" + arguments.front().substr(arguments.front().rfind('/') + 1), environment);
  }

  // Commands go to the process record's cmd subtopic. Nothing waits for delivery, so callers wait
  // on a state, a heartbeat count or a log line afterwards.
  void command(const std::string& payload) { probe->publish(proc() + "/cmd", payload); }

  // The program's error records, for failure messages.
  std::string error_records() const {
    // rfind(prefix, 0) == 0 is a prefix test. Error records from every logger are gathered, so the
    // text can be appended to a failure message whatever the program's logger is called.
    std::string text;
    for (const auto& message : probe->messages()) {
      if (message.topic.rfind(ROOT + "/log/live/error/", 0) == 0) {
        text += "\n" + message.payload;
      }
    }
    return text;
  }

  // A program is only usable once its data record reports idle. Tests that need a running device
  // always go through this first.
  void start_idle_device() {
    start_program();
    ASSERT_TRUE(wait_for_state("idle"));
  }

  // Ports of 0 are accepted and let the servers pick. EXPECT rather than ASSERT lets the test go
  // on and report more, with the error records attached. The returned value is the newest data
  // record, which after the switch to running carries the two ports.
  Json start_running(std::uint16_t opc, std::uint16_t rest) {
    command(Json{{"command", "start"}, {"parameter", {{"opc_port", opc}, {"rest_port", rest}}}}.dump());
    EXPECT_TRUE(wait_for_state("running")) << "error records: " << error_records();
    return payloads(proc() + "/data").back();
  }

  // The three records cleared, data first and the confirmation last.
  void expect_records_cleared(const std::string& process) const {
    // An empty payload is how a retained MQTT record is deleted. The topics of those deletions are
    // kept in arrival order and compared exactly, so an extra deletion, a missing one or a
    // different order all fail.
    std::vector<std::string> cleared;
    for (const auto& message : probe->messages()) {
      if (message.payload.empty() && message.topic.rfind(process, 0) == 0) {
        cleared.push_back(message.topic);
      }
    }
    EXPECT_EQ(cleared, (std::vector<std::string>{process + "/data", process + "/heartbeat", process}));
  }

  // Counts every message the probe has seen on exactly this topic since the test began. Tests take
  // a count first and wait for it to grow, so earlier messages never satisfy a wait.
  std::size_t count(const std::string& topic) const { return probe->on(topic).size(); }

  // Set only by the announced subclass's prepare(); null in every other fixture, and also there
  // when the rig is unavailable.
  std::unique_ptr<kx::testsupport::AvahiRig> rig;
  // The program of the test.
  std::unique_ptr<ChildProcess>& device = program;
};

TEST_F(DeviceProgramTest, IdleRecordsHeartbeatAndOrderlyShutdown) {
  // One-second passes are needed here because the spacing of the last two heartbeats is checked
  // against about a second.
  standard_periods();
  start_idle_device();
  // Three beats make sure there are two consecutive ones to measure the step between.
  ASSERT_TRUE(wait_for([&] { return count(proc() + "/heartbeat") >= 3; }));

  // The process record's last payload is the confirmation, published once the program is up.
  EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
  const auto data = payloads(proc() + "/data");
  ASSERT_EQ(data.size(), 1u);
  // The idle data record has exactly eight fields. The running record adds opc_port and rest_port,
  // which gives the ten checked in the start test.
  EXPECT_EQ(data[0], (Json{{"class", "fake"},
                           {"manufacturer", "Korvalune"},
                           {"name", "Fake device"},
                           {"nickname", ""},
                           {"resource", {"/dev/ttyFAKE0", "1-1.2", SERIAL}},
                           {"serial_number", SERIAL},
                           {"state", "idle"},
                           {"type", "FK1"}}));
  const auto beats = probe->on(proc() + "/heartbeat");
  const Json last = parse(beats.back().payload);
  // The announced interval is 10 s even though beats come once per pass; the spacing of the beats
  // and the announced interval are independent.
  EXPECT_EQ(last.at("interval"), 10000);
  // last_seen is compared with this process's steady_clock in milliseconds, which only works if
  // the program stamps with the same clock on the same machine. Up to 1.5 s of delay is allowed.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(last.at("last_seen").get<double>(), static_cast<double>(now), 1500.0);
  // With one-second passes, the step between the last two stamps must fall between 900 and 1500
  // ms.
  const auto step = last.at("last_seen").get<long>() - parse(beats[beats.size() - 2].payload).at("last_seen").get<long>();
  EXPECT_GE(step, 900);
  EXPECT_LE(step, 1500);

  // Kept in a local so the checks after the program has exited still look at this run's topics.
  const std::string process = proc();
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(5s), 0);
  // Waits until the last message on the process record itself is a deletion;
  // expect_records_cleared then checks that data and heartbeat were deleted before it.
  ASSERT_TRUE(wait_for([&] { return !probe->on(process).empty() && probe->on(process).back().payload.empty(); }));
  expect_records_cleared(process);
  for (const auto& message : probe->on(process + "/data")) {
    // No data record of the whole run may mention an initialising state; the first one published
    // must already say idle.
    EXPECT_EQ(message.payload.find("initialising"), std::string::npos);
  }
  // After an orderly shutdown from idle, the device's data directory is gone.
  EXPECT_FALSE(std::filesystem::exists(device_directory()));
}

// Passes that wait on a slow device for more than the heartbeat interval keep the interval the
// program announces; a pass that hangs still stops the heartbeat after a few intervals, so the
// watchdog notices it.
TEST_F(DeviceProgramTest, TheHeartbeatKeepsItsIntervalThroughSlowPassesButNotThroughAHang) {
  // A 1.5 s heartbeat interval against 3.5 s device passes: each pass lasts longer than two
  // intervals, so beats must still come out while a pass is under way.
  constexpr std::int64_t INTERVAL_MS = 1500;
  std::ofstream(control_directory() + "/" + SERIAL + ".interval") << INTERVAL_MS / 1000.0;
  std::ofstream(control_directory() + "/" + SERIAL + ".slow") << 3.5;
  start_idle_device();
  start_running(0, 0);
  // Two slow passes after the first one.
  std::vector<std::int64_t> stamps;
  // A span of 9 s between the first and last stamp is about the first pass plus two slow 3.5 s
  // passes. The 30 s cap allows for startup.
  ASSERT_TRUE(wait_for(
      [&] {
        stamps = heartbeat_stamps();
        return stamps.size() > 1 && stamps.back() - stamps.front() >= 9000;
      },
      30s));
  // Every heartbeat, slow passes included, must announce the configured 1500 ms and nothing else.
  for (const Json& beat : payloads(proc() + "/heartbeat")) {
    EXPECT_EQ(beat.at("interval"), INTERVAL_MS);
  }
  // Offsets from the first stamp, for the failure message: stamps 5000, 6400 and 7800 give " 0
  // 1400 2800".
  std::string offsets;
  for (const std::int64_t stamp : stamps) {
    offsets += " " + std::to_string(stamp - stamps.front());
  }
  // No gap between consecutive beats may reach the interval, even across a 3.5 s pass.
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_LT(stamps[i] - stamps[i - 1], INTERVAL_MS) << "beat " << i << " of the beats at (ms)" << offsets;
  }

  // An empty hang file is enough; only its existence is used.
  std::ofstream(control_directory() + "/" + SERIAL + ".hang").close();
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // At most the pass under way, three kept intervals and one more; then silent for good.
  EXPECT_TRUE(wait_for([&] { return now_ms() - heartbeat_stamps().back() > 2 * INTERVAL_MS; }, 20s));
  // The program logs why the beats stopped, under its own logger on the warning level.
  EXPECT_TRUE(probe->wait_for_text(ROOT + "/log/live/warning/" + logger_id, "heartbeat withheld", 1s));
  // wait(0ms) returns no value while the child is still alive: the hung program keeps running, and
  // only its heartbeat stops.
  EXPECT_FALSE(device->wait(0ms).has_value());
}

TEST_F(DeviceProgramTest, BadCommandsChangeNothingAndTheLastNicknameWins) {
  start_idle_device();
  // Each payload is wrong in a different way: not an object, no command, start without parameters,
  // a port above 65535, a negative port, a huge number, a port as text, a missing rest_port, an
  // unknown command, a non-string nickname, and an array.
  for (const std::string payload :
       {R"("start")", R"({"parameter":{}})", R"({"command":"start"})",
        R"({"command":"start","parameter":{"opc_port":70000,"rest_port":18101}})",
        R"({"command":"start","parameter":{"opc_port":-1,"rest_port":18101}})",
        R"({"command":"start","parameter":{"opc_port":1e300,"rest_port":18101}})",
        R"({"command":"start","parameter":{"opc_port":"18100","rest_port":18101}})",
        R"({"command":"start","parameter":{"opc_port":18100}})", R"({"command":"restart"})",
        R"({"command":"set_nickname","parameter":{"nickname":5}})", "[1,2]"}) {
    command(payload);
  }
  command(R"({"command":"set_nickname","parameter":{"nickname":"First"}})");
  command(R"({"command":"set_nickname","parameter":{"nickname":"Second"}})");
  // Waiting QUIET_PASSES beats after the last command gives every command time to arrive and be
  // handled before the data record count is checked.
  const std::size_t beats = count(proc() + "/heartbeat");
  ASSERT_TRUE(wait_for([&] { return count(proc() + "/heartbeat") >= beats + QUIET_PASSES; }));
  // Still the single idle record: neither the bad commands nor the nickname changes published a
  // new data record while idle.
  ASSERT_EQ(count(proc() + "/data"), 1u);

  // A float port is truncated.
  const std::uint16_t rest = kx::testsupport::free_port();
  // rest + 0.75 goes out as a JSON float, for example 18101.75. The program must truncate it to
  // 18101 and serve REST on that port; opc_port 0.0 becomes 0.
  command(Json{{"command", "start"}, {"parameter", {{"opc_port", 0.0}, {"rest_port", rest + 0.75}}}}.dump());
  ASSERT_TRUE(wait_for_state("running"));
  EXPECT_EQ(payloads(proc() + "/data").back().at("rest_port"), rest);
  Json name;
  // The name is polled because the server may not be answering yet; a discarded reply is not an
  // object and just retries. "Second" shows that the later of the two nickname commands won.
  ASSERT_TRUE(wait_for([&] {
    name = get_json(rest, "/v1/items/Devices/" + SERIAL + "/Name");
    return name.is_object() && name.at("value").at("value") == "Second";
  })) << name.dump();
  // The nickname also appears as the unit's name, not only the device's.
  EXPECT_EQ(get_json(rest, "/v1/items/Units/U1/Name").at("value").at("value"), "Second");
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(5s), 0);
}

TEST_F(DeviceProgramTest, StartServesTheModelOverBothServers) {
  start_idle_device();
  const std::uint16_t opc = kx::testsupport::free_port();
  const std::uint16_t rest = kx::testsupport::free_port();
  const Json data = start_running(opc, rest);
  // Eight idle fields plus the two ports make ten.
  EXPECT_EQ(data.size(), 10u);
  EXPECT_EQ(data.at("opc_port"), opc);
  EXPECT_EQ(data.at("rest_port"), rest);
  // One idle and one running data record.
  EXPECT_EQ(count(proc() + "/data"), 2u);

  // maxDepth=0 asks only for the root item. Its absolute path embeds a 36-character identity made
  // of hex digits and dashes, the same form the identity helper extracts in the cloud tests.
  const Json root = get_json(rest, "/v1/items?maxDepth=0");
  ASSERT_TRUE(root.is_object());
  EXPECT_TRUE(std::regex_match(root.at("absolutePath").get<std::string>(),
                               std::regex("solvanta:///[0-9a-f-]{36}/v2/items/common\\.System/")))
      << root.dump();
  EXPECT_NE(get_status(opc).find("ServerState=\"running\""), std::string::npos);

  const auto temperature = get_json(rest, "/v1/items/Devices/" + SERIAL + "/Temperature");
  EXPECT_FLOAT_EQ(temperature.at("value").at("value").get<float>(), 21.5f);
  EXPECT_EQ(temperature.at("metadata").at("eu"), "\xC2\xB0" "C");
  EXPECT_EQ(temperature.at("metadata").at("writable"), false);
  // The fake device reads the temperature from this file, and the change reaches the REST model
  // within a few passes.
  std::ofstream(control_directory() + "/" + SERIAL + ".temp") << "30.25";
  EXPECT_TRUE(wait_for([&] {
    return get_json(rest, "/v1/items/Devices/" + SERIAL + "/Temperature").at("value").at("value") == 30.25;
  }));
  EXPECT_TRUE(get_json(rest, "/v1/items/Devices/" + SERIAL + "/Contacts/20").is_object());
  // Contacts ordering is an empty array and the registration number an empty string, so absent
  // values are served as empty rather than missing.
  EXPECT_EQ(get_json(rest, "/v1/items/Devices/" + SERIAL + "/Contacts/Ordering").at("value").at("value"),
            Json::array());
  EXPECT_EQ(get_json(rest, "/v1/items/Devices/" + SERIAL + "/General/RegistrationNumber").at("value").at("value"),
            "");

  const std::string services = "/v1/items/Network/RemoteAccess/Services/";
  // Each plain service is enabled exactly when it has URLs. Each URL is an address and the
  // commanded port, and none is a loopback address.
  for (const auto& [name, port] : {std::pair<std::string, int>{"ai-opcxml", opc}, {"ai-json", rest}}) {
    const Json urls = get_json(rest, services + name + "/URLs").at("value").at("value");
    EXPECT_EQ(get_json(rest, services + name + "/Enabled").at("value").at("value"), !urls.empty());
    for (const auto& url : urls) {
      EXPECT_TRUE(std::regex_match(url.get<std::string>(), std::regex("[0-9.]+:" + std::to_string(port)))) << url;
      EXPECT_EQ(url.get<std::string>().rfind("127.", 0), std::string::npos) << url;
    }
  }
  // The TLS variants have no URLs and are always disabled.
  for (const std::string name : {"ai-opcxml-tls", "ai-json-tls"}) {
    EXPECT_EQ(get_json(rest, services + name + "/URLs").at("value").at("value"), Json::array());
    EXPECT_EQ(get_json(rest, services + name + "/Enabled").at("value").at("value"), false);
  }

  // The program publishes device_updated on the system status topic at least twice (idle and
  // running), and nothing else there.
  ASSERT_TRUE(wait_for([&] { return count(ROOT + "/system/status") >= 2; }));
  for (const auto& status : payloads(ROOT + "/system/status")) {
    EXPECT_EQ(status, (Json{{"status", "device_updated"}}));
  }
  // Neither registered nor the gateway: nothing for the cloud.
  for (const auto& message : probe->messages()) {
    EXPECT_NE(message.topic.rfind("korvalune/", 0), 0u) << message.topic;
  }
  // The incarnation id is persisted as text in the device directory, 36 characters long, and the
  // REST model serves the same value.
  std::ifstream uuid(device_directory() + "/uuid");
  std::string incarnation;
  uuid >> incarnation;
  EXPECT_EQ(incarnation.size(), 36u);
  // Off the appliance the product type is "unknown".
  EXPECT_EQ(get_json(rest, "/v1/items/Id").at("value").at("value"), "unknown/" + SERIAL);
  EXPECT_EQ(get_json(rest, "/v1/items/IncarnationId").at("value").at("value"), incarnation);

  const std::string process = proc();
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
  // Waits for the process record's final deletion before checking the order of all three
  // deletions.
  ASSERT_TRUE(wait_for([&] { return probe->on(process).back().payload.empty(); }));
  expect_records_cleared(process);
  // Once the program has exited, its REST port no longer answers, so the parse is discarded.
  EXPECT_EQ(get_json(rest, "/v1/items?maxDepth=0").is_discarded(), true);
}

TEST_F(DeviceProgramTest, EventsOfTheStoreSurviveARestart) {
  start_idle_device();
  start_running(0, 0);
  // The connected event comes with the first running pass: a shutdown before it would end the run
  // without one.
  const std::size_t beats = count(proc() + "/heartbeat");
  // One heartbeat after the switch to running guarantees that the first running pass, and with it
  // the connected event, has happened.
  ASSERT_TRUE(wait_for([&] { return count(proc() + "/heartbeat") > beats; }));
  command(R"({"command":"shutdown"})");
  ASSERT_EQ(device->wait(10s), 0);
  // Unlike the idle-only shutdown, a run that reached running leaves its event store behind in the
  // device directory.
  ASSERT_TRUE(std::filesystem::exists(device_directory() + "/events.sqlite"));

  start_idle_device();
  const std::uint16_t rest = kx::testsupport::free_port();
  start_running(0, rest);
  std::vector<std::string> messages;
  // Polled until the second run's REST server answers and at least five events are stored.
  ASSERT_TRUE(wait_for([&] {
    messages.clear();
    const Json events = get_json(rest, "/v1/events?ascending=true&$top=100");
    if (!events.is_object()) {
      return false;
    }
    for (const auto& event : events.at("events")) {
      messages.push_back(event.at("message"));
    }
    return messages.size() >= 5;
  }));
  // The first run contributes started, Connected and the disconnect written at shutdown; the
  // second run contributes started and Connected. Its disconnect cannot appear yet because it is
  // still running. The comparison is exact, so a sixth event fails it.
  EXPECT_EQ(messages, (std::vector<std::string>{"The event log has started.", "Connected",
                                                "CLIENT_INITIATED_DISCONNECT", "The event log has started.",
                                                "Connected"}));
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
}

TEST_F(DeviceProgramTest, FailuresEndWithTheirExitCodesAndClearTheRecords) {
  // A port in use.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t taken = ntohs(address.sin_port);
  start_idle_device();
  std::string process = proc();
  command(Json{{"command", "start"}, {"parameter", {{"opc_port", taken}, {"rest_port", 0}}}}.dump());
  // A failed start exits with 1. The holder is closed only after the program has exited, so the
  // port stays taken for the whole attempt.
  EXPECT_EQ(device->wait(10s), 1);
  ::close(holder);
  ASSERT_TRUE(wait_for([&] { return !probe->on(process).empty() && probe->on(process).back().payload.empty(); }));
  expect_records_cleared(process);
  bool reported = false;
  // The logger name follows from start_program: "/dev/ttyFAKE0" becomes fake_device_ttyFAKE0. The
  // failure message starts with "unexpected failure: ".
  for (const auto& payload : payloads(ROOT + "/log/live/error/fake_device_ttyFAKE0")) {
    reported = reported || payload.value("message", "").rfind("unexpected failure: ", 0) == 0;
  }
  EXPECT_TRUE(reported);

  // The device lost while running.
  start_idle_device();
  start_running(0, 0);
  // Creating the lost file makes the fake device drop while running. This is an orderly exit with
  // 0 and an info line, not a failure.
  std::ofstream(control_directory() + "/" + SERIAL + ".lost");
  EXPECT_EQ(device->wait(10s), 0);
  EXPECT_TRUE(wait_for([&] { return log_has("info", "fake device disconnected. Exiting..."); }));
}

TEST_F(DeviceProgramTest, ProgramsThatCannotStartLeaveNoRecords) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    int exit_code;
    std::string level;
    std::string line;
    bool confirmed;
  };
  // Each case gives the program variant, its arguments, the expected exit code, the log level and
  // exact line, and whether a confirmation must have been published. The invalid serials ".." and
  // "a/#" are rejected with exit 1 before the program confirms; only the flaky variant confirms
  // first and then ends with 0.
  const Case cases[] = {
      {"kxdevfake_noconfirm", {"/dev/ttyFAKE0", "x", SERIAL}, 1, "error",
       "unexpected failure: fake device could not be opened", false},
      {"kxdevfake_foreign", {"/dev/ttyFAKE0", "x", SERIAL}, 1, "error", "unexpected failure: unknown exception",
       false},
      {"kxdevfake", {"/dev/ttyFAKE0", "x", ".."}, 1, "error", "unexpected failure: invalid serial number \"..\"",
       false},
      {"kxdevfake", {"/dev/ttyFAKE0", "x", "a/#"}, 1, "error", "unexpected failure: invalid serial number \"a/#\"",
       false},
      {"kxdevfake_flaky", {"/dev/ttyFAKE0", "x", SERIAL}, 0, "info", "fake device disconnected. Exiting...", true},
  };
  for (const auto& c : cases) {
    // Names the variant and the serial in any failure, since the loop runs several cases in one
    // test.
    SCOPED_TRACE(c.program + " " + c.arguments.back());
    start_program(c.program, c.arguments);
    const std::string process = proc();
    EXPECT_EQ(device->wait(10s), c.exit_code);
    EXPECT_TRUE(wait_for([&] { return log_has(c.level, c.line); }));
    // Every case, whether it fails early or ends in an orderly way, must leave the process record
    // deleted at the end.
    ASSERT_TRUE(wait_for([&] { return !probe->on(process).empty() && probe->on(process).back().payload.empty(); }));
    bool confirmed = false;
    for (const auto& payload : payloads(process)) {
      confirmed = confirmed || payload == Json{{"confirmed", true}};
    }
    EXPECT_EQ(confirmed, c.confirmed);
    // A data record either never appeared or its last message is a deletion.
    EXPECT_TRUE(probe->on(process + "/data").empty() || probe->on(process + "/data").back().payload.empty());
  }
  // Started with no arguments at all, so the program can only print its usage and exit with 1.
  // KX_ROOT points it at this test's root.
  ChildProcess usage({std::string(KXDEVFAKE_DIRECTORY) + "/kxdevfake"}, {{"KX_ROOT", broker->root()}});
  EXPECT_EQ(usage.wait(10s), 1);
}

TEST(DeviceProgramUsage, ProgramsNeedTheirNumberOfArgumentsAndWriteTheirOwnPrefix) {
  // The second text is what follows the program name in the usage line. arguments = 2 counts the
  // arguments after the program name, so argc must be at least 3.
  kx::gateway::DeviceProgramTexts texts{"fake_device", "address port", "starting", ""};
  texts.usage_prefix = "usage: ";
  texts.arguments = 2;
  std::string program = "kxdevsome";
  std::string address = "127.0.0.1";
  // argc 1 passes no argument and argc 2 passes only the address. Both are short of two, so each
  // call must return null and write the usage line once. argv keeps a terminating null pointer in
  // either case.
  for (int argc : {1, 2}) {
    char* argv[] = {program.data(), address.data(), nullptr};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kx::gateway::detail::start_device_program(argc, argv, texts), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "usage: kxdevsome address port\n") << argc;
  }
}

TEST_F(DeviceProgramTest, TheGatewayClassPublishesItsDeviceInformationUnregistered) {
  // The gateway variant reports readiness through the notify socket; its first message must be
  // READY=1.
  kx::testsupport::NotifySocket notify;
  start_program("kxdevfake_gateway", {"/dev/ttyFAKE9", "x", "SER000000009"}, {{"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(notify.receive(10s).value_or(""), "READY=1");
  ASSERT_TRUE(wait_for_state("idle"));
  const std::string topic = "korvalune/device/SER000000009/deviceInformation";
  const std::size_t beats = count(proc() + "/heartbeat");
  // Two beats while idle without any device information show that the gateway class only publishes
  // it once running.
  ASSERT_TRUE(wait_for([&] { return count(proc() + "/heartbeat") >= beats + 2; }));
  EXPECT_EQ(count(topic), 0u);

  start_running(0, 0);
  ASSERT_TRUE(wait_for([&] { return count(topic) == 1; }));
  Json document = payloads(topic).front();
  const std::string sent_at = document.at("data").at("sentAt");
  // sentAt is an ISO 8601 UTC time with milliseconds. It varies, so it is checked by pattern and
  // then removed before the exact comparison.
  EXPECT_TRUE(std::regex_match(sent_at, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
  document["data"].erase("sentAt");
  EXPECT_EQ(document, (Json{{"data",
                             {{"generalInfo",
                               {{"deviceType", "fake"},
                                {"softwarePlatform", "ltbox-connected"},
                                {"deviceName", ""},
                                {"deviceModel", "FK1"},
                                {"serialNumber", "SER000000009"},
                                {"manufacturer", "Korvalune"},
                                {"softwareRevision", "1.0"},
                                {"hardwareRevision", "A"}}},
                              {"tenantId", ""},
                              {"connectedDevices", Json::array()}}}}));
  const std::size_t running_beats = count(proc() + "/heartbeat");
  ASSERT_TRUE(wait_for([&] { return count(proc() + "/heartbeat") >= running_beats + 2; }));
  // Still one publication after two more beats, so the device information is not resent every
  // pass. The gateway class publishes no system status at all.
  EXPECT_EQ(count(topic), 1u);
  EXPECT_EQ(count(ROOT + "/system/status"), 0u);
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
}

TEST_F(DeviceProgramTest, ACloudLinkThatComesBackResendsAndRaisesTheConnectedEvent) {
  const std::string state_topic = ROOT + "/cloud/connection_state";
  // Retained, so the program sees the link as down as soon as it subscribes, before it even
  // starts.
  probe->publish(state_topic, R"({"connected":false})", true);
  start_program("kxdevfake_gateway", {"/dev/ttyFAKE0", "x", SERIAL});
  ASSERT_TRUE(wait_for_state("idle"));
  const std::uint16_t rest = kx::testsupport::free_port();
  start_running(0, rest);
  const std::string topic = "korvalune/device/" + SERIAL + "/deviceInformation";
  ASSERT_TRUE(wait_for([&] { return count(topic) == 1; }));
  // Counts Connected events in the event store over REST. A reply that is not an object counts as
  // 0, so a wait keeps polling until the server answers.
  const auto connected_events = [&] {
    const Json events = get_json(rest, "/v1/events?ascending=true&$top=100");
    long connected = 0;
    if (events.is_object()) {
      for (const auto& event : events.at("events")) {
        connected += event.at("message") == "Connected" ? 1 : 0;
      }
    }
    return connected;
  };
  // Even with the link reported down, one device information went out and one Connected event is
  // stored.
  ASSERT_TRUE(wait_for([&] { return connected_events() == 1; }));

  // The same state again changes nothing; the link coming back forces one publication.
  probe->publish(state_topic, R"({"connected":false})", true);
  probe->publish(state_topic, R"({"connected":true})", true);
  ASSERT_TRUE(wait_for([&] { return count(topic) == 2; }));
  EXPECT_TRUE(wait_for([&] { return connected_events() == 2; }));
  // Up again while already up: across QUIET_PASSES beats neither count may grow.
  probe->publish(state_topic, R"({"connected":true})", true);
  const std::size_t beats = count(proc() + "/heartbeat");
  ASSERT_TRUE(wait_for([&] { return count(proc() + "/heartbeat") >= beats + QUIET_PASSES; }));
  EXPECT_EQ(count(topic), 2u);
  EXPECT_EQ(connected_events(), 2);
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
}

// The cloud's side, played by hand: the retained gateway records and the cloud-facing topics.
class CloudDeviceTest : public DeviceProgramTest {
 protected:
  // Published retained, so a program started afterwards receives all three records when it
  // subscribes, just as if the gateway had set them.
  void registered(const std::string& tenant) {
    probe->publish(ROOT + "/cloud/registration_state", R"({"registered":true})", true);
    probe->publish(ROOT + "/cloud/tenant_id", Json{{"tenant_id", tenant}}.dump(), true);
    probe->publish(ROOT + "/cloud/connection_state", R"({"connected":true})", true);
  }
  std::string cloud(const std::string& kind) const { return "korvalune/" + kind; }
  std::vector<Json> korvalune_payloads(const std::string& topic) const { return payloads(topic); }
  // Counts every message under the cloud prefix since the test began, whatever the topic.
  std::size_t korvalune_count() const {
    std::size_t n = 0;
    for (const auto& message : probe->messages()) {
      n += message.topic.rfind("korvalune/", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // Prefix match on the message field of the program's log records. Records without a message
  // count as empty and never match a non-empty prefix.
  bool log_starts(const std::string& level, const std::string& prefix) const {
    for (const auto& payload : payloads(ROOT + "/log/live/" + level + "/fake_device_ttyFAKE0")) {
      if (payload.value("message", "").rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  // The System's identity, from the absolute path of the model's root.
  std::string system_identity(std::uint16_t rest) const {
    const Json root = get_json(rest, "/v1/items?maxDepth=0");
    std::smatch match;
    const std::string path = root.at("absolutePath").get<std::string>();
    EXPECT_TRUE(std::regex_search(path, match, std::regex("solvanta:///([0-9a-f-]{36})/")));
    return match[1];
  }
  // The response count is taken before publishing, and the newest response is returned once the
  // count grows. This pairs request and answer only while no other request is outstanding.
  Json write_request(const std::string& operation, const std::string& identity, const Json& variables) {
    const std::string topic = ROOT + "/cloud/write_uvo_variables_response";
    const std::size_t before = count(topic);
    probe->publish(ROOT + "/cloud/write_uvo_variables",
                   Json{{"operationId", operation}, {"UVOIdentity", identity}, {"variables", variables}}.dump());
    EXPECT_TRUE(wait_for([&] { return count(topic) > before; }));
    return payloads(topic).back();
  }
  // One variable entry: a path plus a value object that carries the value and its timestamp.
  static Json write(const std::string& path, const Json& value, const std::string& timestamp) {
    return Json{{"path", path}, {"value", {{"value", value}, {"timestamp", timestamp}}}};
  }
  // The persistence file that write requests and nicknames end up in, under the device directory.
  std::string file() const { return device_directory() + "/im_data.json"; }
};

TEST_F(CloudDeviceTest, RegisteredDeviceSendsInformationEventsTelemetryAndAnswersRequests) {
  registered("T1");
  start_idle_device();
  start_running(0, 0);
  const std::string information = cloud("device/" + SERIAL + "/deviceInformation");
  const std::string events = cloud("events/" + SERIAL + "/deviceEvent");
  const std::string metadata = cloud("telemetry/" + SERIAL + "/dispatcher/temperature/metaData");
  const std::string values = cloud("ltbox/telemetry/" + SERIAL + "/realtimeData");
  // Waits for device information, the first two events and one telemetry value, which all follow
  // the start while registered.
  ASSERT_TRUE(wait_for([&] { return count(information) >= 1 && count(events) >= 2 && count(values) >= 1; }));
  EXPECT_EQ(payloads(information).back().at("data").at("tenantId"), "T1");
  const auto event_list = payloads(events);
  // Events go out in the order the program records them: first the one with this type id, then the
  // Connected event.
  EXPECT_EQ(event_list[0].at("eventTypeId"), "1111000.0");
  EXPECT_EQ(event_list[1].at("eventTypeId"), "connected.1");
  EXPECT_EQ(event_list[1].at("message"), "Connected");
  EXPECT_EQ(event_list[1].at("severity"), "Informational");
  EXPECT_EQ(event_list[1].at("category"), "");
  EXPECT_EQ(event_list[1].at("group"), "");
  // The temperature's metadata carries the tenant; sentAt is checked for presence and then removed
  // before the exact comparison.
  Json description = payloads(metadata).at(0);
  EXPECT_TRUE(description.at("data").contains("sentAt"));
  description["data"].erase("sentAt");
  EXPECT_EQ(description, (Json{{"data",
                                {{"name", "Temperature"},
                                 {"valueType", "float"},
                                 {"engineeringUnit", "\xC2\xB0" "C"},
                                 {"fractionDigits", 1},
                                 {"tenantId", "T1"}}}}));
  const Json first = payloads(values).at(0);
  EXPECT_EQ(first.at("tenantId"), "T1");
  EXPECT_EQ(first.at("values").at(0).at("telemetryId"), "temperature");
  EXPECT_DOUBLE_EQ(first.at("values").at(0).at("value").get<double>(), 21.5);

  // Remote configuration: numbers truncated, booleans, a text refused.
  const std::string config = cloud("config/" + SERIAL);
  // 2.9 is truncated to 2 s. A rate given as text is refused with an error log.
  probe->publish(config, R"({"transferRate":2.9})");
  ASSERT_TRUE(wait_for([&] { return log_has("info", "transfer rate changed to 2s"); }));
  probe->publish(config, R"({"transferRate":"30"})");
  ASSERT_TRUE(wait_for([&] { return log_starts("error", "error processing remote configuration: "); }));
  // An unchanged value goes out again after the rate: at the first pass 2 s after the last one,
  // by the times the program stamps on the values (arrival times carry the delays of the way).
  const std::size_t sent = count(values);
  ASSERT_TRUE(wait_for([&] { return count(values) >= sent + 2; }, 15s));
  const auto stamped = payloads(values);
  const auto sent_at = [](const Json& message) {
    return kx::utils::time_point_from_iso8601_string(message.at("values").at(0).at("sentAt").get<std::string>());
  };
  const auto gap = sent_at(stamped.back()) - sent_at(stamped[stamped.size() - 2]);
  EXPECT_GE(gap, 1990ms);
  EXPECT_LE(gap, 3500ms);
  // true is taken as 1 s, 5 as 5 s. 1e12 is refused as out of range and logged.
  probe->publish(config, R"({"transferRate":true})");
  ASSERT_TRUE(wait_for([&] { return log_has("info", "transfer rate changed to 1s"); }));
  probe->publish(config, R"({"transferRate":5})");
  ASSERT_TRUE(wait_for([&] { return log_has("info", "transfer rate changed to 5s"); }));
  probe->publish(config, R"({"transferRate":1e12})");
  ASSERT_TRUE(wait_for(
      [&] { return log_has("error", "error processing remote configuration: transfer rate out of range"); }));

  // A changed temperature goes out at the next pass.
  std::ofstream(control_directory() + "/" + SERIAL + ".temp") << "25.25";
  // The newest realtime value must become 25.25 after the temperature file changes.
  ASSERT_TRUE(wait_for([&] {
    const auto all = payloads(values);
    return all.back().at("values").at(0).at("value").get<double>() == 25.25;
  }));

  // Rename: answered at once, applied at the next pass.
  probe->publish(cloud("cmd/" + SERIAL + "/deviceInformation/req"),
                 R"({"commandId":"42","deviceInformation":{"generalInfo":{"deviceName":"Lab 3"}}})");
  const std::string response = cloud("cmd/" + SERIAL + "/commandResponse/42/resp");
  ASSERT_TRUE(wait_for([&] { return count(response) == 1; }));
  const Json answer = payloads(response).at(0);
  EXPECT_EQ(answer.at("commandId"), "42");
  EXPECT_EQ(answer.at("result"), "success");
  EXPECT_TRUE(answer.contains("sentAt"));
  ASSERT_TRUE(wait_for([&] { return payloads(proc() + "/data").back().value("nickname", "") == "Lab 3"; }));
  ASSERT_TRUE(wait_for([&] {
    return payloads(information).back().at("data").at("generalInfo").at("deviceName") == "Lab 3";
  }));
  // A command id containing a slash is refused with an error log, and no response topic is built
  // from it.
  probe->publish(cloud("cmd/" + SERIAL + "/deviceInformation/req"),
                 R"({"commandId":"a/b","deviceInformation":{"generalInfo":{"deviceName":"X"}}})");
  ASSERT_TRUE(wait_for([&] {
    return log_has("error", "error processing device information change request: invalid command id 'a/b'");
  }));

  // Deregistration stops the service.
  probe->publish(ROOT + "/cloud/tenant_id", R"({"tenant_id":""})", true);
  EXPECT_EQ(device->wait(10s), 0);
  const Json last = payloads(events).back();
  EXPECT_EQ(last.at("eventTypeId"), "disconnected.1");
  EXPECT_EQ(last.at("message"), "CLIENT_INITIATED_DISCONNECT");
}

TEST_F(CloudDeviceTest, UnregisteredNothingGoesToTheCloudButEventsAreStored) {
  start_idle_device();
  const std::uint16_t rest = kx::testsupport::free_port();
  start_running(0, rest);
  const std::size_t beats = count(proc() + "/heartbeat");
  // Three beats after starting, still nothing under the cloud prefix; the store holds the two
  // events of the run.
  ASSERT_TRUE(wait_for([&] { return count(proc() + "/heartbeat") >= beats + 3; }));
  EXPECT_EQ(korvalune_count(), 0u);
  ASSERT_TRUE(wait_for([&] {
    const Json stored = get_json(rest, "/v1/events?ascending=true&$top=100");
    return stored.is_object() && stored.at("events").size() == 2;
  }));
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
  EXPECT_EQ(korvalune_count(), 0u);
}

TEST_F(CloudDeviceTest, RegistrationComingAndGoingWhileRunningStartsAndStopsTheCloudDocuments) {
  const std::string registration = ROOT + "/cloud/registration_state";
  probe->publish(registration, R"({"registered":false})", true);
  probe->publish(ROOT + "/cloud/tenant_id", R"({"tenant_id":"T1"})", true);
  probe->publish(ROOT + "/cloud/connection_state", R"({"connected":true})", true);
  start_idle_device();
  const std::uint16_t rest = kx::testsupport::free_port();
  start_running(0, rest);
  const std::string information = cloud("device/" + SERIAL + "/deviceInformation");
  const std::string events = cloud("events/" + SERIAL + "/deviceEvent");
  const std::string metadata = cloud("telemetry/" + SERIAL + "/dispatcher/temperature/metaData");
  const std::string values = cloud("ltbox/telemetry/" + SERIAL + "/realtimeData");
  // Waits for n more heartbeats counted from the moment of the call, that is, n more passes of the
  // running program.
  const auto passes = [&](std::size_t n) {
    const std::size_t beats = count(proc() + "/heartbeat");
    return wait_for([&] { return count(proc() + "/heartbeat") >= beats + n; });
  };

  // Not registered (the retained false changes nothing): nothing for the cloud; events stored.
  ASSERT_TRUE(passes(3));
  EXPECT_EQ(korvalune_count(), 0u);
  ASSERT_TRUE(wait_for([&] {
    const Json stored = get_json(rest, "/v1/events?ascending=true&$top=100");
    return stored.is_object() && stored.at("events").size() == 2;
  }));

  // Registered: the forced device information, the connected event of the next pass (the stored
  // events are not sent later), every description and every value.
  probe->publish(registration, R"({"registered":true})", true);
  ASSERT_TRUE(wait_for([&] {
    return count(information) >= 1 && count(events) >= 1 && count(metadata) >= 1 && count(values) >= 1;
  }));
  // Two further passes with no repeats: exactly one message on each of the four topics.
  ASSERT_TRUE(passes(2));
  ASSERT_EQ(count(information), 1u);
  EXPECT_EQ(payloads(information).at(0).at("data").at("tenantId"), "T1");
  const auto sent_events = payloads(events);
  ASSERT_EQ(sent_events.size(), 1u);
  EXPECT_EQ(sent_events[0].at("eventTypeId"), "connected.1");
  EXPECT_EQ(sent_events[0].at("message"), "Connected");
  ASSERT_EQ(count(metadata), 1u);
  EXPECT_EQ(payloads(metadata).at(0).at("data").at("name"), "Temperature");
  EXPECT_EQ(payloads(metadata).at(0).at("data").at("tenantId"), "T1");
  ASSERT_EQ(count(values), 1u);
  EXPECT_EQ(payloads(values).at(0).at("tenantId"), "T1");
  EXPECT_DOUBLE_EQ(payloads(values).at(0).at("values").at(0).at("value").get<double>(), 21.5);
  // The set of cloud topics used must be exactly these four.
  std::set<std::string> topics;
  for (const auto& message : probe->messages()) {
    if (message.topic.rfind("korvalune/", 0) == 0) {
      topics.insert(message.topic);
    }
  }
  EXPECT_EQ(topics, (std::set<std::string>{information, events, metadata, values}));

  // Registered no more: the tenant stays, so the service keeps running, but nothing goes to the
  // cloud, neither a changed value nor the disconnected event.
  probe->publish(registration, R"({"registered":false})", true);
  ASSERT_TRUE(passes(QUIET_PASSES));
  const std::size_t sent = korvalune_count();
  std::ofstream(control_directory() + "/" + SERIAL + ".temp") << "25.25";
  // The new temperature is confirmed over REST, so the value did change locally even though
  // nothing went to the cloud.
  ASSERT_TRUE(wait_for([&] {
    return get_json(rest, "/v1/items/Devices/" + SERIAL + "/Temperature").at("value").at("value") == 25.25;
  }));
  ASSERT_TRUE(passes(3));
  EXPECT_EQ(korvalune_count(), sent);
  EXPECT_FALSE(device->wait(0ms).has_value());
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
  EXPECT_EQ(korvalune_count(), sent);
  EXPECT_EQ(count(events), 1u);
}

TEST_F(CloudDeviceTest, TheGatewayClassKeepsRunningWhenTheTenantGoes) {
  registered("T1");
  start_program("kxdevfake_gateway", {"/dev/ttyFAKE0", "x", SERIAL});
  ASSERT_TRUE(wait_for_state("idle"));
  start_running(0, 0);
  // Unlike the plain class, the gateway class does not exit when the tenant id becomes empty.
  probe->publish(ROOT + "/cloud/tenant_id", R"({"tenant_id":""})", true);
  const std::size_t beats = count(proc() + "/heartbeat");
  ASSERT_TRUE(wait_for([&] { return count(proc() + "/heartbeat") >= beats + QUIET_PASSES; }));
  EXPECT_FALSE(device->wait(0ms).has_value());
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
}

TEST_F(CloudDeviceTest, WriteRequestsAndPersistedDetailsSurviveARestart) {
  start_idle_device();
  std::uint16_t rest = kx::testsupport::free_port();
  start_running(0, rest);
  const std::string identity = system_identity(rest);
  const std::string device_path = "Devices/" + SERIAL;
  const std::string later = "2100-01-01T00:00:00.000Z";
  // Results come back in request order. Room at a later time succeeds; an unknown path is not
  // found; Room again with the same timestamp counts as not newer; a bare value is missing its
  // value; Temperature is read-only; Name with a still later time succeeds and sets the nickname.
  const Json response = write_request(
      "op1", identity,
      Json::array({write(device_path + "/Location/PhysicalLocation/Room", "R 101", later),
                   write(device_path + "/Missing", 1, later),
                   write(device_path + "/Location/PhysicalLocation/Room", "R 102", later),
                   Json{{"path", device_path + "/Name"}, {"value", "bare"}},
                   write(device_path + "/Temperature", 30.0, later),
                   write(device_path + "/Name", "Lab 3", "2100-01-02T00:00:00.000Z")}));
  EXPECT_EQ(response.at("operationId"), "op1");
  EXPECT_EQ(response.at("UVOIdentity"), identity);
  std::vector<std::string> results;
  for (const auto& result : response.at("variables")) {
    // Each result is turned into result/message, with an empty message when absent, for example
    // "Successful/".
    results.push_back(result.at("result").get<std::string>() + "/" + result.value("message", ""));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"Successful/", "Failed/Requested item not found",
                                               "NewerValueAvailable/Timestamp older than current value",
                                               "Failed/No value provided", "Failed/Not writeable", "Successful/"}));
  ASSERT_TRUE(wait_for([&] { return payloads(proc() + "/data").back().value("nickname", "") == "Lab 3"; }));

  // No answer for a foreign identity or without an operation id.
  const std::string topic = ROOT + "/cloud/write_uvo_variables_response";
  probe->publish(ROOT + "/cloud/write_uvo_variables",
                 Json{{"operationId", "x"}, {"UVOIdentity", "foreign"}, {"variables", Json::array()}}.dump());
  probe->publish(ROOT + "/cloud/write_uvo_variables",
                 Json{{"UVOIdentity", identity}, {"variables", Json::array()}}.dump());
  const Json empty = write_request("op2", identity, Json::array());
  EXPECT_EQ(empty.at("operationId"), "op2");
  EXPECT_EQ(count(topic), 2u);
  // Name's timestamp is kept, to show later that the restart restored it rather than stamping it
  // again.
  const Json name_before = get_json(rest, "/v1/items/" + device_path + "/Name");
  command(R"({"command":"shutdown"})");
  ASSERT_EQ(device->wait(10s), 0);
  // After an orderly shutdown the persistence file is complete JSON.
  EXPECT_TRUE(Json::parse(std::ifstream(file()), nullptr, false).is_object());

  // The nickname is known while idle; Room and Name come back with their timestamps.
  start_idle_device();
  // The nickname is restored from the file before the device runs: the idle data record already
  // carries it.
  EXPECT_EQ(payloads(proc() + "/data").back().at("nickname"), "Lab 3");
  rest = kx::testsupport::free_port();
  start_running(0, rest);
  EXPECT_EQ(get_json(rest, "/v1/items/" + device_path + "/Location/PhysicalLocation/Room").at("value").at("value"),
            "R 101");
  const Json name_after = get_json(rest, "/v1/items/" + device_path + "/Name");
  EXPECT_EQ(name_after.at("value").at("value"), "Lab 3");
  // Name comes back with the timestamp it had before the shutdown, not the time of the restart.
  EXPECT_EQ(name_after.at("value").at("timestamp"), name_before.at("value").at("timestamp"));
  command(R"({"command":"shutdown"})");
  ASSERT_EQ(device->wait(10s), 0);

  // A truncated file: the warning, the defaults, and a complete file after the next change.
  std::string text;
  {
    std::ifstream in(file());
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Keeps only the first half of the file, for example 200 of 400 bytes. That is never valid JSON,
  // so the program must fall back to defaults.
  std::ofstream(file(), std::ios::trunc) << text.substr(0, text.size() / 2);
  start_idle_device();
  EXPECT_EQ(payloads(proc() + "/data").back().at("nickname"), "");
  rest = kx::testsupport::free_port();
  start_running(0, rest);
  // A warning names the file; the nickname and Room are back to empty strings.
  EXPECT_TRUE(log_has("warning", "Could not parse persistence data " + file()));
  EXPECT_EQ(get_json(rest, "/v1/items/" + device_path + "/Location/PhysicalLocation/Room").at("value").at("value"), "");
  // One successful write rewrites the whole file, so it parses again.
  write_request("op3", identity, Json::array({write(device_path + "/Location/PhysicalLocation/Room", "R 103", later)}));
  EXPECT_TRUE(Json::parse(std::ifstream(file()), nullptr, false).is_object());
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
}

TEST_F(CloudDeviceTest, KillDuringPersistedWritesNeverLeavesAnUnparsableFile) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    start_idle_device();
    const std::uint16_t rest = kx::testsupport::free_port();
    start_running(0, rest);
    const std::string identity = system_identity(rest);
    Json variables = Json::array();
    // 200 writes of Room with distinct values. The year is "21" followed by 10 + round, for
    // example 2110 in round 0 and 2113 in round 3, so each round is newer than the last. The
    // milliseconds are 100 + i, three digits: i = 7 gives "107".
    for (int i = 0; i < 200; ++i) {
      variables.push_back(write("Devices/" + SERIAL + "/Location/PhysicalLocation/Room",
                                "Room " + std::to_string(round) + "." + std::to_string(i),
                                "21" + std::to_string(10 + round) + "-01-01T00:00:00." +
                                    std::to_string(100 + i % 900).substr(0, 3) + "Z"));
    }
    // Five operations with the same variables, with integer operation ids, to keep the program
    // writing the file while it is killed.
    for (int i = 0; i < 5; ++i) {
      probe->publish(ROOT + "/cloud/write_uvo_variables",
                     Json{{"operationId", i}, {"UVOIdentity", identity}, {"variables", variables}}.dump());
    }
    // The kill waits until the file exists, so it can land during or between rewrites of the file.
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(file()); }));
    device->signal(SIGKILL);
    device->wait(10s);
    // Whatever moment SIGKILL hit, the file left behind must parse as a JSON object.
    const Json document = Json::parse(std::ifstream(file()), nullptr, false);
    ASSERT_TRUE(document.is_object());
  }
}

// The program, its broker and this test in network namespace A of the rig (a veth end with
// 192.0.2.1/24 and lo); the announcements are browsed from namespace B.
class AnnouncedDeviceTest : public DeviceProgramTest {
 protected:
  void prepare() override {
    // A non-empty reason means the rig cannot be built here. GTEST_SKIP returns from prepare only,
    // and rig stays null, which the test body checks.
    const std::string reason = kx::testsupport::AvahiRig::unavailable_reason();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    rig = std::make_unique<kx::testsupport::AvahiRig>();
    // Only this thread moves; the broker, the clients' threads and the program start from it.
    const int ns = ::open(("/run/netns/" + rig->namespace_name(kx::testsupport::AvahiRig::Side::A)).c_str(),
                          O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
  }
};

TEST_F(AnnouncedDeviceTest, BothServicesAreAnnouncedWithTheBoundPortsAndAddresses) {
  if (!rig) {
    GTEST_SKIP();
  }
  using Side = kx::testsupport::AvahiRig::Side;
  // The program reaches side A's Avahi through that side's D-Bus system bus, given by the
  // environment.
  start_program("kxdevfake", {"/dev/ttyFAKE0", "1-1.2", SERIAL}, {{"DBUS_SYSTEM_BUS_ADDRESS", rig->bus_address(Side::A)}});
  ASSERT_TRUE(wait_for_state("idle"));
  const Json data = start_running(0, 0);
  // The data record repeats the commanded ports, 0, not the ports the servers were bound to.
  EXPECT_EQ(data.at("opc_port"), 0);
  EXPECT_EQ(data.at("rest_port"), 0);
  const std::string name = "kxDevice (" + SERIAL + ")";
  std::map<std::string, std::uint16_t> ports;
  for (const std::string type : {"_ai-opcxml._tcp", "_ai-json._tcp"}) {
    // Browsing from side B until a service with the device's name appears for each type. Its
    // address must be side A's, and its port is the one actually bound.
    const auto found = rig->browse_until(Side::B, type, [&](const auto& services) {
      return !kx::testsupport::services_named(services, name).empty();
    });
    const auto named = kx::testsupport::services_named(found, name);
    ASSERT_FALSE(named.empty()) << type;
    EXPECT_EQ(named.front().address, kx::testsupport::AvahiRig::address(Side::A));
    ports[type] = named.front().port;
  }
  const std::uint16_t opc = ports["_ai-opcxml._tcp"];
  const std::uint16_t rest = ports["_ai-json._tcp"];
  EXPECT_NE(opc, 0);
  EXPECT_NE(rest, 0);
  // The bound OPC port found by browsing answers a GetStatus with a running state.
  EXPECT_NE(get_status(opc).find("ServerState=\"running\""), std::string::npos);
  // The service entries carry the commanded ports, not the bound ones.
  const std::string services = "/v1/items/Network/RemoteAccess/Services/";
  // Each URL is side A's address with the commanded port 0; only the announcement carries the
  // bound port.
  EXPECT_EQ(get_json(rest, services + "ai-opcxml/URLs").at("value").at("value"), Json::array({"192.0.2.1:0"}));
  EXPECT_EQ(get_json(rest, services + "ai-json/URLs").at("value").at("value"), Json::array({"192.0.2.1:0"}));
  EXPECT_EQ(get_json(rest, services + "ai-opcxml/Enabled").at("value").at("value"), true);
  EXPECT_EQ(get_json(rest, services + "ai-json/Enabled").at("value").at("value"), true);
  EXPECT_EQ(get_json(rest, services + "ai-json-tls/Enabled").at("value").at("value"), false);
  command(R"({"command":"shutdown"})");
  EXPECT_EQ(device->wait(10s), 0);
}

}  // namespace
