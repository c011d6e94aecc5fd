#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/kxsysteminfo/system_information.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/network_namespace.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using kx::gateway::systeminfo::md5_hex;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string INFO_TOPIC = ROOT + "/system/info";
// The "+" level wildcard lets one subscription collect every log level; logged() then picks out a
// single level by its full topic.
const std::string LOG_TOPIC = ROOT + "/log/live/+/system_information";
const std::string URL = "http://127.0.0.1:9080";
// A valid second-generation first line; the values the tests expect in the record and on
// /v1/system are taken from it.
const std::string RECORD2 = R"({"mac_ethernet":"00:11:22:33:44:55","mac_wlan":"00:11:22:33:44:66","serial_number":"QX3R7TZ5KW2M"})";
// Relative to the broker root. The tests write the board file of "Solvanta box 1" here and that of
// other models at EEPROM2.
const std::string EEPROM1 = "sys/class/i2c-dev/i2c-2/device/2-0050/eeprom";
const std::string EEPROM2 = "sys/bus/i2c/devices/3-0050/eeprom";

// first is the exit status and second the captured output; test 146 relies on this order.
std::pair<int, std::string> run(const std::vector<std::string>& argv) { return kx::utils::get_process_output(argv); }

// Status line, headers and body of one GET.
std::string curl(const std::string& path) { return run({"curl", "-si", "--max-time", "20", URL + path}).second; }

// Everything after the first blank line. It is empty when no header end is found, for example when
// curl produced nothing, so comparisons then fail instead of throwing.
std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Parent directories are made first. Binary mode writes the text byte for byte, including the
// trailing NUL byte that model() adds.
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs first: the test's own network namespace, so that port 9080 of 127.0.0.1 is the test's.
using FreshNetwork = kx::testsupport::FreshNetworkNamespace;

class SystemInfoProgramTest : public ::testing::Test {
 protected:
  // A namespace that could not be made skips the test, because port 9080 would not be the test's
  // alone.
  void SetUp() override {
    if (!network.failure.empty()) {
      GTEST_SKIP() << network.failure;
    }
    reset();
  }
  // A fresh broker and root: no retained record, no files.
  void reset() {
    // The program and probe are released before a new broker replaces the old one, so neither
    // outlives the broker of the previous case.
    program.reset();
    probe.reset();
    broker = std::make_unique<kx::testsupport::MosquittoBroker>();
    probe = std::make_unique<kx::testsupport::MqttProbe>(*broker, std::vector<std::string>{INFO_TOPIC, LOG_TOPIC});
    // The socket lives inside the root, so each reset also gets a fresh path.
    notify = std::make_unique<kx::testsupport::NotifySocket>(broker->root() + "/notify");
  }
  std::string file(const std::string& relative) const { return broker->root() + "/" + relative; }
  // Device-tree strings end with a NUL byte. The program publishes the model without the
  // "Korvalune " prefix: "Korvalune Solvanta box 2" becomes "Solvanta box 2".
  void model(const std::string& name) { write(file("proc/device-tree/model"), "Korvalune " + name + std::string(1, '\0')); }
  void start() {
    program = std::make_unique<kx::testsupport::ChildProcess>(
        std::vector<std::string>{KX_SYSTEMINFO_PROGRAM},
        kx::testsupport::ChildProcess::Environment{{"KX_ROOT", broker->root()}, {"NOTIFY_SOCKET", notify->path()}},
        broker->root() + "/program.log");
    // The program's log is attached so a start-up failure shows its reason.
    ASSERT_EQ(notify->receive(std::chrono::seconds(20)), "READY=1") << program->output();
  }
  // Parses the first message on the info topic. A null JSON value is returned when none arrived,
  // so callers compare against that instead of crashing.
  nlohmann::json record() const {
    EXPECT_TRUE(probe->wait_for_message(INFO_TOPIC));
    const auto messages = probe->on(INFO_TOPIC);
    return messages.empty() ? nlohmann::json() : nlohmann::json::parse(messages.front().payload);
  }
  // Payloads are JSON objects with a "message" member; at() throws if one lacks it. Texts come
  // back in arrival order.
  std::vector<std::string> logged(const std::string& level) const {
    std::vector<std::string> texts;
    for (const auto& message : probe->on(ROOT + "/log/live/" + level + "/system_information")) {
      texts.push_back(nlohmann::json::parse(message.payload).at("message").get<std::string>());
    }
    return texts;
  }
  // Polls until the body equals the expected JSON. Parsing without exceptions turns a non-JSON
  // body into a discarded value, which never compares equal, so polling goes on. The last body is
  // printed on failure.
  void wait_for_services(const std::string& expected) const {
    const auto want = nlohmann::json::parse(expected);
    std::string last;
    EXPECT_TRUE(wait_for([&] {
      last = body_of(curl("/v1/services"));
      return nlohmann::json::parse(last, nullptr, false) == want;
    })) << last;
  }
  void second_generation() {
    model("Solvanta box 2");
    write(file(EEPROM2), RECORD2 + "\n" + md5_hex(RECORD2 + "\n") + "\n");
    write(file("version"), "1.2.3.4 build\n");
  }

  // Declared first, so it is constructed before the broker and test sockets, and everything lives
  // in the test's namespace.
  FreshNetwork network;
  std::unique_ptr<kx::testsupport::MosquittoBroker> broker;
  std::unique_ptr<kx::testsupport::MqttProbe> probe;
  std::unique_ptr<kx::testsupport::NotifySocket> notify;
  std::unique_ptr<kx::testsupport::ChildProcess> program;
};

TEST_F(SystemInfoProgramTest, ServesAndPublishesTheSecondGeneration) {
  second_generation();
  start();
  // The record is an array of single-member objects in a fixed order; the wlan entry is present
  // only because the second-generation record has one.
  EXPECT_EQ(record(), nlohmann::json::parse(R"([{"device_model":"Solvanta box 2"},{"serial_number":"QX3R7TZ5KW2M"},)"
                                            R"({"software_version":"1.2.3.4"},{"mac_address_ethernet":"00:11:22:33:44:55"},)"
                                            R"({"mac_address_wlan":"00:11:22:33:44:66"}])"));
  // A client that comes later gets it retained.
  kx::testsupport::MqttProbe late =
      kx::testsupport::connect_beside(*probe, [this] { return kx::testsupport::MqttProbe(*broker, {INFO_TOPIC}); });
  ASSERT_TRUE(late.wait_for_message(INFO_TOPIC));
  // The late client subscribed after publication, so it can only have received the broker's
  // retained copy.
  EXPECT_TRUE(late.on(INFO_TOPIC).front().retained);
  EXPECT_EQ(late.on(INFO_TOPIC).front().payload, probe->on(INFO_TOPIC).front().payload);
  // The start-up log line carries the published version and model.
  EXPECT_TRUE(probe->wait_for_text(ROOT + "/log/live/info/system_information",
                                   "starting system information service (1.2.3.4 on Solvanta box 2)"));

  const std::string system = curl("/v1/system");
  // /v1/system uses other key names than the record (model_name, mac_address_*). Its body is
  // compared byte for byte: sorted keys, tab indentation, no trailing line feed.
  EXPECT_EQ(system.substr(0, system.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(system.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << system;
  EXPECT_EQ(body_of(system),
            "{\n\t\"mac_address_ethernet\": \"00:11:22:33:44:55\",\n\t\"mac_address_wlan\": \"00:11:22:33:44:66\",\n"
            "\t\"model_name\": \"Solvanta box 2\",\n\t\"serial_number\": \"QX3R7TZ5KW2M\",\n"
            "\t\"software_version\": \"1.2.3.4\"\n}");

  // A second client of another kind; before any available-devices message the document is "{}".
  const auto [status, services] = run({"python3", "-c",
                                       "import http.client\n"
                                       "c = http.client.HTTPConnection('127.0.0.1', 9080, timeout=20)\n"
                                       "c.request('GET', '/v1/services')\n"
                                       "r = c.getresponse()\n"
                                       "print(r.status, r.getheader('Content-Type'), r.read().decode(), sep='|', end='')\n"});
  EXPECT_EQ(status, 0);
  // The Python script prints status, Content-Type and body joined by '|'.
  EXPECT_EQ(services, "200|application/json; charset=utf-8|{}");

  // Only the running INC1 is listed. Its name gains the "Korvalune " prefix, rest_port becomes the
  // ai-json service and opc_port the ai-opcxml service; the idle CYC1 is dropped.
  const std::string listed = R"({"systems":[{"name":"Korvalune T24K","services":[{"port":8101,"service":"ai-json"},)"
                             R"({"port":8001,"service":"ai-opcxml"}]}]})";
  probe->publish(ROOT + "/devices/available",
                 R"({"INC1":{"state":"running","nickname":"","name":"T24K","rest_port":8101,"opc_port":8001},)"
                 R"("CYC1":{"state":"idle"}})",
                 true);
  wait_for_services(listed);
  // ZZZ1 lacks opc_port. The error is logged and the document keeps INC1, the entry visited before
  // the bad one.
  probe->publish(ROOT + "/devices/available",
                 R"({"INC1":{"state":"running","nickname":"","name":"T24K","rest_port":8101,"opc_port":8001},)"
                 R"("ZZZ1":{"state":"running","nickname":"Z","rest_port":8102}})",
                 true);
  EXPECT_TRUE(probe->wait_for_text(ROOT + "/log/live/error/system_information",
                                   "malformed available message missing member 'opc_port'"));
  wait_for_services(listed);
  // An empty retained publication removes the retained message on the broker; the program then
  // lists no systems.
  probe->publish(ROOT + "/devices/available", "", true);
  wait_for_services(R"({"systems":[]})");

  const std::string missing = curl("/nope");
  EXPECT_EQ(missing.substr(0, missing.find("\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_NE(missing.find("Content-Type: text/plain"), std::string::npos) << missing;
  EXPECT_EQ(body_of(missing), "");
  // The record is published only once, though the program ran through every step above.
  EXPECT_EQ(probe->on(INFO_TOPIC).size(), 1U);  // published once
}

// Each case resets and starts the program anew. It also writes a valid record into the other
// generation's board file, so reading the wrong file would show up as wrong values. For "Solvanta
// box 3", EEPROM1 gets the second-generation record; yet only "could not load eeprom data" is
// expected, so neither file is opened.
TEST_F(SystemInfoProgramTest, BoardRecordFailuresStillPublish) {
  const std::string fields = "a;b;c;d;e;";
  // The parser wants the digest in lower case, so an upper-case copy of the right digest must be
  // reported as inconsistent.
  std::string upper = md5_hex(fields);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string model;
    std::string eeprom;  // written to the board file of the model's generation unless empty
    bool version;
    std::string mac_ethernet, serial;
    std::vector<std::string> errors;
  } cases[] = {
      {"Solvanta box 1", fields + md5_hex(fields) + "\n", true, "a;b", "c", {}},
      {"Solvanta box 1", fields + upper + "\n", true, "", "", {"inconsistent eeprom data", "could not load eeprom data"}},
      {"Solvanta box 1", "", true, "", "", {"could not open eeprom", "could not load eeprom data"}},
      {"Solvanta box 2", "", true, "", "", {"could not open eeprom", "could not load eeprom data"}},
      {"Solvanta box 3", "", true, "", "", {"could not load eeprom data"}},
      {"Solvanta box 1", fields + md5_hex(fields) + "\n", false, "a;b", "c", {"could not load version information"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.eeprom);
    reset();
    model(c.model);
    if (!c.eeprom.empty()) {
      write(file(c.model == "Solvanta box 1" ? EEPROM1 : EEPROM2), c.eeprom);
    }
    write(file(c.model == "Solvanta box 1" ? EEPROM2 : EEPROM1), RECORD2 + "\n" + md5_hex(RECORD2 + "\n") + "\n");
    if (c.version) {
      write(file("version"), "9.8.7.6\n");
    }
    start();
    const auto published = record();
    // Four entries in every case: the wlan entry is absent both for first-generation records and
    // after failures.
    ASSERT_EQ(published.size(), 4U) << published;
    EXPECT_EQ(published[0]["device_model"], c.model);
    EXPECT_EQ(published[1]["serial_number"], c.serial);
    EXPECT_EQ(published[2]["software_version"], c.version ? "9.8.7.6" : "");
    EXPECT_EQ(published[3]["mac_address_ethernet"], c.mac_ethernet);
    // value() yields "?" only for a missing key. The expected values are empty strings, so failed
    // fields must be present with empty text.
    const auto system = nlohmann::json::parse(body_of(curl("/v1/system")), nullptr, false);
    EXPECT_EQ(system.value("serial_number", "?"), c.serial);
    EXPECT_EQ(system.value("mac_address_ethernet", "?"), c.mac_ethernet);
    EXPECT_FALSE(system.contains("mac_address_wlan"));
    // Errors are logged before the record is published.
    EXPECT_EQ(logged("error"), c.errors) << program->output();
  }
}

// The HTTP port held by another program: the failure is logged with its reason, exit code 1.
TEST_F(SystemInfoProgramTest, ATakenPortIsLoggedAndEndsWithExitCodeOne) {
  // The zeroed address binds every local address of the test's namespace, so the program's own
  // bind of the HTTP port fails.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kx::gateway::systeminfo::HTTP_PORT);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(holder, 1) != 0) {
    ::close(holder);
    GTEST_SKIP() << "port 9080 is in use by another program";
  }
  second_generation();
  // No NOTIFY_SOCKET is given and no READY is awaited, because the program is expected to end.
  program = std::make_unique<kx::testsupport::ChildProcess>(
      std::vector<std::string>{KX_SYSTEMINFO_PROGRAM},
      kx::testsupport::ChildProcess::Environment{{"KX_ROOT", broker->root()}}, broker->root() + "/program.log");
  EXPECT_EQ(program->wait(std::chrono::seconds(20)), 1) << program->output();
  EXPECT_TRUE(wait_for([&] {
    const auto errors = logged("error");
    // rfind with position 0 tests the prefix: exactly one error whose text starts with "unexpected
    // failure: " and names the port as in use.
    return errors.size() == 1 && errors[0].rfind("unexpected failure: ", 0) == 0 &&
           errors[0].find("in use") != std::string::npos;
  })) << ::testing::PrintToString(logged("error"));
  ::close(holder);
}

// A reader of the record: the clean-up takes its own serial number from it and only then removes
// the data of departed devices.
TEST_F(SystemInfoProgramTest, TheCleanUpAcceptsTheRecord) {
  second_generation();
  // One directory of a departed device, and one named after the serial number in RECORD2, which
  // the clean-up must keep.
  fs::create_directories(file("data/devices/OLD"));
  fs::create_directories(file("data/devices/QX3R7TZ5KW2M"));
  start();
  ASSERT_TRUE(probe->wait_for_message(INFO_TOPIC));
  kx::testsupport::MqttProbe devices = kx::testsupport::connect_beside(*probe, [this] {
    return kx::testsupport::MqttProbe(*broker, {ROOT + "/devices/recent", ROOT + "/log/live/#"});
  });
  // Retained recent and selected messages are in place before the clean-up program starts.
  devices.publish(ROOT + "/devices/recent", "[]", true);
  devices.publish(ROOT + "/devices/selected", "{}", true);
  kx::testsupport::NotifySocket cleanup_notify(broker->root() + "/notify-cleanup");
  kx::testsupport::ChildProcess cleanup({KX_CLEANUP_PROGRAM},
                                        {{"KX_ROOT", broker->root()}, {"NOTIFY_SOCKET", cleanup_notify.path()}},
                                        broker->root() + "/cleanup.log");
  ASSERT_EQ(cleanup_notify.receive(), "READY=1") << cleanup.output();
  // The available message triggers the clean-up pass. OLD must go, and the serial-number directory
  // must stay because the clean-up read the serial from the record.
  devices.publish(ROOT + "/devices/available", R"({"A":{"state":"running"}})", true);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(file("data/devices/OLD")); })) << cleanup.output();
  EXPECT_TRUE(fs::exists(file("data/devices/QX3R7TZ5KW2M")));
  // No message on the recent or log topics mentions "serial number".
  for (const auto& message : devices.messages()) {
    EXPECT_EQ(message.payload.find("serial number"), std::string::npos) << message.payload;
  }
}

}  // namespace
