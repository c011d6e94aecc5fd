/*
 * Runs the updater executable end to end against a local MQTT broker, with a private root
 * directory and packages from package_rig.hpp. UpdaterTest prepares the root and a retained system
 * info record. Each test calls start and then drives the service by publishing stick lists,
 * settings, OTA notifications, links and commands. It checks the records that a recorder probe
 * subscribed to "#" has collected, along with the files and links under the root. HttpServer
 * serves packages for the network path, including short and stalling bodies. The last three suites
 * call Version, parse_manifest and read_first_line directly.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx/gateway/utils/iso8601.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/gateway/version.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "package_rig.hpp"
#include "update_tools.hpp"

namespace kx::gateway {
namespace {

using test::Fault;
using test::make_package;
using test::Pki;
using test::read_all;
using test::write_stick;

namespace fs = std::filesystem;
using kx::testsupport::ChildProcess;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string INFO =
    R"([{"device_model":"Solvanta box 2"},{"serial_number":"QX3R7TZ5KW2M"},{"software_version":"1.2.0.0"},)"
    R"({"mac_address_ethernet":"00:11:22:33:44:55"}])";

// A loopback HTTP server: "/pkg" the package, "/truncated" half of it, "/stall" a part of it and then
// nothing until the server ends; anything else 404.
class HttpServer {
 public:
  explicit HttpServer(std::string package) : package(std::move(package)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    server_port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  // Ending is set under the mutex and the stalled handlers are woken first. Shutting down and
  // closing the listener then makes accept4 fail so serve returns. serve is joined before the
  // handlers because it is the only code that adds to handlers.
  ~HttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ending = true;
    }
    wake.notify_all();
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
    for (auto& t : handlers) {
      t.join();
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_port) + path;
  }
  int stalled() const { return stalls.load(); }

 private:
  // Each accepted connection gets its own handler thread. ending is checked under the same mutex
  // the destructor sets it with, so no handler is added once shutdown has begun.
  void serve() {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (ending) {
        ::close(client);
        return;
      }
      handlers.emplace_back([this, client] { handle(client); });
    }
  }
  // Loops until every byte is sent or send fails. MSG_NOSIGNAL stops a peer that hung up from
  // raising SIGPIPE in the test process, and failures end the loop silently.
  void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads until the blank line after the headers, or until the peer closes or fails. Only the path
  // between the first two spaces is used; for example "GET /pkg HTTP/1.1" gives "/pkg".
  void handle(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    // Content-Length always announces the whole package, so /truncated and /stall send fewer bytes
    // than promised and the client must notice the short body.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                             "\r\nConnection: close\r\n\r\n";
    if (path == "/pkg") {
      send_all(client, head + package);
    } else if (path == "/truncated") {
      send_all(client, head + package.substr(0, package.size() / 2));
    } else if (path == "/stall") {
      // /stall sends half, counts itself in stalls, then keeps the connection open until the
      // destructor sets ending.
      send_all(client, head + package.substr(0, package.size() / 2));
      ++stalls;
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return ending; });
    } else {
      send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    }
    ::close(client);
  }

  std::string package;
  int listener = -1;
  std::uint16_t server_port = 0;
  // Atomic because handler threads increment it while the test thread reads it through stalled.
  std::atomic<int> stalls{0};
  // Guards ending and handlers; wake is notified once ending is set.
  std::mutex mutex;
  std::condition_variable wake;
  bool ending = false;
  std::thread thread;
  std::vector<std::thread> handlers;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // One Pki serves the whole suite, so the openssl key generation runs once; tests only read its
  // files.
  static void SetUpTestSuite() { pki = new Pki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  // Turns the broker's root into the updater's root. It holds the staging directory, ca.pem as the
  // trusted CA (so certificates from ca2 fail), and a device-tree model string kept with its
  // trailing NUL: 24 characters plus one makes 25. The system info is retained so the updater,
  // started later, still receives it.
  void SetUp() override {
    root = broker.root();
    fs::create_directories(root + "/update");
    fs::create_directories(root + "/etc/korvalune/gateway/update");
    fs::copy_file(pki->file("ca.pem"), root + "/etc/korvalune/gateway/update/yvk-ca.cert.pem");
    fs::create_directories(root + "/proc/device-tree");
    std::ofstream(root + "/proc/device-tree/model", std::ios::binary) << std::string("Korvalune Solvanta box 2\0", 25);
    recorder = std::make_unique<MqttProbe>(broker, std::vector<std::string>{"#"});
    recorder->publish(ROOT + "/system/info", INFO, true);
  }

  // Starts the updater with KX_ROOT and a notify socket, then waits for its first notify message
  // so tests publish only after it is up.
  void start() {
    notify = std::make_unique<NotifySocket>();
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{KX_UPDATER},
        ChildProcess::Environment{{"KX_ROOT", root}, {"NOTIFY_SOCKET", notify->path()}});
    ASSERT_TRUE(wait_for([&] { return !notify->messages().empty(); })) << program->output();
  }

  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> texts;
    for (const auto& m : recorder->on(topic)) {
      texts.push_back(m.payload);
    }
    return texts;
  }
  // Live log records are JSON objects; only their "message" field is returned, in arrival order,
  // for the given level.
  std::vector<std::string> logs(const std::string& level) const {
    std::vector<std::string> texts;
    for (const auto& m : recorder->on(ROOT + "/log/live/" + level + "/updater")) {
      texts.push_back(nlohmann::json::parse(m.payload).at("message").get<std::string>());
    }
    return texts;
  }
  std::size_t count(const std::string& topic, const std::string& payload) const {
    std::size_t n = 0;
    for (const auto& p : payloads(topic)) {
      n += p == payload ? 1 : 0;
    }
    return n;
  }
  // Because count counts matches, a test can wait for the n-th copy of a repeated record, such as
  // the second error status.
  bool wait_payload(const std::string& topic, const std::string& payload, std::size_t times = 1) const {
    return wait_for([&] { return count(topic, payload) >= times; });
  }
  // The stick list is retained, so an updater started afterwards also gets it; each publish
  // replaces the earlier list.
  void sticks(const std::string& list) { recorder->publish(ROOT + "/usb/available/ro", list, true); }
  // Keys the object by device node, with the mount path and a fixed port; for example
  // {"/dev/sda1", "/x/a"} gives {"/dev/sda1":{"path":"/x/a","port":"1-1.2"}}.
  std::string stick_list(const std::vector<std::pair<std::string, std::string>>& devices) const {
    nlohmann::json list = nlohmann::json::object();
    for (const auto& [device, path] : devices) {
      list[device] = {{"path", path}, {"port", "1-1.2"}};
    }
    return list.dump();
  }
  // Lists every entry directly in the staging directory, hidden ones included; an empty result
  // means nothing was staged.
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root + "/update")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  void expect_installed() const {
    EXPECT_EQ(fs::read_symlink(root + "/update/version"), "4770-update.000");
    EXPECT_EQ(fs::read_symlink(root + "/update/boot.scr"), "4770-update.000");
    EXPECT_EQ(fs::read_symlink(root + "/update/boot"), ".");
    EXPECT_EQ(read_all(root + "/update/boot/4770-update.000"), "payload of 1.3.0.0\n");
  }
  // validUntil is now plus valid, so a negative valid such as -1 second gives a link that has
  // already expired.
  std::string link_record(const std::string& url, std::chrono::seconds valid) const {
    const auto until = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + valid);
    return nlohmann::json{{"updateName", "pkg-1.3"},
                          {"version", "1.3.0.0"},
                          {"updateUrl", url},
                          {"validUntil", utils::to_iso8601_string(until)}}
        .dump();
  }

  // Inline static, so SetUpTestSuite can fill it before any test runs.
  static inline Pki* pki = nullptr;
  const std::string STATUS = ROOT + "/update/status";
  const std::string BOX = ROOT + "/system/status";
  const std::string REBOOT = ROOT + "/system/cmd";
  // The link topic carries the serial number from INFO.
  const std::string LINK = "korvalune/ota/QX3R7TZ5KW2M/updateLink";
  MosquittoBroker broker;
  std::string root;
  // Holds the stick directories that tests write packages into.
  TempDir sticks_dir;
  std::unique_ptr<MqttProbe> recorder;
  std::unique_ptr<NotifySocket> notify;
  std::unique_ptr<ChildProcess> program;
};

// The stick is written before start so the first stick list already finds a package. No settings
// are published here, and the update installs without a start command.
TEST_F(UpdaterTest, UsbStickIsInstalledAutomatically) {
  const std::string stick = sticks_dir.file("a");
  write_stick(stick, make_package(*pki, "1.3.0.0"));
  // Hidden entries stay; everything else of an earlier run goes.
  fs::create_directories(root + "/update/.cache");
  std::ofstream(root + "/update/.cache/kept") << "kept\n";
  std::ofstream(root + "/update/old") << "old\n";
  start();
  sticks(stick_list({{"/dev/sda1", stick}}));
  ASSERT_TRUE(wait_payload(REBOOT, "{\"command\":\"reboot\"}\n")) << program->output();
  EXPECT_EQ(read_all(root + "/update/.cache/kept"), "kept\n");
  EXPECT_FALSE(fs::exists(root + "/update/old"));
  EXPECT_EQ(payloads(ROOT + "/update/available"), std::vector<std::string>{"{\"source\":\"USB\",\"version\":\"1.3.0.0\"}\n"});
  // A probe that subscribes only now still receives the announcement, which shows the available
  // record is retained.
  MqttProbe late = kx::testsupport::connect_beside(*recorder, [this] { return MqttProbe(broker, {ROOT + "/update/available"}); });
  ASSERT_TRUE(late.wait_on(ROOT + "/update/available", 1));
  EXPECT_TRUE(late.messages()[0].retained);
  EXPECT_EQ(payloads(BOX), (std::vector<std::string>{"{\"status\":\"software_update_found\"}\n",
                                                     "{\"status\":\"software_update_in_progress\"}\n"}));
  // The first status record "{}" comes before the progress records.
  EXPECT_EQ(payloads(STATUS),
            (std::vector<std::string>{"{}", "{\"message\":\"settings.update.status.extracting\",\"progress\":30.0}\n",
                                      "{\"message\":\"settings.update.status.verifying\",\"progress\":50.0}\n",
                                      "{\"message\":\"settings.update.status.installing\",\"progress\":62.0}\n"}));
  expect_installed();
  // The archive's members are not listed on the service's output.
  EXPECT_EQ(program->output().find("lib/extra.bin"), std::string::npos) << program->output();
}

// One updater process handles every faulty package in turn, so each case also shows that the
// service recovers. errors counts the error statuses so far, and each case waits for one more.
TEST_F(UpdaterTest, RejectedPackagesLeaveNothingInstalled) {
  const std::string stick = sticks_dir.file("a");
  const std::string integrity = "Software update integrity check failed.";
  const std::vector<std::pair<Fault, std::string>> cases = {
      {Fault::changed_content, integrity},
      {Fault::foreign_key, "Software update authenticity check failed."},
      {Fault::other_ca, "Update certificate check failed."},
      {Fault::unlisted_file, integrity},
      {Fault::unlisted_update_file, integrity},
      {Fault::escaping_link, integrity},
      {Fault::dot_dot_member, ""},  // the unpacking fails
  };
  start();
  std::size_t errors = 0;
  for (const auto& [fault, message] : cases) {
    // The trace names the case by the enum's integer; for example other_ca is 3.
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(fault)));
    write_stick(stick, make_package(*pki, "1.3.0.0", fault));
    // Counts the error logs before the case so the wait below sees only this case's message.
    const auto error_logs = logs("error").size();
    sticks(stick_list({{"/dev/sda1", stick}}));
    ASSERT_TRUE(wait_payload(BOX, "{\"status\":\"error\"}\n", ++errors)) << program->output();
    // For dot_dot_member only the error status is awaited; no message is compared.
    if (!message.empty()) {
      ASSERT_TRUE(wait_for([&] { return logs("error").size() > error_logs; }));
      EXPECT_EQ(logs("error").back(), message);
      EXPECT_EQ(payloads(STATUS).back(), "{}");
    }
    // Neither a staged file, the escaping link's target nor the "../" member may appear.
    // symlink_status also catches a dangling link.
    EXPECT_TRUE(staged().empty()) << utils::join(staged(), " ");
    EXPECT_FALSE(fs::exists(fs::symlink_status(sticks_dir.file("outside"))));
    EXPECT_FALSE(fs::exists(root + "/escaped"));
  }
  EXPECT_TRUE(payloads(REBOOT).empty());
  // A good package on the next list record is installed.
  write_stick(stick, make_package(*pki, "1.3.0.0"));
  sticks(stick_list({{"/dev/sda1", stick}}));
  ASSERT_TRUE(wait_payload(REBOOT, "{\"command\":\"reboot\"}\n")) << program->output();
  expect_installed();
}

TEST_F(UpdaterTest, ManualUsbUpdateAndStickChoice) {
  recorder->publish(ROOT + "/settings/update", R"({"auto_update":false})", true);
  const std::string a = sticks_dir.file("a");
  const std::string b = sticks_dir.file("b");
  const std::string c = sticks_dir.file("c");
  write_stick(a, make_package(*pki, "1.5.0.0"));
  write_stick(b, make_package(*pki, "1.6.0.0"));
  fs::create_directories(c + "/Korvalune/4773");
  start();
  sticks(stick_list({{"/dev/sda1", a}, {"/dev/sdb1", b}, {"/dev/sdc1", c}}));
  ASSERT_TRUE(wait_payload(ROOT + "/update/available", "{\"source\":\"USB\",\"version\":\"1.6.0.0\"}\n"));
  ASSERT_TRUE(wait_for([&] {
    const auto info = logs("info");
    return std::find(info.begin(), info.end(), "no software update found on /dev/sdc1") != info.end();
  }));

  // Only an older package: announced, installed by the start command only.
  write_stick(a, make_package(*pki, "1.1.0.0"));
  sticks(stick_list({{"/dev/sda1", a}}));
  ASSERT_TRUE(wait_payload(ROOT + "/update/available", "{\"source\":\"USB\",\"version\":\"1.1.0.0\"}\n"));
  EXPECT_TRUE(payloads(REBOOT).empty());
  EXPECT_EQ(count(BOX, "{\"status\":\"software_update_in_progress\"}\n"), 0u);
  recorder->publish(ROOT + "/update/cmd", R"({"command":"start_update"})");
  ASSERT_TRUE(wait_payload(REBOOT, "{\"command\":\"reboot\"}\n")) << program->output();
  EXPECT_EQ(read_all(root + "/update/boot/4770-update.000"), "payload of 1.1.0.0\n");

  // No stick: the start command finds nothing.
  sticks("{}");
  ASSERT_TRUE(wait_payload(ROOT + "/update/available", "{}"));
  recorder->publish(ROOT + "/update/cmd", R"({"command":"start_update"})");
  ASSERT_TRUE(wait_payload(BOX, "{\"status\":\"error\"}\n"));
  EXPECT_EQ(payloads(STATUS).back(), "{}");
}

// The gateway is unregistered. A notification on the broadcast topic makes the updater request the
// named file on its serial's request topic and announce it as a network update.
TEST_F(UpdaterTest, NetworkNotificationRequestAndLink) {
  HttpServer server(make_package(*pki, "1.3.0.0"));
  recorder->publish(ROOT + "/cloud/registration_state", R"({"registered":false})", true);
  start();
  recorder->publish("korvalune/ota/updateNotification/4770/1/1.2.0.0/updateAvailable",
                    R"({"updateName":"pkg-1.3","version":"1.3.0.0"})");
  ASSERT_TRUE(wait_payload("korvalune/ota/QX3R7TZ5KW2M/updateRequest", "{\"fileName\":\"pkg-1.3\"}\n"));
  EXPECT_EQ(payloads(ROOT + "/update/available"),
            std::vector<std::string>{"{\"source\":\"Network\",\"version\":\"1.3.0.0\"}\n"});

  const std::string downloading40 = "{\"message\":\"settings.update.status.downloading\",\"progress\":40.0}\n";
  // A link that expired one second ago is refused with an error log.
  recorder->publish(LINK, link_record(server.url("/pkg"), std::chrono::seconds(-1)));
  ASSERT_TRUE(wait_for([&] { return !logs("error").empty(); }));
  EXPECT_EQ(logs("error").back(), "the received update link has expired");

  std::size_t errors = 0;
  // A link that reads as an option of the download tool names a file that must not appear.
  const std::string written = root + "/written-by-option";
  // Four failing links: a 404, a string starting with "-o", a file: URL, and a body shorter than
  // its Content-Length. Each ends in an error status after the 40 progress record and leaves
  // nothing staged.
  for (const std::string& url : {server.url("/missing"), "-o" + written, std::string("file:///etc/hostname"),
                                server.url("/truncated")}) {
    SCOPED_TRACE(url);
    recorder->publish(LINK, link_record(url, std::chrono::seconds(60)));
    ASSERT_TRUE(wait_payload(BOX, "{\"status\":\"error\"}\n", ++errors)) << program->output();
    EXPECT_EQ(payloads(STATUS).back(), downloading40);
    EXPECT_TRUE(staged().empty());
  }
  // The "-o" link must not have made the download tool write a file.
  EXPECT_FALSE(fs::exists(written));
  EXPECT_TRUE(payloads(REBOOT).empty());

  recorder->publish(LINK, link_record(server.url("/pkg"), std::chrono::seconds(60)));
  ASSERT_TRUE(wait_payload(REBOOT, "{\"command\":\"reboot\"}\n")) << program->output();
  // Only the last four statuses are compared, because the failed cases left their own records
  // before them.
  const auto progress = payloads(STATUS);
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(progress.end() - 4, progress.end()),
            (std::vector<std::string>{"{\"message\":\"settings.update.status.downloading\",\"progress\":30.0}\n",
                                      downloading40,
                                      "{\"message\":\"settings.update.status.verifying\",\"progress\":50.0}\n",
                                      "{\"message\":\"settings.update.status.installing\",\"progress\":62.0}\n"}));
  expect_installed();
}

// The /stall body never completes, so the updater is killed mid-download after its 30 progress
// status. The version link must not exist at that point.
TEST_F(UpdaterTest, KilledDuringADownloadLeavesNoInstallation) {
  HttpServer server(make_package(*pki, "1.3.0.0"));
  start();
  recorder->publish(LINK, link_record(server.url("/stall"), std::chrono::seconds(60)));
  ASSERT_TRUE(wait_for([&] { return server.stalled() > 0; }));
  ASSERT_TRUE(wait_payload(STATUS, "{\"message\":\"settings.update.status.downloading\",\"progress\":30.0}\n"));
  program->stop(SIGKILL);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/update/version")));
  // A half-made link set from an interrupted installation is removed at start.
  fs::create_symlink("4770-update.000", root + "/update/version");
  // The restarted updater finds the planted link, warns, and removes it; a later good link still
  // installs.
  start();
  ASSERT_TRUE(wait_for([&] {
    const auto w = logs("warning");
    return !w.empty() && w.back() == "removed an incomplete software update installation";
  }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/update/version")));
  recorder->publish(LINK, link_record(server.url("/pkg"), std::chrono::seconds(60)));
  ASSERT_TRUE(wait_payload(REBOOT, "{\"command\":\"reboot\"}\n")) << program->output();
  expect_installed();
}

TEST_F(UpdaterTest, RegisteredGatewayWaitsForTheStartCommand) {
  recorder->publish(ROOT + "/cloud/registration_state", R"({"registered":true})", true);
  start();
  const std::string request = "korvalune/ota/QX3R7TZ5KW2M/updateRequest";
  // Not newer than the installed version: nothing is stored or announced.
  recorder->publish("korvalune/ota/QX3R7TZ5KW2M/updateAvailable", R"({"updateName":"same","version":"1.2.0.0"})");
  recorder->publish(ROOT + "/update/cmd", R"({"command":"start_update"})");
  ASSERT_TRUE(wait_payload(BOX, "{\"status\":\"error\"}\n"));
  EXPECT_TRUE(payloads(ROOT + "/update/available").empty());

  recorder->publish("korvalune/ota/updateNotification/4770/1/1.2.0.0/updateAvailable",
                    R"({"updateName":"pkg-2","version":"2.0.0.0"})");
  ASSERT_TRUE(wait_payload(ROOT + "/update/available", "{\"source\":\"Network\",\"version\":\"2.0.0.0\"}\n"));
  // A USB package wins the found record, whatever its version.
  const std::string stick = sticks_dir.file("a");
  write_stick(stick, make_package(*pki, "1.0.0.0"));
  sticks(stick_list({{"/dev/sda1", stick}}));
  ASSERT_TRUE(wait_payload(ROOT + "/update/available", "{\"source\":\"USB\",\"version\":\"1.0.0.0\"}\n"));
  EXPECT_EQ(count(BOX, "{\"status\":\"software_update_found\"}\n"), 3u);
  // With the stick gone the network record returns for the second time. Only the start command
  // sends the update request, and no second error follows.
  sticks("{}");
  ASSERT_TRUE(wait_payload(ROOT + "/update/available", "{\"source\":\"Network\",\"version\":\"2.0.0.0\"}\n", 2));
  EXPECT_TRUE(payloads(request).empty());
  recorder->publish(ROOT + "/update/cmd", R"({"command":"start_update"})");
  ASSERT_TRUE(wait_payload(request, "{\"fileName\":\"pkg-2\"}\n"));
  EXPECT_EQ(count(BOX, "{\"status\":\"error\"}\n"), 1u);
}

// A serial number containing MQTT wildcard characters is logged as invalid and treated as empty,
// so the updater listens on the topic with an empty serial segment.
TEST_F(UpdaterTest, SerialNumberWithWildcardsCountsAsNone) {
  recorder->publish(ROOT + "/system/info",
                    R"([{"device_model":"Solvanta box 2"},{"serial_number":"QX/#"},{"software_version":"1.2.0.0"},)"
                    R"({"mac_address_ethernet":"00:11:22:33:44:55"}])",
                    true);
  start();
  ASSERT_TRUE(wait_for([&] { return !logs("error").empty(); }));
  EXPECT_EQ(logs("error")[0], "invalid serial number \"QX/#\"");
  recorder->publish("korvalune/ota//updateAvailable", R"({"updateName":"pkg-1.3","version":"1.3.0.0"})");
  ASSERT_TRUE(wait_payload(ROOT + "/update/available", "{\"source\":\"Network\",\"version\":\"1.3.0.0\"}\n"));
}

// Numeric parts compare as numbers, so 1.9 sorts before 1.10, and suffix "aa" sorts before "b". A
// "-dirty" suffix is ordered neither before nor after the same version without it.
TEST(UpdaterVersionTest, Order) {
  EXPECT_TRUE(Version("1.2.3.4-aa") < Version("1.2.3.4-b"));
  EXPECT_TRUE(Version("1.9.0.0") < Version("1.10.0.0"));
  EXPECT_FALSE(Version("1.2.3.4-abc") < Version("1.2.3.4-abc-dirty"));
  EXPECT_FALSE(Version("1.2.3.4-abc-dirty") < Version("1.2.3.4-abc"));
}

// A line is 64 hex digits, a separator and a relative name, and a leading "./" is dropped, so "
// *./lib/x" gives "lib/x". The last line may lack its line feed. Empty input, parent or absolute
// paths, short or non-hex digests, a blank line, an empty name, a backslash, "a/../../x" and 2 MiB
// of input are refused.
TEST(ManifestTest, AcceptsCheckFilesAndRefusesOthers) {
  const std::string digest(64, 'a');
  const auto ok = update_tools::parse_manifest(digest + "  4770-update.000\n" + digest + " *./lib/x\n" + digest + "  y");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[1].name, "lib/x");
  for (const std::string& bad : {std::string(), digest + "  ../x\n", digest + "  /etc/passwd\n", digest + " -x\n",
                                digest.substr(1) + "  x\n", std::string(64, 'g') + "  x\n", digest + "  x\n\n",
                                digest + "  \n", digest + "  \\x\n", digest + "  a/../../x\n",
                                std::string(2 * 1024 * 1024, 'a')}) {
    EXPECT_FALSE(update_tools::parse_manifest(bad)) << bad.substr(0, 80);
  }
}

// The first line comes back without its line feed. A 5000-character line, a file with no line feed
// and a missing file all give "".
TEST(HeaderTest, FirstLineWithinTheLimit) {
  TempDir dir;
  EXPECT_EQ(update_tools::read_first_line(dir.write("a", "1.3.0.0\nrest")), "1.3.0.0");
  EXPECT_EQ(update_tools::read_first_line(dir.write("b", std::string(5000, '1') + "\n")), "");
  EXPECT_EQ(update_tools::read_first_line(dir.write("c", "no line feed")), "");
  EXPECT_EQ(update_tools::read_first_line(dir.file("missing")), "");
}

}  // namespace
}  // namespace kx::gateway
