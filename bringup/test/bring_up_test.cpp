// The local bring-up end to end: broker, watchdog, process manager, device controller and
// auto-starter from scripts/run-local, with the test device program as the "fake" type's program.
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/process_topic.hpp"
#include "kx/testsupport/bring_up.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/process_guard.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kx::testsupport::BringUp;
using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const std::string ROOT = "com/korvalune/gateway";
const std::string SERIAL = "SER000000001";
const std::string FAKE_LIST = R"([{"resource":["/dev/ttyFAKE0","1-1.2","SER000000001"]}])";

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

std::string proc(std::int32_t pid) { return ROOT + "/proc/" + std::to_string(pid); }

// The pids under /proc.
std::vector<pid_t> processes() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// The NUL-separated fields of /proc/<pid>/<file> (cmdline, environ); none when it is gone.
std::vector<std::string> fields_of(pid_t pid, const std::string& file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::vector<std::string> fields;
  for (std::string field; std::getline(in, field, '\0');) {
    fields.push_back(field);
  }
  return fields;
}

// Live processes whose environment names the sandbox (zombies show no environment).
std::vector<pid_t> sandbox_processes(const std::string& sandbox) {
  std::vector<pid_t> found;
  const std::string marker = "KX_ROOT=" + sandbox;
  for (const pid_t pid : processes()) {
    const std::vector<std::string> environment = fields_of(pid, "environ");
    if (std::find(environment.begin(), environment.end(), marker) != environment.end()) {
      found.push_back(pid);
    }
  }
  return found;
}

// The base name of the program a process runs (its argv[0]); empty when it is gone.
std::string program_of(pid_t pid) {
  const std::vector<std::string> argv = fields_of(pid, "cmdline");
  return argv.empty() ? "" : fs::path(argv[0]).filename().string();
}

// The pids of the script's output lines "<prefix><pid><suffix>", in order.
std::vector<pid_t> pids_of_lines(const std::string& output, const std::string& prefix, const std::string& suffix = "") {
  std::vector<pid_t> pids;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + suffix.size()) {
      continue;
    }
    const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      pids.push_back(static_cast<pid_t>(std::stol(number)));
    }
  }
  return pids;
}

// The process running "mosquitto -c <file>".
std::optional<pid_t> broker_with(const std::string& file) {
  for (const pid_t pid : processes()) {
    if (fields_of(pid, "cmdline") == std::vector<std::string>{"mosquitto", "-c", file}) {
      return pid;
    }
  }
  return std::nullopt;
}

// The parent of a process; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  std::istringstream rest(close == std::string::npos ? "" : line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// One GET on the device's JSON port; the body when it answered with success.
std::optional<std::string> get(std::uint16_t port, const std::string& target) {
  ChildProcess curl({"curl", "-s", "-f", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + target});
  const auto code = curl.wait(10s);
  if (code != 0) {
    return std::nullopt;
  }
  return curl.output();
}

class BringUpTest : public ::testing::Test {
 protected:
  // The processes whose metadata names the serial number, in order of their first metadata.
  std::vector<std::int32_t> serving(const std::string& serial) const {
    std::vector<std::int32_t> pids;
    for (const auto& message : probe.messages()) {
      const auto pid = kx::gateway::process_id_of_topic(message.topic, "/data");
      if (pid && parse(message.payload).is_object() && parse(message.payload).value("serial_number", "") == serial &&
          std::find(pids.begin(), pids.end(), *pid) == pids.end()) {
        pids.push_back(*pid);
      }
    }
    return pids;
  }
  bool received(const std::string& topic, const json& expected, std::chrono::milliseconds deadline = 20s) const {
    return probe.wait_for_message(
        topic, [&](const auto& message) { return parse(message.payload) == expected; }, deadline);
  }
  // The device's metadata reports it running on the pair.
  bool running_on(std::int32_t pid, int opc, int rest) const {
    return probe.wait_for_message(
        proc(pid) + "/data",
        [&](const auto& message) {
          const json data = parse(message.payload);
          return data.is_object() && data.value("state", "") == "running" && data.value("opc_port", 0) == opc &&
                 data.value("rest_port", 0) == rest;
        },
        20s);
  }
  int first_port() const {
    const json configuration =
        parse(kx::testsupport::read_file(bring_up.sandbox() + "/etc/korvalune/gateway/devicecontroller.conf"));
    return configuration.at("device_port_range_start").get<int>();
  }

  // Only the test device program: the simulated devices and the gateway's own device service
  // (whose ports would come first) stay out. No system bus: the DNS-SD discovery must be skipped
  // by name.
  BringUp bring_up{{{"KX_SIM_INCUBATOR", "0"},
                    {"KX_SIM_CENTRIFUGE", "0"},
                    {"KX_SIM_FREEZER", "0"},
                    {"KX_SIM_CYCLER", "0"},
                    {"KX_SIM_MIXER", "0"},
                    {"KX_SIM_SHAKER", "0"},
                    {"KX_SIM_SPECTROMETER", "0"},
                    {"KX_DEVGATEWAY", "0"},
                    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kx-no-bus"}}};
  MqttProbe probe{bring_up.port(), {ROOT + "/#"}};
};

TEST_F(BringUpTest, ListedFakeRunsOnTheFirstPairAndIsReplacedAfterItHangs) {
  for (const std::string program : {"kxwatchdog", "kxprocessmanager", "kxdevicecontroller", "kxautostarter"}) {
    EXPECT_EQ(bring_up.ready().count(program), 1U) << program << "\n" << bring_up.output();
  }
  // A 5 s heartbeat interval instead of the fake's 10 s: the hang below is seen once the heartbeat,
  // kept for three intervals after the last pass, has been silent for one more, and ended after a
  // further one, still a margin of several passes for a loaded machine. The first heartbeat (the
  // process manager's, with the candidate's time-out) is unchanged.
  std::ofstream(bring_up.sandbox() + "/run/kxdevfake/" + SERIAL + ".interval") << 5;
  // The fake's own process counts (a fragment may bring further programs up).
  probe.publish(ROOT + "/resources/fake", FAKE_LIST, true);
  ASSERT_TRUE(wait_for([&] { return !serving(SERIAL).empty(); }, 20s)) << bring_up.output();
  const std::int32_t first = serving(SERIAL)[0];
  ASSERT_TRUE(received(proc(first), {{"confirmed", true}}));
  // The auto-starter selects it, the controller starts it on a pair of the pool.
  ASSERT_TRUE(probe.wait_for_message(
      ROOT + "/devices/selected",
      [](const auto& message) {
        const json selection = parse(message.payload);
        return selection.is_object() && selection.contains(SERIAL) && selection[SERIAL].value("slot", -1) >= 0;
      },
      20s));
  json start;
  ASSERT_TRUE(probe.wait_for_message(
      proc(first) + "/cmd",
      [&](const auto& message) {
        start = parse(message.payload);
        return start.is_object() && start.value("command", "") == "start";
      },
      20s));
  const int opc = start.at("parameter").at("opc_port").get<int>();
  const int rest = start.at("parameter").at("rest_port").get<int>();
  EXPECT_EQ(opc, first_port());
  EXPECT_EQ(rest, first_port() + 1);
  ASSERT_TRUE(running_on(first, opc, rest));
  EXPECT_TRUE(wait_for([&] { return get(static_cast<std::uint16_t>(rest), "/v1/items?maxDepth=0").has_value(); }));
  // The bring-up names the device's addresses once it runs, once per process; the JSON address
  // goes down to the values of the units' functions.
  const std::string addresses = "device " + SERIAL + " (fake) running: JSON http://127.0.0.1:" +
                                std::to_string(rest) + "/v1/items?maxDepth=5 OPC XML-DA http://127.0.0.1:" +
                                std::to_string(opc) + "/";
  const auto address_lines = [&] {
    std::size_t n = 0;
    const std::string text = "\n" + bring_up.output();
    for (auto at = text.find("\n" + addresses + "\n"); at != std::string::npos;
         at = text.find("\n" + addresses + "\n", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return address_lines() == 1; })) << bring_up.output();

  // Hung: its heartbeat stops; the watchdog asks it to shut down, then terminates it.
  std::ofstream(bring_up.sandbox() + "/run/kxdevfake/" + SERIAL + ".hang").close();
  const std::string watchdog = ROOT + "/log/live/warning/device_service_watchdog";
  const std::string pid_text = "(pid: " + std::to_string(first) + ")";
  ASSERT_TRUE(probe.wait_for_text(watchdog, "dysfunctional process " + pid_text + " detected", 40s));
  EXPECT_TRUE(received(proc(first) + "/cmd", {{"command", "shutdown"}}, 1s));
  ASSERT_TRUE(probe.wait_for_text(watchdog, "terminating dysfunctional process " + pid_text, 30s));
  EXPECT_TRUE(wait_for([&] { return !alive(first); }));

  // Replaced by a new program of the same candidate, started again on the same pair.
  ASSERT_TRUE(wait_for([&] { return serving(SERIAL).size() >= 2; }, 40s)) << bring_up.output();
  const std::int32_t second = serving(SERIAL)[1];
  EXPECT_NE(second, first);
  ASSERT_TRUE(received(proc(second), {{"confirmed", true}}));
  ASSERT_TRUE(received(proc(second) + "/cmd", start));
  ASSERT_TRUE(running_on(second, opc, rest));
  EXPECT_TRUE(wait_for([&] { return get(static_cast<std::uint16_t>(rest), "/v1/items?maxDepth=0").has_value(); }));
  EXPECT_TRUE(wait_for([&] { return address_lines() == 2; })) << bring_up.output();
  for (const auto& message : probe.on(ROOT + "/log/live/warning/process_manager")) {
    EXPECT_EQ(message.payload.find("restart limit hit"), std::string::npos) << message.payload;
  }
}

TEST_F(BringUpTest, InterruptStopsEverythingAndRemovesTheSandbox) {
  probe.publish(ROOT + "/resources/fake", FAKE_LIST, true);
  ASSERT_TRUE(wait_for([&] { return !serving(SERIAL).empty(); }, 20s)) << bring_up.output();
  const std::int32_t device = serving(SERIAL)[0];
  ASSERT_TRUE(running_on(device, first_port(), first_port() + 1)) << bring_up.output();
  const std::string sandbox = bring_up.sandbox();
  ASSERT_FALSE(sandbox_processes(sandbox).empty());

  // Discovery programs run only where their platform is; otherwise the reason is named.
  const auto has_line = [&](const std::string& line) {
    return ("\n" + bring_up.output()).find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has_line("skipped kxdiszeroconf: no avahi daemon")) << bring_up.output();
  EXPECT_EQ(bring_up.ready().count("kxdiszeroconf"), 0U);
  // The serial and HID discoveries are tried (they run without a udev daemon or a USB bus):
  // ready, or skipped because they did not get ready, never skipped on a guess.
  const auto starts_line = [&](const std::string& prefix) {
    return ("\n" + bring_up.output()).find("\n" + prefix) != std::string::npos;
  };
  for (const std::string program : {"kxdisserial", "kxdishid"}) {
    if (!fs::exists(BringUp::build_dir() + "/" + program + "/" + program)) {
      continue;
    }
    const bool ready = bring_up.ready().count(program) == 1;
    EXPECT_NE(ready, starts_line("skipped " + program + ": ended before it was ready") ||
                         starts_line("skipped " + program + ": did not report readiness"))
        << program << "\n" << bring_up.output();
  }

  // While it stops: when each process of the sandbox was last seen, and the processes that
  // appeared. The device orchestration must be gone before the devices, so that none is started
  // again.
  std::map<std::string, pid_t> orchestration;
  for (const pid_t pid : sandbox_processes(sandbox)) {
    const std::string program = program_of(pid);
    if ((program == "kxprocessmanager" || program == "kxdevicecontroller") && parent_of(pid) == bring_up.pid()) {
      orchestration.emplace(program, pid);
    }
  }
  ASSERT_EQ(orchestration.size(), 2U) << bring_up.output();
  const std::vector<pid_t> before = sandbox_processes(sandbox);
  std::map<pid_t, std::chrono::steady_clock::time_point> last_seen;
  for (const pid_t pid : before) {
    last_seen[pid] = std::chrono::steady_clock::now();
  }
  ASSERT_EQ(last_seen.count(device), 1U);
  // The programs of the processes that appeared, as last seen (a fork shows its parent's first).
  std::map<pid_t, std::string> appeared;
  std::atomic<bool> stopped{false};
  std::thread watch([&] {
    while (!stopped) {
      const auto now = std::chrono::steady_clock::now();
      for (const pid_t pid : sandbox_processes(sandbox)) {
        last_seen[pid] = now;
        if (std::find(before.begin(), before.end(), pid) == before.end()) {
          const std::string program = program_of(pid);
          if (!program.empty()) {
            appeared[pid] = program;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto stop_began = std::chrono::steady_clock::now();
  const int stop_code = bring_up.stop();
  stopped = true;
  watch.join();
  EXPECT_EQ(stop_code, 0) << bring_up.output();
  const auto seen_ms = [&](pid_t pid) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(last_seen[pid] - stop_began).count();
  };
  for (const auto& [program, pid] : orchestration) {
    EXPECT_LE(seen_ms(pid), seen_ms(device)) << program << " outlived the device (ms after the stop began)";
  }
  for (const auto& [pid, program] : appeared) {
    EXPECT_NE(program, "kxdevfake") << "device started while stopping: " << pid;
    EXPECT_NE(program, "kxprocessmanager") << "device start while stopping: " << pid;
  }
  const std::string output = bring_up.output();
  EXPECT_EQ(output.substr(output.size() >= 8 ? output.size() - 8 : 0), "stopped\n") << output;
  EXPECT_TRUE(probe.wait_for_message(proc(device) + "/cmd", [](const auto& message) {
    return parse(message.payload) == json{{"command", "shutdown"}};
  }));
  EXPECT_TRUE(sandbox_processes(sandbox).empty());
  EXPECT_FALSE(alive(device));
  EXPECT_FALSE(fs::exists(sandbox));
}

// The bridge status monitor ends with its broker connection; the broker, killed, and then the
// monitor are started again as the appliance's service manager would, each named on a line.
TEST_F(BringUpTest, AKilledBrokerAndTheStatusMonitorThatEndedWithItAreStartedAgain) {
  const std::vector<pid_t> monitors = pids_of_lines(bring_up.output(), "started kxcloudstatusmonitor (pid ", ")");
  ASSERT_EQ(monitors.size(), 1U) << bring_up.output();
  ASSERT_TRUE(alive(monitors[0]));
  const std::string configuration = bring_up.sandbox() + "/broker.conf";
  const std::optional<pid_t> broker = broker_with(configuration);
  ASSERT_TRUE(broker.has_value());
  ASSERT_EQ(::kill(*broker, SIGKILL), 0);

  std::vector<pid_t> brokers;
  std::vector<pid_t> restarted;
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string output = bring_up.output();
        brokers = pids_of_lines(output, "restarted mosquitto (killed by SIGKILL), pid ");
        restarted = pids_of_lines(output, "restarted kxcloudstatusmonitor (exit 1), pid ");
        return !brokers.empty() && !restarted.empty();
      },
      30s))
      << bring_up.output();
  EXPECT_EQ(brokers.size(), 1U) << bring_up.output();
  EXPECT_EQ(broker_with(configuration), brokers[0]);
  EXPECT_FALSE(alive(monitors[0]));
  EXPECT_EQ(program_of(restarted[0]), "kxcloudstatusmonitor");
  // Connected to the new broker (the broker accepted connections before the monitor was started
  // again): its first record is there, and it still runs.
  MqttProbe again{bring_up.port(), {ROOT + "/cloud/connection_state"}};
  EXPECT_TRUE(again.wait_for_message(
      ROOT + "/cloud/connection_state", [](const auto& message) { return parse(message.payload).is_object(); }, 20s));
  EXPECT_TRUE(alive(restarted[0])) << bring_up.output();
  EXPECT_EQ(pids_of_lines(bring_up.output(), "restarted kxcloudstatusmonitor (exit 1), pid ").size(), 1U)
      << bring_up.output();
}

// A stand-in build: the orchestration programs report readiness and wait; the programs given
// besides are shell scripts.
struct StubBuild {
  kx::testsupport::TempDir dir;
  explicit StubBuild(const std::vector<std::pair<std::string, std::string>>& programs) {
    const std::string ready =
        "#!/bin/sh\n/usr/bin/python3 -c 'import os, socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)"
        ".sendto(b\"READY=1\", os.environ[\"NOTIFY_SOCKET\"])'\nexec sleep 300\n";
    for (const std::string program : {"kxwatchdog", "kxprocessmanager", "kxdevicecontroller", "kxautostarter"}) {
      write(program + "/" + program, ready);
    }
    for (const auto& [path, script] : programs) {
      write(path, "#!/bin/sh\n" + script);
    }
  }
  void write(const std::string& path, const std::string& text) const {
    fs::permissions(dir.write(path, text), fs::perms::owner_all, fs::perm_options::add);
  }
};

// The starts of a stand-in program as seconds of /proc/uptime, one a line.
std::vector<double> starts(const std::string& file) {
  std::vector<double> times;
  std::ifstream in(file);
  for (double time = 0; in >> time;) {
    times.push_back(time);
  }
  return times;
}

// A service program that keeps failing is started again later each time; one that ends with
// exit status 0 is done.
TEST(BringUpRestartTest, AProgramThatKeepsFailingWaitsLongerEachTimeAndAFinishedOneStaysEnded) {
  const kx::testsupport::TempDir records;
  const std::string failing = records.file("failing");
  const std::string finished = records.file("finished");
  const std::string record = "read up rest < /proc/uptime; echo $up >> ";
  const StubBuild build({{"kxltboxservices/kxcloudstatusmonitor/kxcloudstatusmonitor", record + "'" + failing + "'\nexit 1\n"},
                         {"kxcleanup/kxcleanup", record + "'" + finished + "'\nexit 0\n"}});
  const kx::testsupport::TempDir dir;
  const std::string sandbox = fs::canonical(dir.path()).string() + "/root";
  const kx::testsupport::ProcessGuard guard(sandbox);
  ChildProcess script({"bash", BringUp::source_dir() + "/scripts/run-local"},
                      {{"KX_NO_BUILD", "1"}, {"BUILD_DIR", build.dir.path()}, {"KX_ROOT", sandbox}});
  // The first start and three restarts, each named: 1 s, 2 s and 4 s after each end at the earliest.
  ASSERT_TRUE(wait_for(
      [&] {
        const std::size_t lines = pids_of_lines(script.output(), "restarted kxcloudstatusmonitor (exit 1), pid ").size();
        return lines >= 3 && lines + 1 == starts(failing).size();
      },
      90s))
      << script.output();
  const std::vector<double> times = starts(failing);
  for (std::size_t i = 1; i < 4; ++i) {
    // /proc/uptime has hundredths of a second.
    EXPECT_GE(times[i] - times[i - 1], 0.98 * static_cast<double>(1 << (i - 1))) << i << "\n" << script.output();
  }
  EXPECT_EQ(starts(finished).size(), 1U);
  EXPECT_EQ(script.output().find("restarted kxcleanup"), std::string::npos) << script.output();
  script.signal(SIGTERM);
  EXPECT_EQ(script.wait(60s), 0) << script.output();
  EXPECT_FALSE(fs::exists(sandbox));
}

// Stopped while it waits for a program's readiness, the bring-up ends at once instead of when the
// readiness waiter's deadline passes. Its build holds a watchdog that never gets ready.
TEST(BringUpStopTest, AStopDuringAReadinessWaitEndsAtOnce) {
  const kx::testsupport::TempDir records;
  const std::string started = records.file("started");
  const StubBuild build({{"kxwatchdog/kxwatchdog", "touch '" + started + "'\nexec sleep 300\n"}});
  const kx::testsupport::TempDir dir;
  const std::string sandbox = fs::canonical(dir.path()).string() + "/root";
  const kx::testsupport::ProcessGuard guard(sandbox);
  ChildProcess script({"bash", BringUp::source_dir() + "/scripts/run-local"},
                      {{"KX_NO_BUILD", "1"}, {"BUILD_DIR", build.dir.path()}, {"KX_ROOT", sandbox}, {"KX_READY_TIMEOUT", "60"}});
  // Reaching the watchdog is the bring-up's start, which a loaded machine may make slow.
  ASSERT_TRUE(wait_for([&] { return fs::exists(started); }, 90s)) << script.output();
  const auto stopped = std::chrono::steady_clock::now();
  script.signal(SIGTERM);
  EXPECT_EQ(script.wait(50s), 0) << script.output();
  // Far below the readiness deadline (60 s), with room for a stop on a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count(),
            30000);
  EXPECT_NE(script.output().find("\nstopped\n"), std::string::npos) << script.output();
  EXPECT_FALSE(fs::exists(sandbox));
}

}  // namespace
