// The cloud link over real brokers: the local broker bridges the cloud-facing topics to the bridge
// unit's broker, which the configurator's generated file configures and a stand-in unit manager
// restarts; the bridge unit reaches a "cloud" broker over TLS with a client certificate. The cloud
// connection service, the configurator and the bridge status monitor run as they do on the box.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/network_namespace.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "kxbridgeconfigurator/board_identity.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::connect_beside;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::read_file;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const std::string ROOT = "com/korvalune/gateway";
const std::string STATE = ROOT + "/cloud/connection_state";
const std::string REGISTRATION = ROOT + "/cloud/registration_state";
const std::string MONITOR_LOG = ROOT + "/log/live/info/cloud_status_monitor";
const std::string SERIAL = "QX3R7TZ5KW2M";
const std::string LISTED = "HB4N8CD2LP6S";
const std::string UNLISTED = "ZZ4N8CD2LP6S";
const std::string RECORD = R"({"serial_number":"QX3R7TZ5KW2M","part_number":"P1","manufacturing_date":"2024-01-01","mac_ethernet":"00:11:22:33:44:55","mac_wlan":"00:11:22:33:44:66"})";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void run_or_throw(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  if (child.wait(30s) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + child.output());
  }
}

void executable(const TempDir& dir, const std::string& relative, const std::string& text) {
  ::chmod(dir.write(relative, text).c_str(), 0755);
}

// Test CA, the cloud's server certificate for 127.0.0.1 and the device identity in <root>/cert/;
// the device key belongs to root and is readable by the broker's group only. Without the device
// identity, the CA key stays for signing the device's request later.
bool make_certificates(const TempDir& root, gid_t broker_group, bool with_device = true) {
  const std::string cert = root.file("cert");
  ::mkdir(cert.c_str(), 0755);
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with_key = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin() + 2, key.begin(), key.end());
    return argv;
  };
  run_or_throw(with_key({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=test ca", "-keyout",
                         cert + "/ca.key", "-out", cert + "/chain.pem"}));
  root.write("cert/server.ext", "subjectAltName=IP:127.0.0.1\n");
  for (const auto& [name, subject] : {std::pair<std::string, std::string>{"server", "/CN=127.0.0.1"},
                                      {"device", "/CN=4770-" + SERIAL}}) {
    if (name == "device" && !with_device) {
      return true;
    }
    const std::string key_file = name == "device" ? cert + "/private.key" : cert + "/server.key";
    const std::string cert_file = name == "device" ? cert + "/certificate.pem" : cert + "/server.pem";
    run_or_throw(with_key({"openssl", "req", "-subj", subject, "-keyout", key_file, "-out", cert + "/" + name + ".csr"}));
    std::vector<std::string> sign = {"openssl", "x509", "-req", "-days", "2", "-in", cert + "/" + name + ".csr",
                                     "-CA", cert + "/chain.pem", "-CAkey", cert + "/ca.key", "-CAcreateserial",
                                     "-out", cert_file};
    if (name == "server") {
      sign.insert(sign.end(), {"-extfile", cert + "/server.ext"});
    }
    run_or_throw(sign);
  }
  const std::string device_key = cert + "/private.key";
  return ::chown(device_key.c_str(), 0, broker_group) == 0 && ::chmod(device_key.c_str(), 0640) == 0;
}

// The bridge unit as the service manager would run it: the unit manager below stands in for
// systemd, the stand-in systemctl asks it for a restart through a FIFO and waits for the answer.
// The broker runs as the broker user from the start, so its end-with-the-test signal survives
// (a broker that switches users itself would lose it); its log goes into the unit's journal.
class BridgeUnit {
 public:
  BridgeUnit(const TempDir& root, uid_t uid, gid_t gid)
      : root(root), uid(uid), gid(gid), requests(root.file("run/unit-manager")) {
    ::mkfifo(requests.c_str(), 0600);
    fd = ::open(requests.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    manager = std::thread([this] { serve(); });
  }
  ~BridgeUnit() {
    ending = true;
    manager.join();
    ::close(fd);
  }
  std::string journal() const { return root.file("log/mosquitto-bridge.journal"); }
  int restarts() const { return started; }

 private:
  void serve() {
    std::string pending;
    while (!ending) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) {
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
          pending.append(buffer, static_cast<std::size_t>(n));
        }
      }
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::istringstream request(pending.substr(0, end));
        pending.erase(0, end + 1);
        std::string verb, unit, answer;
        request >> verb >> unit >> answer;
        int status = 1;
        if (unit == "mosquitto-bridge.service" && (verb == "restart" || verb == "stop" || verb == "start")) {
          if (verb != "start" || pid <= 0) {
            stop();
            status = verb == "stop" || start() ? 0 : 1;
          } else {
            status = 0;
          }
        }
        answer_to(answer, status);
      }
    }
    stop();
  }
  // The asking systemctl opens its answer FIFO for reading right after sending the request.
  static void answer_to(const std::string& path, int status) {
    int out = -1;
    wait_for([&] { return (out = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 5s);
    if (out >= 0) {
      const std::string text = std::to_string(status) + "\n";
      [[maybe_unused]] const auto written = ::write(out, text.data(), text.size());
      ::close(out);
    }
  }
  bool start() {
    const std::string config = root.file("run/mosquitto/mosquitto-bridge.conf");
    const int log_fd = ::open(journal().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        ::_exit(126);
      }
      kx::testsupport::end_with_parent(parent);
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
      ::execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(log_fd);
    if (child < 0) {
      return false;
    }
    pid = child;
    ++started;
    return true;
  }
  void stop() {
    if (pid <= 0) {
      return;
    }
    ::kill(pid, SIGTERM);
    if (!wait_for([this] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 5s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  const TempDir& root;
  uid_t uid;
  gid_t gid;
  std::string requests;
  int fd = -1;
  pid_t pid = -1;
  std::atomic<int> started{0};
  std::atomic<bool> ending{false};
  std::thread manager;
};

class CloudLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const passwd* user = ::getpwnam("mosquitto");
    if (::geteuid() != 0 || user == nullptr) {
      GTEST_SKIP() << "needs root and the broker user (real chown, broker under its own user)";
    }
    root = std::make_unique<TempDir>();
    ::chmod(root->path().c_str(), 0755);  // the broker user reads its keys below it
    ASSERT_TRUE(make_certificates(*root, user->pw_gid, !provision_over_http));
    const auto bridge_port = kx::testsupport::free_port();
    const auto tls_port = kx::testsupport::free_port();
    const std::string cert = root->file("cert/");
    cloud = std::make_unique<MosquittoBroker>(
        30, "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + cert + "chain.pem\ncertfile " + cert +
                "server.pem\nkeyfile " + cert + "server.key\nrequire_certificate true\n");
    const std::string templates = KXBRIDGECONFIGURATOR_TEMPLATES;
    const std::string bridge_address = "127.0.0.1:" + std::to_string(bridge_port);
    local = std::make_unique<MosquittoBroker>(
        30, replace_all(read_file(templates + "/local_bridge.conf"), "127.0.0.1:1884", bridge_address));

    // The box: identity, software version, broker settings, cloud environment and the installed
    // templates, adapted to this machine: ports, certificate directory and quick reconnects.
    root->write("proc/device-tree/model", std::string("Korvalune Solvanta box 2") + '\0');
    root->write("sys/bus/i2c/devices/3-0050/eeprom",
                RECORD + "\n" + kxbridgeconfigurator::md5_hex(RECORD + "\n") + "\n");
    root->write("version", "1.2.3.4\n");
    root->write("etc/korvalune/gateway/mqtt.conf", read_file(local->settings_file()));
    root->write("data/cloud_environment", "127.0.0.1:" + std::to_string(tls_port) + "\n");
    for (const char* name : {"01_main.conf", "02_unregistered.conf", "03_registered.conf", "cloud_environment"}) {
      std::string text = read_file(templates + "/" + name);
      text = replace_all(text, "listener 1884 127.0.0.1", "listener " + std::to_string(bridge_port) + " 127.0.0.1");
      text = replace_all(text, " /cert/", " " + cert);
      text = replace_all(text, "restart_timeout 5 30", "restart_timeout 1 2");
      root->write(std::string("etc/mosquitto/mosquitto-bridge.conf/") + name, text);
    }
    ::mkdir(root->file("run").c_str(), 0755);
    ::mkdir(root->file("run/mosquitto").c_str(), 0755);
    ::mkdir(root->file("log").c_str(), 0755);

    // Stand-ins on PATH: the service manager's command line and the journal reader (following the
    // bridge unit's output; it ends with the monitor). chown is the real one.
    executable(*root, "bin/systemctl",
               "#!/bin/sh\necho \"systemctl $*\" >> '" + root->file("calls.log") + "'\n"
               "answer='" + root->file("run/systemctl.") + "'$$\nmkfifo \"$answer\" || exit 1\n"
               "echo \"$1 $2 $answer\" > '" + root->file("run/unit-manager") + "'\n"
               "status=$(timeout 20 cat \"$answer\")\nrm -f \"$answer\"\nexit \"${status:-1}\"\n");
    unit = std::make_unique<BridgeUnit>(*root, user->pw_uid, user->pw_gid);
    executable(*root, "bin/journalctl",
               "#!/bin/sh\necho \"journalctl $*\" >> '" + root->file("calls.log") + "'\n"
               "exec tail -n +1 -F -s 0.1 --pid=$PPID '" + unit->journal() + "' 2>/dev/null\n");
    ::symlink(KXBRIDGECONFIGURATOR_PROGRAM, root->file("bin/kxbridgeconfigurator").c_str());
  }

  std::unique_ptr<ChildProcess> start(const std::string& program) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{program},
        ChildProcess::Environment{{"KX_ROOT", root->path()},
                                  {"NO_COLOR", "1"},
                                  {"PATH", root->file("bin") + ":" + std::getenv("PATH")}},
        root->file("log/" + program.substr(program.rfind('/') + 1) + ".log"));
  }
  static std::size_t count(const MqttProbe& probe, const std::string& topic, const std::string& text) {
    std::size_t n = 0;
    for (const auto& message : probe.on(topic)) {
      n += message.payload.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  std::string bridge_file() const { return read_file(root->file("run/mosquitto/mosquitto-bridge.conf")); }
  std::string diagnostics() const {
    return "\n--- calls\n" + read_file(root->file("calls.log")) + "--- journal\n" + read_file(unit->journal()) +
           "--- bridge file\n" + bridge_file() + "--- cloud connection\n" +
           read_file(root->file("log/kxcloudconnection.log")) + "--- monitor\n" +
           read_file(root->file("log/kxcloudstatusmonitor.log"));
  }

  bool provision_over_http = false;
  std::unique_ptr<TempDir> root;
  std::unique_ptr<MosquittoBroker> cloud;
  std::unique_ptr<MosquittoBroker> local;
  std::unique_ptr<BridgeUnit> unit;
};

TEST_F(CloudLinkTest, RegistrationDevicesAndConnectionStateOverARealBridge) {
  MqttProbe box(*local, {ROOT + "/cloud/#", ROOT + "/log/live/#", "korvalune/#"});
  MqttProbe service = connect_beside(box, [this] { return MqttProbe(*cloud, {"korvalune/#"}); });
  box.publish(ROOT + "/system/info",
              R"([{"device_model":"Solvanta box 2"},{"serial_number":"QX3R7TZ5KW2M"},{"software_version":"1.2.3.4"},)"
              R"({"mac_address_ethernet":"00:11:22:33:44:55"}])",
              true);
  box.publish(ROOT + "/devices/recent", R"(["HB4N8CD2LP6S"])", true);
  // The cloud's record of this gateway, kept until the bridge asks for it.
  service.publish("korvalune/registration/" + SERIAL + "/registrationState", R"({"state":"registered","tenantId":"t1"})",
                  true);

  auto monitor = start(KXCLOUDSTATUSMONITOR_PROGRAM);
  ASSERT_TRUE(box.wait_for_text(MONITOR_LOG, "Monitoring mosquitto bridge connection...")) << diagnostics();
  auto connection = start(KX_CLOUDCONNECTION_PROGRAM);

  // Unregistered run, bridge up, the record comes in through it, registered run, bridge restarted.
  ASSERT_TRUE(box.wait_for_text(REGISTRATION, R"({"registered":true})", 25s)) << diagnostics();
  const std::string file = bridge_file();
  EXPECT_NE(file.find("topic korvalune/registration/+/registrationState in 1\n"), std::string::npos) << file;
  EXPECT_NE(file.find("topic korvalune/config/" + LISTED + " in 1\n"), std::string::npos) << file;
  EXPECT_EQ(file.find(UNLISTED), std::string::npos);
  EXPECT_EQ(unit->restarts(), 2) << diagnostics();
  struct stat owner {};
  ASSERT_EQ(::stat(root->file("run/mosquitto/mosquitto-bridge.conf").c_str(), &owner), 0);
  EXPECT_EQ(owner.st_uid, ::getpwnam("mosquitto")->pw_uid);
  EXPECT_EQ(read_file(root->file("calls.log")),
            "journalctl -f -u mosquitto-bridge\nsystemctl restart mosquitto-bridge.service\n"
            "systemctl restart mosquitto-bridge.service\n");
  // The restarted bridge is connected again: the monitor saw the CONNACK after the restart's
  // subscription lines.
  ASSERT_TRUE(wait_for([&] { return count(box, MONITOR_LOG, "cloud connection established") >= 2; }, 10s))
      << diagnostics();
  EXPECT_GE(count(box, MONITOR_LOG, "cloud connection lost"), 1U);
  EXPECT_NE(read_file(unit->journal()).find("Received CONNACK on connection local.4770-" + SERIAL + "."),
            std::string::npos);

  // Out: a local device information reaches the cloud once and never comes back locally; the
  // second one marks the end of everything the first could have caused.
  const std::string information = "korvalune/device/" + SERIAL + "/deviceInformation";
  box.publish(information, R"({"n":1})");
  box.publish(information, R"({"n":2})");
  ASSERT_TRUE(service.wait_for_text(information, R"({"n":2})")) << diagnostics();
  EXPECT_EQ(count(service, information, R"({"n":1})"), 1U);

  // In: configuration of a listed device arrives locally, of an unlisted one not.
  service.publish("korvalune/config/" + UNLISTED, R"({"c":0})");
  service.publish("korvalune/config/" + LISTED, R"({"c":1})");
  ASSERT_TRUE(box.wait_for_text("korvalune/config/" + LISTED, R"({"c":1})")) << diagnostics();
  EXPECT_TRUE(box.on("korvalune/config/" + UNLISTED).empty());
  EXPECT_EQ(count(box, information, R"({"n":1})"), 1U);
  EXPECT_EQ(count(box, information, R"({"n":2})"), 1U);

  // The cloud goes away: the bridge's next attempt says not connected.
  const auto lost = count(box, MONITOR_LOG, "cloud connection lost");
  cloud->stop();
  ASSERT_TRUE(wait_for([&] { return count(box, MONITOR_LOG, "cloud connection lost") > lost; }, 10s))
      << diagnostics();
  ASSERT_TRUE(wait_for([&] {
    const auto states = box.on(STATE);
    return !states.empty() && states.back().payload == R"({"connected":false})";
  })) << diagnostics();
  EXPECT_FALSE(monitor->wait(0ms));
  EXPECT_FALSE(connection->wait(0ms));
}

// A factory-fresh box: the installer generates the key and installs the certificate the test CA
// signed for its request; the bridge then reaches the cloud with exactly that identity. The
// installer's port is fixed, so the test has a network namespace of its own.
class ProvisionedCloudLinkTest : public CloudLinkTest {
 protected:
  ProvisionedCloudLinkTest() { provision_over_http = true; }
  void SetUp() override {
    if (!network.failure.empty()) {
      GTEST_SKIP() << network.failure;
    }
    CloudLinkTest::SetUp();
  }
  static int run(const std::vector<std::string>& argv) { return kx::utils::get_process_output(argv).first; }

  kx::testsupport::FreshNetworkNamespace network;
};

TEST_F(ProvisionedCloudLinkTest, BridgeConnectsWithTheIdentityInstalledOverHttp) {
  MqttProbe box(*local, {ROOT + "/cloud/#", ROOT + "/log/live/#"});
  MqttProbe service = connect_beside(box, [this] { return MqttProbe(*cloud, {"korvalune/#"}); });
  box.publish(ROOT + "/system/info",
              R"([{"device_model":"Solvanta box 2"},{"serial_number":"QX3R7TZ5KW2M"},{"software_version":"1.2.3.4"},)"
              R"({"mac_address_ethernet":"00:11:22:33:44:55"}])",
              true);
  box.publish(ROOT + "/devices/recent", R"(["HB4N8CD2LP6S"])", true);
  service.publish("korvalune/registration/" + SERIAL + "/registrationState", R"({"state":"registered","tenantId":"t1"})",
                  true);

  auto installer = std::make_unique<ChildProcess>(
      std::vector<std::string>{KX_CERTIFICATE_INSTALLER_PROGRAM},
      ChildProcess::Environment{{"KX_ROOT", root->path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root->file("no-bus")}},
      root->file("log/kxcertificateinstaller.log"));
  const std::string url = "http://127.0.0.1:9082/v1/certificate";
  ASSERT_TRUE(wait_for([&] { return run({"curl", "-s", "-f", "-X", "POST", url + "/generateKeyPair"}) == 0; }, 20s))
      << installer->output();
  const std::string csr = root->file("request.csr");
  ASSERT_TRUE(wait_for([&] { return run({"curl", "-s", "-f", "-o", csr, url + "/CSR"}) == 0 &&
                                    run({"openssl", "req", "-noout", "-in", csr}) == 0; },
                       90s));
  const std::string cert = root->file("cert/");
  ASSERT_EQ(run({"openssl", "x509", "-req", "-days", "2", "-in", csr, "-CA", cert + "chain.pem", "-CAkey",
                 cert + "ca.key", "-CAcreateserial", "-out", root->file("signed.pem")}),
            0);
  ASSERT_EQ(run({"curl", "-s", "-f", "-X", "PUT", "-F", "key=@" + root->file("signed.pem"), "-F",
                 "chain=@" + cert + "chain.pem", url}),
            0)
      << installer->output();
  EXPECT_EQ(read_file(cert + "certificate.pem"), read_file(root->file("signed.pem")));
  installer.reset();

  auto monitor = start(KXCLOUDSTATUSMONITOR_PROGRAM);
  ASSERT_TRUE(box.wait_for_text(MONITOR_LOG, "Monitoring mosquitto bridge connection...")) << diagnostics();
  auto connection = start(KX_CLOUDCONNECTION_PROGRAM);
  ASSERT_TRUE(box.wait_for_text(REGISTRATION, R"({"registered":true})", 25s)) << diagnostics();
  ASSERT_TRUE(wait_for([&] { return count(box, MONITOR_LOG, "cloud connection established") >= 2; }, 15s))
      << diagnostics();
  EXPECT_NE(read_file(unit->journal()).find("Received CONNACK on connection local.4770-" + SERIAL + "."),
            std::string::npos);
}

}  // namespace
