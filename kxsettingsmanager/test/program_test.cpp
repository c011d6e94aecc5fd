/*
 * Runs the built settings manager program as a child process with KX_ROOT pointing at a test
 * broker's directory, and checks it from outside. The checks cover its exit code, the READY=1
 * notification on a notify socket, MQTT logs and replies seen by a probe, files it writes under
 * the root, and unit restarts recorded by a private system bus. The fixture places a fake hwclock
 * and reboot under the root and puts the root's bin first on PATH. Most tests create
 * run/systemd/resolve first, because the program watches that directory and exits without it. The
 * last test moves broker and program into a network namespace to check DHCP read-back from live
 * interface, route and resolver state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/deep_payload.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/private_system_bus.hpp"
#include "kx/testsupport/wait.hpp"
#include "settings_fixture.hpp"

namespace {

using kx::gateway::test::LOG;
using kx::gateway::test::NETWORK_RESTARTS;
using kx::gateway::test::ROOT;
using kx::gateway::test::STATIC_FILE;
using kx::gateway::test::STATIC_RECORD;
using kx::gateway::test::supplicant_file;
using kx::testsupport::ChildProcess;
using kx::testsupport::PrivateSystemBus;
using kx::testsupport::read_file;
using kx::testsupport::wait_for;

const std::string ETHERNET = ROOT + "/settings/network/ethernet";
const std::string WLAN = ROOT + "/settings/wlan";
// A /proc/net/wireless table with two header lines and one wlan0 row; with it the WLAN report says
// available, while the namespace test's header-only table gives false.
const std::string WIRELESS_TABLE =
    "Inter-| sta-|   Quality\n face | tus | link level noise\n wlan0: 0000   70.  -40.  -256\n";

// Counts messages whose payload contains the text at least once; a payload with several
// occurrences still counts as one.
std::size_t count_with(const std::vector<kx::testsupport::MqttProbe::Message>& messages, const std::string& text) {
  std::size_t count = 0;
  for (const auto& message : messages) {
    count += message.payload.find(text) != std::string::npos;
  }
  return count;
}

class SettingsProgramTest : public ::testing::Test {
 protected:
  // Every test gets a fresh broker root; directories and scripts exist before any program starts,
  // so its hwclock and reboot calls find them.
  void SetUp() override {
    for (const char* directory : {"/data", "/sbin", "/bin"}) {
      std::filesystem::create_directories(broker.root() + directory);
    }
    script("/sbin/hwclock", "exit 0\n");
    // The fake reboot leaves a marker file that the reboot test waits for.
    script("/bin/reboot", "touch \"" + broker.root() + "/rebooted\"\n");
  }
  void script(const std::string& relative, const std::string& body) const {
    const std::string path = broker.root() + relative;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  ChildProcess::Environment environment() const {
    const char* path = std::getenv("PATH");
    // The root's bin comes first so the fake reboot shadows the real one; if PATH is unset, a
    // default search path follows it.
    return {{"KX_ROOT", broker.root()}, {"PATH", broker.root() + "/bin:" + (path ? path : "/usr/bin:/bin")}};
  }
  std::string output() const { return broker.root() + "/program.log"; }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe probe{broker, {ROOT + "/#"}};
};

// No run/systemd/resolve directory is created here, so monitoring it fails at start and the
// program exits with 1 after logging the error.
TEST_F(SettingsProgramTest, UnwatchableResolverDirectoryEndsWithExitCodeOne) {
  ChildProcess program({KX_SETTINGS_MANAGER_PROGRAM}, environment(), output());
  EXPECT_EQ(program.wait(), 1) << program.output();
  EXPECT_TRUE(probe.wait_for_text(LOG + "error/settings_manager",
                                  "Error monitoring file " + broker.root() + "/run/systemd/resolve"));
}

TEST_F(SettingsProgramTest, ReadyAnswersDateAndReboots) {
  std::filesystem::create_directories(broker.root() + "/run/systemd/resolve");
  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  auto env = environment();
  env.emplace_back("NOTIFY_SOCKET", notify.path());
  ChildProcess program({KX_SETTINGS_MANAGER_PROGRAM}, env, output());
  // READY=1 arrives on the notify socket once the program has started; the test waits for it
  // before publishing commands.
  EXPECT_EQ(notify.receive(), "READY=1") << program.output();
  EXPECT_TRUE(probe.wait_for_text(LOG + "info/settings_manager", "starting settings manager service"));
  probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
  ASSERT_TRUE(probe.wait_for_text(ROOT + "/settings/datetime", "\"datetime\":\""));
  // An unknown system command is logged as invalid and does not reboot; only the reboot command
  // after it creates the marker.
  probe.publish(ROOT + "/system/cmd", R"({"command":"x"})");
  EXPECT_TRUE(probe.wait_for_text(LOG + "error/settings_manager", "invalid command received"));
  probe.publish(ROOT + "/system/cmd", R"({"command":"reboot"})");
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(broker.root() + "/rebooted"); }));
}

TEST_F(SettingsProgramTest, RetainedPayloadsNestedTooDeeplyGiveOneWarningEachAndItGoesOn) {
  std::filesystem::create_directories(broker.root() + "/run/systemd/resolve");
  const std::string warnings = LOG + "warning/settings_manager";
  const std::string deep_topics[] = {ROOT + "/settings/cmd", ROOT + "/system/cmd", ETHERNET};
  // Published retained before the program starts, so the program meets these payloads when it
  // subscribes to each of the three topics.
  for (const auto& topic : deep_topics) {
    probe.publish(topic, kx::testsupport::deep_json_payload(), true);
  }
  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  auto env = environment();
  env.emplace_back("NOTIFY_SOCKET", notify.path());
  ChildProcess program({KX_SETTINGS_MANAGER_PROGRAM}, env, output());
  EXPECT_EQ(notify.receive(), "READY=1") << program.output();
  for (const auto& topic : deep_topics) {
    // One warning per topic is expected, identified by the topic in its text.
    EXPECT_TRUE(probe.wait_for_text(warnings, kx::testsupport::deep_payload_warning(topic))) << topic;
  }
  // A command that follows is answered.
  probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
  ASSERT_TRUE(probe.wait_for_text(ROOT + "/settings/datetime", "\"datetime\":\""));
  // Exactly three warnings in all, one per deeply nested payload.
  EXPECT_EQ(kx::testsupport::deep_payload_warnings(probe.on(warnings)), std::size(deep_topics)) << program.output();
  // A zero wait returns at once; false means the program is still running after the deep payloads.
  EXPECT_FALSE(program.wait(std::chrono::milliseconds(0))) << program.output();
}

// In a user namespace settimeofday fails with EPERM: the real clock path without touching the clock.
TEST_F(SettingsProgramTest, ClockThatCannotBeSetIsReported) {
  // unshare -U -r maps the caller to root in a new user namespace; when that fails here, the test
  // is skipped.
  if (kx::utils::get_process_output({"unshare", "-U", "-r", "true"}).first != 0) {
    GTEST_SKIP() << "no user namespaces here";
  }
  std::filesystem::create_directories(broker.root() + "/run/systemd/resolve");
  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  auto env = environment();
  env.emplace_back("NOTIFY_SOCKET", notify.path());
  // The program runs inside such a namespace, so it looks privileged but the kernel still refuses
  // the clock.
  ChildProcess program({"unshare", "-U", "-r", KX_SETTINGS_MANAGER_PROGRAM}, env, output());
  ASSERT_EQ(notify.receive(), "READY=1") << program.output();
  probe.publish(ROOT + "/settings/cmd", R"({"command":"set_datetime","parameter":"2024-05-06T07:08:09Z"})");
  EXPECT_TRUE(probe.wait_for_text(LOG + "error/settings_manager", "could not set system time!"));
  // Even with the clock refused, set_datetime answers with exactly one date-and-time record.
  ASSERT_TRUE(probe.wait_for_message(ROOT + "/settings/datetime"));
  EXPECT_EQ(probe.on(ROOT + "/settings/datetime").size(), 1u);
}

// The program restarts units through a real private bus; a unit the manager fails is passed over.
TEST_F(SettingsProgramTest, RecordsRestartUnitsOverTheSystemBusAndEchoesApplyNothing) {
  // The bus records restart calls in order; although systemd-resolved.service is given to it, the
  // expected calls below still list all three units, so the restart after it is still requested.
  PrivateSystemBus bus({"systemd-resolved.service"});
  std::filesystem::create_directories(broker.root() + "/run/systemd/resolve");
  std::filesystem::create_directories(broker.root() + "/proc/net");
  // Supplies the wireless table the WLAN read-back uses, with wlan0 listed.
  std::ofstream(broker.root() + "/proc/net/wireless") << WIRELESS_TABLE;
  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  auto env = environment();
  env.emplace_back("NOTIFY_SOCKET", notify.path());
  // Directs the program's system-bus connection to the private bus.
  env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  ChildProcess program({KX_SETTINGS_MANAGER_PROGRAM}, env, output());
  ASSERT_EQ(notify.receive(), "READY=1") << program.output();

  // Retained, so the broker holds this record on the same topic the program later publishes its
  // read-back to.
  probe.publish(ETHERNET, STATIC_RECORD, true);
  ASSERT_TRUE(probe.wait_for_text(LOG + "info/settings_manager", "ethernet network settings saved"));
  // The restarts follow the save message, so the call count is polled instead of read at once.
  ASSERT_TRUE(wait_for([&] { return bus.calls().size() >= 3; })) << program.output();
  EXPECT_EQ(bus.calls(), NETWORK_RESTARTS);
  EXPECT_EQ(read_file(broker.root() + "/data/50-eth0.network"), STATIC_FILE);

  // The same record again restarts nothing: the supplicant's restart is the next call.
  probe.publish(ETHERNET, STATIC_RECORD, true);
  // The psk keeps its quotes, and the expected supplicant file writes it unchanged after psk=.
  probe.publish(WLAN, R"({"ssid":"LabNet","psk":"\"pass phrase\""})", true);
  ASSERT_TRUE(probe.wait_for_text(LOG + "info/settings_manager", "wlan access settings saved"));
  // Four calls: the three network restarts of the first record and one supplicant restart, since
  // the repeated Ethernet record adds none.
  ASSERT_TRUE(wait_for([&] { return bus.calls().size() >= 4; })) << program.output();
  auto expected = NETWORK_RESTARTS;
  expected.push_back("wpa_supplicant@wlan0.service replace");
  EXPECT_EQ(bus.calls(), expected);
  const std::string supplicant = broker.root() + "/data/wpa_supplicant-wlan0.conf";
  EXPECT_EQ(read_file(supplicant), supplicant_file("LabNet", "\"pass phrase\""));
  // Only the permission bits are compared: the file holding the key is readable and writable by
  // its owner alone.
  EXPECT_EQ(std::filesystem::status(supplicant).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));

  // After a resolver event the records read back from the files; their retained echoes apply nothing.
  std::ofstream(broker.root() + "/resolv.conf.new") << "nameserver 192.0.2.53\n";
  std::filesystem::rename(broker.root() + "/resolv.conf.new", broker.root() + "/run/systemd/resolve/resolv.conf");
  // The reports at start carry the same keys (with the values then known): wait for the ones read
  // back from the files, whatever else arrives in between.
  const auto saw = [this](const std::string& topic, const nlohmann::json& report) {
    return wait_for([&] {
      const auto messages = probe.on(topic);
      return std::any_of(messages.begin(), messages.end(), [&](const auto& message) {
        return nlohmann::json::parse(message.payload, nullptr, false) == report;
      });
    });
  };
  // The report adds secondary_dns, empty because the record gave none, beside every key the record
  // set.
  EXPECT_TRUE(saw(ETHERNET, nlohmann::json::parse(R"({"dhcp_ip":false,"ip_address":"192.168.1.10",
      "subnet_mask":"255.255.255.0","default_gateway":"192.168.1.1","dhcp_dns":false,"primary_dns":"192.168.1.1",
      "secondary_dns":"","dhcp_ntp":false,"ntp_server":"192.168.1.1"})")));
  // The WLAN report carries the name and whether wlan0 is in the wireless table, but no psk.
  EXPECT_TRUE(saw(WLAN, nlohmann::json::parse(R"({"ssid":"LabNet","available":true})")));
  // An answered get_datetime shows that messages published before it have been handled, so the
  // counts below include whatever the echoes did.
  probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
  ASSERT_TRUE(probe.wait_for_message(ROOT + "/settings/datetime"));
  // The text also matches ethernet network settings saved; a single match means neither the
  // repeated record nor the echo saved again.
  EXPECT_EQ(count_with(probe.on(LOG + "info/settings_manager"), "network settings saved"), 1u);
  EXPECT_EQ(count_with(probe.on(LOG + "info/settings_manager"), "wlan access settings saved"), 1u);
  // Unchanged from before the resolver event: the echoes restarted no unit.
  EXPECT_EQ(bus.calls(), expected);
  EXPECT_EQ(count_with(probe.messages(), "pass phrase"), 1u);  // only the test's own record
}

TEST_F(SettingsProgramTest, UnreachableBusIsReportedAndTheFilesStayWritten) {
  std::filesystem::create_directories(broker.root() + "/run/systemd/resolve");
  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  auto env = environment();
  env.emplace_back("NOTIFY_SOCKET", notify.path());
  // A socket path that does not exist, so every connection to the system bus fails.
  env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + broker.root() + "/no_bus_socket");
  ChildProcess program({KX_SETTINGS_MANAGER_PROGRAM}, env, output());
  ASSERT_EQ(notify.receive(), "READY=1") << program.output();

  probe.publish(ETHERNET, STATIC_RECORD);
  EXPECT_TRUE(probe.wait_for_text(LOG + "error/settings_manager",
                                  "restarting network services: Failed to connect to system bus: "));
  // The network file is written even though the restarts fail.
  EXPECT_EQ(read_file(broker.root() + "/data/50-eth0.network"), STATIC_FILE);
  probe.publish(WLAN, R"({"ssid":"LabNet","psk":"secret"})");
  EXPECT_TRUE(probe.wait_for_text(LOG + "error/settings_manager",
                                  "failed to restart wlan access service: Failed to connect to system bus: "));
  // Likewise the supplicant file is written although its service cannot be restarted.
  EXPECT_EQ(read_file(broker.root() + "/data/wpa_supplicant-wlan0.conf"), supplicant_file("LabNet", "secret"));
}

// A network namespace with a dummy "eth0" (192.0.2.10/24, up) and its resolver file; the test's
// thread enters it, so a broker started afterwards listens on the namespace's loopback.
class NetworkNamespace {
 public:
  // The pid makes the name unique per test process; etc_dir is where ip netns exec finds
  // namespace-specific files to bind-mount over /etc.
  NetworkNamespace() : name("kxsettings-" + std::to_string(::getpid())), etc_dir("/etc/netns/" + name) {}
  // Returns the thread to its original namespace, deletes only a namespace this object added, and
  // removes etc_dir with errors ignored so the destructor does not throw.
  ~NetworkNamespace() {
    leave();
    if (created) {
      run({"ip", "netns", "del", name});
    }
    std::error_code ignored;
    std::filesystem::remove_all(etc_dir, ignored);
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  /// Empty when the namespace is set up, else why not.
  std::string create() {
    run({"ip", "netns", "del", name});  // a leftover of a reused pid
    // A failed add returns its reason, and the destructor then deletes nothing.
    created = run({"ip", "netns", "add", name}) == 0;
    if (!created) {
      return "network namespaces are not available (ip netns add failed)";
    }
    // A dummy link is tried first; if that fails, a veth pair is made and its peer eth0p brought
    // up. Only when both fail is the namespace unusable.
    if (ip({"link", "add", "eth0", "type", "dummy"}) != 0 &&
        (ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"}) != 0 ||
         ip({"link", "set", "eth0p", "up"}) != 0)) {
      return "the kernel offers neither dummy nor veth links";
    }
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"addr", "add", "192.0.2.10/24", "dev", "eth0"},
             {"link", "set", "eth0", "up"}}) {
      if (ip(step) != 0) {
        return "could not set up eth0 in the namespace";
      }
    }
    // name_servers writes into this directory.
    std::filesystem::create_directories(etc_dir);
    return "";
  }
  /// Rewrites the resolver file in place: the namespace's programs see it through a bind mount.
  void name_servers(const std::string& text) const {
    // trunc replaces the whole text, so earlier name servers disappear.
    std::ofstream(etc_dir + "/resolv.conf", std::ios::trunc) << text;
  }
  bool enter() {
    // The thread's current namespace is kept open so leave can return to it; /run/netns/<name> is
    // the handle ip netns add creates.
    original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // False when either open or setns fails; original may still be open then, and leave closes it.
    const bool entered = original >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    // The target descriptor is needed only for setns and is closed on every path.
    if (target >= 0) {
      ::close(target);
    }
    return entered;
  }
  void leave() {
    // Does nothing when no descriptor is held, so the destructor's call after an explicit leave
    // has no effect.
    if (original >= 0) {
      ::setns(original, CLONE_NEWNET);
      ::close(original);
      original = -1;
    }
  }

  const std::string name;
  const std::string etc_dir;

 private:
  // Exceptions from running the command become -1, so create reports a reason instead of throwing.
  static int run(const std::vector<std::string>& argv) {
    try {
      return kx::utils::get_process_output(argv).first;
    } catch (const std::exception&) {
      return -1;
    }
  }
  // Prefixes ip -n <name> so each command acts inside the namespace without entering it.
  int ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name});
    return run(args);
  }

  bool created = false;
  int original = -1;
};

// DHCP read-back: broker and program in the namespace; address from the interface, gateway from
// the route file, name servers from the system resolver.
TEST(SettingsProgramNamespaceTest, DhcpRecordReadsBackTheLiveState) {
  // Creating a network namespace needs root; other users skip.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to create a network namespace";
  }
  NetworkNamespace ns;
  // An empty string means the namespace is ready; any other text is the reason and becomes the
  // skip message.
  const std::string unavailable = ns.create();
  if (!unavailable.empty()) {
    GTEST_SKIP() << unavailable;
  }
  // These are the name servers the DHCP report is expected to show.
  ns.name_servers("nameserver 192.0.2.53\nnameserver 192.0.2.54\n");
  // From here the thread is in the namespace, so the broker started below listens on its loopback.
  ASSERT_TRUE(ns.enter());
  {
    // The block ends before leave, so bus, broker, probe and program are destroyed while the
    // thread is still in the namespace.
    PrivateSystemBus bus;
    kx::testsupport::MosquittoBroker broker;
    kx::testsupport::MqttProbe probe(broker, {ROOT + "/#"});
    const std::string root = broker.root();
    for (const char* directory : {"/data", "/sbin", "/run/systemd/resolve", "/proc/net"}) {
      std::filesystem::create_directories(root + directory);
    }
    std::ofstream(root + "/sbin/hwclock") << "#!/bin/sh\nexit 0\n";
    ::chmod((root + "/sbin/hwclock").c_str(), 0755);
    // Writes the route file the program reads under the root: a subnet line and a default route,
    // with destination and mask zero, whose gateway column is the argument.
    const auto route_file = [&](const std::string& gateway) {
      std::ofstream(root + "/proc/net/route")
          << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          << "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
          << "eth0\t00000000\t" << gateway << "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    };
    route_file("010200C0");  // 192.0.2.1
    // Header only, so no wireless interface is listed and the WLAN report says not available.
    std::ofstream(root + "/proc/net/wireless") << "Inter-| sta-|   Quality\n face | tus | link level noise\n";
    const auto resolver_event = [&] {
      std::ofstream(root + "/resolv.conf.new") << "nameserver 127.0.0.53\n";
      std::filesystem::rename(root + "/resolv.conf.new", root + "/run/systemd/resolve/resolv.conf");
    };

    kx::testsupport::NotifySocket notify(root + "/notify");
    // ip netns exec runs the program inside the namespace with that namespace's resolver file
    // mounted over /etc/resolv.conf.
    ChildProcess program({"ip", "netns", "exec", ns.name, KX_SETTINGS_MANAGER_PROGRAM},
                         {{"KX_ROOT", root},
                          {"NOTIFY_SOCKET", notify.path()},
                          {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                         root + "/program.log");
    ASSERT_EQ(notify.receive(), "READY=1") << program.output();

    // A DHCP record carries only dhcp_ip; the other values are read back later from the live
    // state.
    probe.publish(ETHERNET, R"({"dhcp_ip":true})", true);
    ASSERT_TRUE(probe.wait_for_text(LOG + "info/settings_manager", "ethernet network settings saved"));
    ASSERT_TRUE(wait_for([&] { return bus.calls().size() >= 3; })) << program.output();
    EXPECT_EQ(bus.calls(), NETWORK_RESTARTS);

    resolver_event();
    // secondary_dns appears only in full reports, so its text marks the report after the event.
    ASSERT_TRUE(probe.wait_for_text(ETHERNET, "secondary_dns")) << program.output();
    EXPECT_EQ(nlohmann::json::parse(probe.on(ETHERNET).back().payload),
              nlohmann::json::parse(R"({"dhcp_ip":true,"ip_address":"192.0.2.10","subnet_mask":"255.255.255.0",
                  "default_gateway":"192.0.2.1","dhcp_dns":true,"primary_dns":"192.0.2.53",
                  "secondary_dns":"192.0.2.54","dhcp_ntp":false,"ntp_server":""})"));
    EXPECT_EQ(nlohmann::json::parse(probe.on(WLAN).back().payload),
              nlohmann::json::parse(R"({"ssid":"","available":false})"));

    // The resolver and the route table change: the next report follows them.
    ns.name_servers("nameserver 198.51.100.1\n");
    route_file("FE0200C0");  // 192.0.2.254
    resolver_event();
    // Waits for a report with the new server; the address is unchanged since eth0 was not touched.
    ASSERT_TRUE(probe.wait_for_text(ETHERNET, "198.51.100.1")) << program.output();
    const auto updated = nlohmann::json::parse(probe.on(ETHERNET).back().payload);
    EXPECT_EQ(updated.at("default_gateway"), "192.0.2.254");
    EXPECT_EQ(updated.at("primary_dns"), "198.51.100.1");
    EXPECT_EQ(updated.at("secondary_dns"), "");
    EXPECT_EQ(updated.at("ip_address"), "192.0.2.10");

    // The retained echoes applied nothing.
    probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
    ASSERT_TRUE(probe.wait_for_message(ROOT + "/settings/datetime"));
    EXPECT_EQ(count_with(probe.on(LOG + "info/settings_manager"), "network settings saved"), 1u);
    EXPECT_EQ(bus.calls(), NETWORK_RESTARTS);
  }
  // Returns the thread to its original namespace; the destructor would also do it.
  ns.leave();
}

}  // namespace
