// The watchdog against a real broker, supervising processes the test starts itself; the test is
// the subreaper of its children and reaps them at once.
#include "kx/kxwatchdog/watchdog.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/deep_payload.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/subreaper.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

using Json = nlohmann::json;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::Subreaper;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

// These must match the gateway's topic constants, or the probe would not see what the watchdog
// publishes.
const std::string ROOT = "com/korvalune/gateway";
const std::string PROC = ROOT + "/proc/";
const std::string WARNING_LOG = ROOT + "/log/live/warning/device_service_watchdog";
// The canonical path matches what the /proc exe link resolves to, while tail is never configured
// and stands for a process that is not a device service.
const std::string SLEEP = std::filesystem::canonical("/usr/bin/sleep").string();
const std::string TAIL = "/usr/bin/tail";

// The same steady clock the watchdog reads, so the last_seen values published here compare
// directly with its time.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A child of the test that dies with it.
pid_t spawn(const std::vector<std::string>& argv) {
  // The parent pid is taken before fork. A child whose parent died before prctl took effect sees a
  // different parent and exits instead of outliving the test.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    // execv takes the first argument as the program path; exit code 127 reports an exec failure.
    std::vector<char*> arguments;
    for (const auto& argument : argv) {
      arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
  }
  return child;
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.use_as_root();
    // The sandbox has no proc entries: the watchdog reads process information from the real /proc.
    std::filesystem::create_directories(broker.root() + "/etc/korvalune/gateway");
    kx::testsupport::connect_beside(probe, [] { MqttLogger::create("device_service_watchdog"); });
  }
  void TearDown() override {
    // stop is needed before join, or supervise would keep looping. join comes before reset because
    // the thread still uses the watchdog.
    if (watchdog) {
      watchdog->stop();
      supervisor.join();
      watchdog.reset();
    }
  }
  // Writes the document shape that load_device_services reads; the watchdog ignores retry_delay
  // and timeout.
  void configure(const std::vector<std::string>& execs) {
    Json services = Json::array();
    for (const auto& exec : execs) {
      services.push_back({{"exec", exec}, {"timeout", 5000}});
    }
    std::ofstream(broker.root() + "/etc/korvalune/gateway/processmanager.conf")
        << Json{{"device_services", {{"serial", {{"retry_delay", 1000}, {"services", services}}}}}}
               .dump();
  }
  void start(std::chrono::milliseconds blocking_timeout = Watchdog::BLOCKING_TIMEOUT) {
    watchdog = std::make_unique<Watchdog>(blocking_timeout);
    supervisor = std::thread([this] { watchdog->supervise(); });
  }
  // Retained, so records published before start still reach the watchdog when it subscribes.
  void heartbeat(pid_t pid, std::int64_t interval, std::int64_t last_seen) {
    probe.publish(PROC + std::to_string(pid) + "/heartbeat",
                  Json{{"interval", interval}, {"last_seen", last_seen}}.dump(), true);
  }
  std::vector<MqttProbe::Message> commands(pid_t pid) const {
    return probe.on(PROC + std::to_string(pid) + "/cmd");
  }
  bool warned(const std::string& text, std::chrono::milliseconds deadline = 10s) const {
    return probe.wait_for_text(WARNING_LOG, text, deadline);
  }
  // Two passes run here, then a record through the watchdog's connection: whatever those passes
  // published has reached the probe once it is there.
  bool two_more_passes() {
    // These run on the test thread alongside the supervisor thread, and heartbeats_mutex keeps the
    // passes apart.
    watchdog->pass();
    watchdog->pass();
    // A fresh number per call, so a marker from an earlier call cannot satisfy this wait.
    const std::string marker = "two more passes done " + std::to_string(++markers);
    MqttLogger::get()->warn(marker);
    return warned(marker);
  }
  bool terminated(pid_t pid, std::chrono::milliseconds deadline = 10s) const {
    if (!reaper.wait_reaped(pid, deadline)) {
      return false;
    }
    const int status = *reaper.exit_status(pid);
    // Only death by SIGTERM counts; a normal exit or any other signal reads as not terminated.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  }
  // The cleared records of a process, in arrival order, as topic suffixes.
  std::vector<std::string> cleared(pid_t pid) const {
    std::vector<std::string> result;
    const std::string base = PROC + std::to_string(pid);
    for (const auto& message : probe.messages()) {
      // An empty payload is a cleared record. The boundary check keeps pid 12 from matching topics
      // of pid 123.
      if (message.payload.empty() && message.topic.compare(0, base.size(), base) == 0 &&
          (message.topic.size() == base.size() || message.topic[base.size()] == '/')) {
        result.push_back(message.topic.substr(base.size()));
      }
    }
    return result;
  }

  Subreaper reaper;
  MosquittoBroker broker;
  MqttProbe probe{broker, {ROOT + "/#"}};
  std::unique_ptr<Watchdog> watchdog;
  std::thread supervisor;
  int markers = 0;
};

TEST_F(WatchdogTest, OverdueProcessAskedToShutDownThenTerminatedThenItsRecordsCleared) {
  configure({"/bin/sleep"});  // a link to the program: compared canonically
  // With interval 1000, the shutdown is due about a second after last_seen and termination about a
  // second after that.
  const pid_t pid = spawn({SLEEP, "600"});
  const std::int64_t last_seen = now_ms();
  probe.publish(PROC + std::to_string(pid), R"({"confirmed":true})", true);
  probe.publish(PROC + std::to_string(pid) + "/data", R"({"class":"fake"})", true);
  heartbeat(pid, 1000, last_seen);
  start();

  ASSERT_TRUE(probe.wait_on(PROC + std::to_string(pid) + "/cmd", 1));
  const auto shutdown = commands(pid)[0];
  EXPECT_EQ(Json::parse(shutdown.payload), (Json{{"command", "shutdown"}}));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(
                shutdown.arrival.time_since_epoch())
                .count(),
            last_seen + 1000);
  EXPECT_TRUE(warned("dysfunctional process (pid: " + std::to_string(pid) +
                     ") detected, sending shutdown command..."));

  ASSERT_TRUE(terminated(pid));
  // Expired an interval after its last beat, terminated an interval after that (the command's
  // arrival at the probe comes later than its sending by however long a loaded broker holds it).
  EXPECT_GE(now_ms(), last_seen + 2000);
  EXPECT_TRUE(warned("terminating dysfunctional process (pid: " + std::to_string(pid) + ")"));
  // Exactly one command: the "expired" stamp stops the shutdown request from repeating on later
  // passes.
  EXPECT_EQ(commands(pid).size(), 1U);

  ASSERT_TRUE(wait_for([&] { return cleared(pid).size() >= 3; }));
  EXPECT_EQ(cleared(pid), (std::vector<std::string>{"/data", "/heartbeat", ""}));
  // The cleared heartbeat comes back, the entry goes: nothing is cleared twice. A message the probe
  // sends now reaches the watchdog's connection after the cleared heartbeat; once it has been
  // dispatched, two more passes.
  std::atomic<bool> synced{false};
  Connection& connection = Connection::get_instance("", "");
  ASSERT_TRUE(connection.add_subscription("kxtest/sync", [&](const std::string&, const Json&) { synced = true; }));
  // The message is republished on every try, because one sent before the subscription takes effect
  // is lost.
  ASSERT_TRUE(wait_for([&] {
    probe.publish("kxtest/sync", "{}");
    return synced.load();
  }));
  connection.remove_subscription("kxtest/sync");
  ASSERT_TRUE(two_more_passes());
  // Still three after two more passes: the dead entry went without a second clearing.
  EXPECT_EQ(cleared(pid).size(), 3U);
}

TEST_F(WatchdogTest, LiveProcessUntouchedAndAnAnsweredShutdownIsHealthyAgain) {
  configure({SLEEP});
  const pid_t pid = spawn({SLEEP, "600"});
  start();
  // Beats ten times an interval: a loaded machine may hold one back by most of an interval.
  const auto beat_for = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      // Interval 2000 with a beat every 200 ms keeps last_seen well inside the interval.
      heartbeat(pid, 2000, now_ms());
      std::this_thread::sleep_for(200ms);
    }
  };
  beat_for(3s);
  EXPECT_TRUE(commands(pid).empty());

  // Silent: asked to shut down; it answers with a new record and is left alone from then on.
  ASSERT_TRUE(probe.wait_on(PROC + std::to_string(pid) + "/cmd", 1, 10s));
  // Fresh records replace the entry and drop its "expired" stamp, so no termination follows and no
  // second command is sent.
  beat_for(3s);
  EXPECT_EQ(commands(pid).size(), 1U);
  EXPECT_FALSE(reaper.reaped(pid));
  EXPECT_TRUE(cleared(pid).empty());
}

TEST_F(WatchdogTest, SignalsOnlyDeviceServices) {
  configure({SLEEP});
  const pid_t other = spawn({TAIL, "-f", "/dev/null"});
  // Interval 300: a shutdown is sent after about 300 ms and termination is tried about 300 ms
  // later, where it is refused.
  heartbeat(other, 300, now_ms());
  // Pid 1 and the test's own pid are refused by is_device_service even though they exist.
  heartbeat(1, 300, now_ms());
  heartbeat(::getpid(), 300, now_ms());
  // Topic segments that are no usable pid are expected to be ignored entirely: no command and no
  // cleared record.
  for (const std::string level : {"abc", "0", "-1", "99999999999999999999"}) {
    probe.publish(PROC + level + "/heartbeat", R"({"interval":1,"last_seen":0})", true);
  }
  // Malformed records are ignored.
  const pid_t device = spawn({SLEEP, "600"});
  // In turn: a string interval, a missing interval, an array, a fractional last_seen, and a
  // last_seen above INT64_MAX. All are rejected, so the device gets no entry and is never
  // signalled.
  for (const char* record : {R"({"interval":"1","last_seen":0})", R"({"last_seen":0})",
                             R"([1,2])", R"({"interval":1,"last_seen":1.5})",
                             R"({"interval":1,"last_seen":18446744073709551615})"}) {
    probe.publish(PROC + std::to_string(device) + "/heartbeat", record, true);
  }
  start();
  for (const pid_t pid : {other, 1, ::getpid()}) {
    EXPECT_TRUE(probe.wait_on(PROC + std::to_string(pid) + "/cmd", 1)) << pid;
    EXPECT_TRUE(warned("refusing to terminate process (pid: " + std::to_string(pid) +
                       "): not a device service"))
        << pid;
  }
  EXPECT_FALSE(reaper.reaped(other));
  // One warning per refused process, not one every pass.
  const auto refusals = [&](pid_t pid) {
    const std::string text = "refusing to terminate process (pid: " + std::to_string(pid) + "): not a device service";
    std::size_t n = 0;
    for (const auto& message : probe.on(WARNING_LOG)) {
      n += message.payload.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  };
  // Two more passes beyond the first refusal must not add a second warning for any of the three
  // pids.
  ASSERT_TRUE(two_more_passes());
  for (const pid_t pid : {other, 1, ::getpid()}) {
    EXPECT_EQ(refusals(pid), 1U) << pid;
  }
  for (const std::string level : {"abc", "0", "-1", "99999999999999999999"}) {
    EXPECT_TRUE(probe.on(PROC + level + "/cmd").empty()) << level;
    EXPECT_TRUE(probe.on(PROC + level).empty()) << level;
  }
  EXPECT_TRUE(commands(device).empty());
  EXPECT_FALSE(reaper.reaped(device));
}

TEST_F(WatchdogTest, WithoutTheProcessManagerConfigurationNothingIsSignalled) {
  // Without configure there is no process manager file, so the device service set is empty and
  // even sleep is refused.
  const pid_t pid = spawn({SLEEP, "600"});
  heartbeat(pid, 300, now_ms());
  start();
  EXPECT_TRUE(probe.wait_on(PROC + std::to_string(pid) + "/cmd", 1));
  EXPECT_TRUE(warned("refusing to terminate process (pid: " + std::to_string(pid) +
                     "): not a device service"));
  EXPECT_FALSE(reaper.reaped(pid));
}

TEST_F(WatchdogTest, RecordsOfProcessesGoneBeforeTheStartClearedOnTheFirstPass) {
  configure({SLEEP});
  const pid_t pid = spawn({SLEEP, "600"});
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(reaper.wait_reaped(pid));
  probe.publish(PROC + std::to_string(pid), R"({"confirmed":false})", true);
  heartbeat(pid, 60000, now_ms());
  start();
  // The first pass finds no process and clears all three topics, including data that was never
  // published.
  ASSERT_TRUE(wait_for([&] { return cleared(pid).size() >= 3; }));
  EXPECT_EQ(cleared(pid), (std::vector<std::string>{"/data", "/heartbeat", ""}));
  EXPECT_TRUE(commands(pid).empty());
}

TEST_F(WatchdogTest, ProcessThatAnnouncedItsEndAndHangsIsTerminatedAfterTheBlockingTime) {
  configure({SLEEP});
  const pid_t pid = spawn({SLEEP, "600"});
  const pid_t gone = spawn({SLEEP, "600"});
  ::kill(gone, SIGKILL);
  ASSERT_TRUE(reaper.wait_reaped(gone));
  start(1500ms);
  const auto cleared_at = std::chrono::steady_clock::now();
  // The entry gets last_seen from this beat, and the empty record then marks it shutdown_pending,
  // so the blocking time counts from the beat.
  heartbeat(pid, 60000, now_ms());
  probe.publish(PROC + std::to_string(pid) + "/heartbeat", "", true);
  // No entry exists for this pid, so one is created with the current time. The next pass finds the
  // process gone and erases the entry without clearing anything.
  probe.publish(PROC + std::to_string(gone) + "/heartbeat", "", true);
  ASSERT_TRUE(warned("process blocking during shutdown (pid: " + std::to_string(pid) + ")"));
  EXPECT_TRUE(terminated(pid));
  EXPECT_GE(std::chrono::steady_clock::now() - cleared_at, 1400ms);
  EXPECT_TRUE(commands(pid).empty());
  // A process gone after clearing its record leaves silently.
  EXPECT_TRUE(cleared(gone).size() == 1U);
  EXPECT_TRUE(commands(gone).empty());
}

TEST(WatchdogProgramTest, ReportsReadinessAndSupervises) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {ROOT + "/#"});
  kx::testsupport::NotifySocket notify;
  // The real program runs with readiness reported through NOTIFY_SOCKET, which is where
  // notify_readiness sends READY=1.
  kx::testsupport::ChildProcess program({KX_WATCHDOG_PROGRAM},
                                        {{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
  const auto message = notify.receive(15s);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("READY=1"), std::string::npos);
  EXPECT_TRUE(probe.wait_for_text(ROOT + "/log/live/info/device_service_watchdog", "starting watchdog"));
  // A record of a process that does not exist is cleared.
  probe.publish(PROC + "999999999/heartbeat", R"({"interval":1,"last_seen":0})", true);
  EXPECT_TRUE(probe.wait_for_message(PROC + "999999999/data",
                                     [](const auto& m) { return m.payload.empty(); }));
  EXPECT_EQ(program.stop(SIGTERM), 128 + SIGTERM);
}

TEST(WatchdogProgramTest, RetainedPayloadNestedTooDeeplyGivesOneWarningAndItGoesOn) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {ROOT + "/#"});
  const std::string warnings = ROOT + "/log/live/warning/device_service_watchdog";
  const std::string deep = PROC + "999999998/heartbeat";
  // Published retained before the program starts, so it arrives as the watchdog subscribes; only
  // one warning may follow.
  probe.publish(deep, kx::testsupport::deep_json_payload(), true);
  kx::testsupport::NotifySocket notify;
  kx::testsupport::ChildProcess program({KX_WATCHDOG_PROGRAM},
                                        {{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(notify.receive(15s));
  EXPECT_TRUE(probe.wait_for_text(warnings, kx::testsupport::deep_payload_warning(deep)));
  // A record that follows is still looked after.
  probe.publish(PROC + "999999999/heartbeat", R"({"interval":1,"last_seen":0})", true);
  EXPECT_TRUE(probe.wait_for_message(PROC + "999999999/data",
                                     [](const auto& m) { return m.payload.empty(); }));
  EXPECT_EQ(kx::testsupport::deep_payload_warnings(probe.on(warnings)), 1U);
  EXPECT_EQ(program.stop(SIGTERM), 128 + SIGTERM);
}

}  // namespace
}  // namespace kx::gateway
