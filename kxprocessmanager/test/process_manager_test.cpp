// The process manager against a real broker, starting the test device program through the real
// daemonize; the test process is the subreaper of the detached programs and reaps them at once,
// and a process guard ends them also when the test is killed.
#include "kx/kxprocessmanager/process_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <thread>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/daemonize.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/process_topic.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/deep_payload.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/process_guard.hpp"
#include "kx/testsupport/subreaper.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

using Json = nlohmann::json;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::Subreaper;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

// Topics as the manager publishes them; each type's suspended notices sit one level below its list
// topic.
const std::string ROOT = "com/korvalune/gateway";
const std::string PROC = ROOT + "/proc/";
const std::string SERIAL_LIST = ROOT + "/resources/serial";
const std::string SUSPENDED = ROOT + "/resources/serial/suspended";
const std::string WARNING_LOG = ROOT + "/log/live/warning/process_manager";
const std::string ERROR_LOG = ROOT + "/log/live/error/process_manager";
const std::string FAKE = std::string(KXDEVFAKE_DIRECTORY) + "/kxdevfake";
const std::string LIST =
    R"([{"resource":["/dev/ttyFAKE0","1-1.2","SER000000001"]}])";

// A cleared retained record has an empty payload and becomes null here. Unparsable text yields a
// discarded value instead of throwing.
Json parse(const std::string& payload) {
  return payload.empty() ? Json() : Json::parse(payload, nullptr, false);
}

void write_configuration(const std::string& root, const Json& configuration) {
  std::filesystem::create_directories(root + "/etc/korvalune/gateway");
  std::ofstream(root + "/etc/korvalune/gateway/processmanager.conf") << configuration.dump();
}

Json service(const std::string& exec, int timeout) { return {{"exec", exec}, {"timeout", timeout}}; }

// One serial type with the given candidates; retry_delay defaults to 3000 ms.
Json serial_configuration(const Json& services, int retry_delay = 3000) {
  return {{"device_services", {{"serial", {{"retry_delay", retry_delay}, {"services", services}}}}}};
}

class ProcessManagerTest : public ::testing::Test {
 protected:
  // The configuration file must exist before the constructor loads it, and the logger must exist
  // before the manager logs through MqttLogger::get().
  void start(const Json& configuration, ProcessManager::Launcher launcher = nullptr) {
    broker.use_as_root();
    write_configuration(broker.root(), configuration);
    kx::testsupport::connect_beside(probe, [] { MqttLogger::create("process_manager"); });
    manager = std::make_unique<ProcessManager>(std::move(launcher));
  }
  // Destroying the manager here joins its threads while the broker and probe are still alive.
  void TearDown() override { manager.reset(); }

  // The pids the manager started, in order: each one's first heartbeat record, non-empty.
  std::vector<std::int32_t> started() const {
    std::vector<std::int32_t> pids;
    for (const auto& message : probe.messages()) {
      // Only heartbeat topics count, since the manager writes one per start. A cleared, empty
      // heartbeat is skipped, and a pid seen again counts once.
      const auto pid = process_id_of_topic(message.topic, "/heartbeat");
      if (pid && !message.payload.empty() &&
          std::find(pids.begin(), pids.end(), *pid) == pids.end()) {
        pids.push_back(*pid);
      }
    }
    return pids;
  }
  bool confirmed(std::int32_t pid) const {
    // True only once the program itself has published a confirmed record; the manager only ever
    // writes false.
    return probe.wait_for_message(PROC + std::to_string(pid), [](const auto& message) {
      return parse(message.payload) == Json{{"confirmed", true}};
    });
  }
  // Messages are handled in order: once a list for a type without configuration was refused,
  // everything published before it was handled.
  void wait_until_handled(std::size_t& refusals) {
    probe.publish(ROOT + "/resources/unknown", "[]");
    ++refusals;
    // The count covers every refusal warning so far, so each call must see one more than the last;
    // that is why refusals is carried across calls.
    ASSERT_TRUE(wait_for([&] {
      std::size_t count = 0;
      for (const auto& message : probe.on(WARNING_LOG)) {
        count += message.payload.find("invalid resource message received") != std::string::npos;
      }
      return count >= refusals;
    }));
  }
  static std::string command_line(std::int32_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The kernel ends each argument with a NUL, including the last, hence the trailing space in
    // the expected command lines.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  }

  // Members are destroyed in reverse order, so the subreaper outlives the guard that ends leftover
  // programs and can reap them.
  Subreaper reaper;
  MosquittoBroker broker;
  // The started programs detach themselves; they carry KX_ROOT, so they end with the test.
  kx::testsupport::ProcessGuard guard{broker.root()};
  MqttProbe probe{broker, {ROOT + "/#"}};
  std::unique_ptr<ProcessManager> manager;
};

TEST_F(ProcessManagerTest, UnconfirmedProgramGivesWayToTheNextCandidateAndRemovalShutsDown) {
  // The test expects the first candidate, with a 2000 ms timeout, to end unconfirmed, and the
  // second to confirm.
  start(serial_configuration(
      Json::array({service(FAKE + "_noconfirm", 2000), service(FAKE, 5000)})));
  // The resource listed twice counts once.
  probe.publish(SERIAL_LIST, R"([{"resource":["/dev/ttyFAKE0","1-1.2","SER000000001"]},
                                 {"resource":["/dev/ttyFAKE0","1-1.2","SER000000001"]}])");
  ASSERT_TRUE(wait_for([&] { return started().size() >= 2; }, 15s));
  const auto pids = started();
  const std::int32_t first = pids[0];
  const std::int32_t second = pids[1];

  // Heartbeat with the candidate's time-out, then the unconfirmed record; the first program
  // clears its records before the second candidate starts.
  const auto first_records = probe.messages();
  std::vector<std::string> order;
  for (const auto& message : first_records) {
    if (message.topic == PROC + std::to_string(first) + "/heartbeat" ||
        message.topic == PROC + std::to_string(first)) {
      order.push_back(message.payload);
    }
  }
  ASSERT_GE(order.size(), 2U);
  // The interval is the first candidate's configured timeout.
  EXPECT_EQ(parse(order[0])["interval"], 2000);
  EXPECT_TRUE(parse(order[0])["last_seen"].is_number_integer());
  EXPECT_EQ(parse(order[1]), (Json{{"confirmed", false}}));
  EXPECT_TRUE(probe.wait_for_message(PROC + std::to_string(first),
                                     [](const auto& message) { return message.payload.empty(); }));
  EXPECT_TRUE(probe.wait_for_message(PROC + std::to_string(second) + "/heartbeat",
                                     [](const auto& message) {
                                       return parse(message.payload)["interval"] == 5000;
                                     }));
  ASSERT_TRUE(confirmed(second));
  // The program's own path comes first, followed by the resource's three fields as arguments.
  EXPECT_EQ(command_line(second), FAKE + " /dev/ttyFAKE0 1-1.2 SER000000001 ");

  // The same list again, a resource command and a record of no known process start nothing.
  std::size_t refusals = 0;
  probe.publish(SERIAL_LIST, LIST);
  probe.publish(ROOT + "/resources/cmd", "[]");
  // pid 1 matches no tracked entry, so its empty record is ignored.
  probe.publish(PROC + "1", "");
  // A non-boolean confirmed falls into the invalid-data branch and is logged as an error.
  probe.publish(PROC + std::to_string(second), R"({"confirmed":"yes"})");
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "invalid process data received"));
  wait_until_handled(refusals);
  // Still only the two original starts.
  EXPECT_EQ(started().size(), 2U);

  // A malformed list changes nothing either.
  probe.publish(SERIAL_LIST, R"([{"resource":["/dev/ttyFAKE0",1]}])");
  wait_until_handled(refusals);
  // The running program was not stopped by the malformed list.
  EXPECT_FALSE(reaper.reaped(second));

  // The empty list shuts the program down; it clears its records and nothing starts again.
  probe.publish(SERIAL_LIST, "[]");
  EXPECT_TRUE(probe.wait_for_message(PROC + std::to_string(second) + "/cmd", [](const auto& m) {
    return parse(m.payload) == Json{{"command", "shutdown"}};
  }));
  // The program exited and the subreaper collected it.
  EXPECT_TRUE(reaper.wait_reaped(second, 15s));
  EXPECT_TRUE(probe.wait_for_message(PROC + std::to_string(second),
                                     [](const auto& message) { return message.payload.empty(); }));
  wait_until_handled(refusals);
  EXPECT_EQ(started().size(), 2U);
}

TEST_F(ProcessManagerTest, ConfirmedProgramRestartedUntilTheRestartLimit) {
  // Each run of this program is expected to confirm and then end, so every end restarts the same
  // candidate.
  start(serial_configuration(Json::array({service(FAKE + "_flaky", 5000)})));
  probe.publish(SERIAL_LIST, LIST);
  ASSERT_TRUE(probe.wait_for_text(
      WARNING_LOG,
      "restart limit hit for /dev/ttyFAKE0 1-1.2 SER000000001 (10 restarts in less than 60 seconds)",
      50s));
  const auto pids = started();
  // Exactly RESTART_LIMIT starts, because the limit check runs before the eleventh launch.
  EXPECT_EQ(pids.size(), 10U);
  for (const auto pid : pids) {
    EXPECT_TRUE(confirmed(pid)) << pid;
  }
  // Blocked: the same list starts nothing, leaving the list and coming back starts afresh.
  std::size_t refusals = 0;
  probe.publish(SERIAL_LIST, LIST);
  wait_until_handled(refusals);
  EXPECT_EQ(started().size(), 10U);
  // Leaving the list erases the entry and its start history; the returning resource gets a fresh
  // entry and starts again.
  probe.publish(SERIAL_LIST, "[]");
  probe.publish(SERIAL_LIST, LIST);
  EXPECT_TRUE(wait_for([&] { return started().size() >= 11; }));
}

// A candidate whose launch gives no process id leaves no records and the next candidate runs.
TEST_F(ProcessManagerTest, CandidateThatCannotBeStartedGivesWayToTheNext) {
  // Only the launcher below makes this candidate unstartable, by returning 0 for it.
  const std::string unstartable = FAKE + "_noconfirm";
  std::vector<std::string> launched;
  std::mutex launched_mutex;
  start(serial_configuration(Json::array({service(unstartable, 2000), service(FAKE, 5000)})),
        [&](const std::string& exec, const std::vector<std::string>& arguments) -> std::int32_t {
          {
            std::lock_guard<std::mutex> lock(launched_mutex);
            launched.push_back(exec);
          }
          // Every other program is launched for real.
          return exec == unstartable ? 0 : daemonize(exec, arguments);
        });
  probe.publish(SERIAL_LIST, LIST);
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "could not start " + unstartable));
  ASSERT_TRUE(wait_for([&] { return !started().empty(); }, 15s));
  const auto pid = started()[0];
  ASSERT_TRUE(confirmed(pid));
  EXPECT_EQ(command_line(pid), FAKE + " /dev/ttyFAKE0 1-1.2 SER000000001 ");
  std::size_t refusals = 0;
  wait_until_handled(refusals);
  EXPECT_EQ(started().size(), 1U);
  // Every record the manager wrote belongs to the program that runs.
  for (const auto& message : probe.messages()) {
    if (process_id_of_topic(message.topic) || process_id_of_topic(message.topic, "/heartbeat")) {
      // rfind from position 0 is a prefix test.
      EXPECT_TRUE(message.topic.rfind(PROC + std::to_string(pid), 0) == 0) << message.topic;
    }
  }
  std::lock_guard<std::mutex> lock(launched_mutex);
  // Each candidate is launched exactly once, in configured order.
  EXPECT_EQ(launched, (std::vector<std::string>{unstartable, FAKE}));
}

TEST_F(ProcessManagerTest, ResourceNoCandidateServesIsSuspendedAndRetried) {
  // One serial candidate with a 1000 ms retry delay, plus a mixer type that has no candidates at
  // all.
  Json configuration = serial_configuration(Json::array({service(FAKE + "_noconfirm", 2000)}), 1000);
  configuration["device_services"]["mixer"] = {{"retry_delay", 100}, {"services", Json::array()}};
  start(configuration);
  probe.publish(SERIAL_LIST, LIST);
  const Json notice = {{"resource", {"/dev/ttyFAKE0", "1-1.2", "SER000000001"}}};
  ASSERT_TRUE(probe.wait_for_message(
      SUSPENDED, [&](const auto& message) { return parse(message.payload) == notice; }, 15s));
  // Retried from the first candidate after the delay; each failed round repeats the notice.
  ASSERT_TRUE(wait_for([&] { return started().size() >= 2; }, 15s));
  EXPECT_TRUE(probe.wait_on(SUSPENDED, 2, 15s));
  const auto pids = started();
  const auto first = probe.on(PROC + std::to_string(pids[0]) + "/heartbeat");
  const auto second = probe.on(PROC + std::to_string(pids[1]) + "/heartbeat");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The retry waits more than retry_delay after the last recorded start, so the two starts are
  // over 1000 ms apart; 950 ms leaves room for delivery timing.
  EXPECT_GT(second[0].arrival - first[0].arrival, 950ms);

  // No candidates at all: suspended at once, never retried.
  probe.publish(ROOT + "/resources/mixer", R"([{"resource":["3","7"]}])");
  EXPECT_TRUE(probe.wait_for_message(ROOT + "/resources/mixer/suspended", [](const auto& m) {
    return parse(m.payload) == Json{{"resource", {"3", "7"}}};
  }));
  std::size_t refusals = 0;
  wait_until_handled(refusals);
  // The mixer entry has no start times, so retry passes during the sleep must add no notices.
  const auto count = probe.on(ROOT + "/resources/mixer/suspended").size();
  std::this_thread::sleep_for(1500ms);  // several retry passes
  EXPECT_EQ(probe.on(ROOT + "/resources/mixer/suspended").size(), count);
}

// Started programs run as the owner of their file: as root, a copy owned by an unprivileged
// user runs as that user; as an ordinary user, the caller's own files run as the caller.
TEST_F(ProcessManagerTest, ProgramRunsAsTheOwnerOfItsFile) {
  namespace fs = std::filesystem;
  std::string program = FAKE;
  uid_t owner = ::getuid();
  if (::geteuid() == 0) {
    owner = 65534;  // nobody
    const gid_t group = 65534;
    // Others get read and search permission on the root, so the unprivileged owner can reach the
    // copied program beneath it.
    fs::permissions(broker.root(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    const std::string sandbox = broker.root() + "/sandbox";
    fs::create_directories(sandbox);
    program = sandbox + "/kxdevfake";
    fs::copy_file(FAKE, program);
    ASSERT_EQ(::chown(program.c_str(), owner, group), 0);
    fs::create_directories(broker.root() + "/data/devices");
    // The data directories go to the same owner, so the program running as that user can use them.
    ASSERT_EQ(::chown((broker.root() + "/data").c_str(), owner, group), 0);
    ASSERT_EQ(::chown((broker.root() + "/data/devices").c_str(), owner, group), 0);
  }
  start(serial_configuration(Json::array({service(program, 5000)})));
  probe.publish(SERIAL_LIST, LIST);
  ASSERT_TRUE(wait_for([&] { return !started().empty(); }));
  const auto pid = started()[0];
  ASSERT_TRUE(confirmed(pid));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string uids;
  while (std::getline(status, line)) {
    // The kernel's Uid line lists the real, effective, saved and filesystem ids; only the first
    // two are checked.
    if (line.compare(0, 4, "Uid:") == 0) {
      uids = line;
    }
  }
  std::istringstream fields(uids.substr(4));
  uid_t real = 0;
  uid_t effective = 0;
  fields >> real >> effective;
  EXPECT_EQ(real, owner);
  EXPECT_EQ(effective, owner);
}

// The program itself, without a subreaper (its exit status is the test's).
class ProcessManagerProgramTest : public ::testing::Test {
 protected:
  MosquittoBroker broker;
  MqttProbe probe{broker, {ROOT + "/#"}};
};

TEST_F(ProcessManagerProgramTest, ConfigurationErrorsEndTheProgramWithCodeOne) {
  struct Case {
    std::string file;  // empty: none
    std::string error;
  };
  // The first three cases go through main's ConfigurationException branch. The unparsable file is
  // a different exception and reaches the generic handler, which also returns 1.
  const Case cases[] = {
      {"", "could not load configuration: Erroneous configuration: could not open config file"},
      {R"({"device_services":{"serial":{"services":[]}}})",
       "could not load configuration: Erroneous configuration: missing member 'retry_delay'"},
      {R"({"device_services":{"serial":{"retry_delay":1,"services":[{"exec":1,"timeout":1}]}}})",
       "could not load configuration: Erroneous configuration: type mismatch for member 'exec'"},
      {"{", "unexpected error: "},
  };
  for (const auto& item : cases) {
    const std::string path = broker.root() + "/etc/korvalune/gateway/processmanager.conf";
    // Each case starts without the previous case's file.
    std::filesystem::remove(path);
    if (!item.file.empty()) {
      std::ofstream(path) << item.file;
    }
    // Cleared so that the error found belongs to this run.
    probe.clear();
    kx::testsupport::ChildProcess program({KX_PROCESS_MANAGER_PROGRAM}, {{"KX_ROOT", broker.root()}});
    EXPECT_EQ(program.wait(15s), 1) << item.file;
    EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, item.error)) << item.error;
  }
}

TEST_F(ProcessManagerProgramTest, ReportsReadinessAndRuns) {
  // Serial has no candidates, so any listed resource is suspended at once.
  write_configuration(broker.root(), serial_configuration(Json::array()));
  kx::testsupport::NotifySocket notify;
  kx::testsupport::ChildProcess program({KX_PROCESS_MANAGER_PROGRAM},
                                        {{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
  const auto message = notify.receive(15s);
  ASSERT_TRUE(message);
  // READY=1 is the systemd notification-socket readiness message, sent by notify_readiness.
  EXPECT_NE(message->find("READY=1"), std::string::npos);
  EXPECT_TRUE(probe.wait_for_text(ROOT + "/log/live/info/process_manager", "starting processmanager"));
  probe.publish(SERIAL_LIST, R"([{"resource":["a"]}])");
  EXPECT_TRUE(probe.wait_on(SUSPENDED, 1));
  // The expected code is 128 plus the signal number, the usual encoding of death by a signal.
  EXPECT_EQ(program.stop(SIGTERM), 128 + SIGTERM);
}

TEST_F(ProcessManagerProgramTest, RetainedPayloadNestedTooDeeplyGivesOneWarningAndItGoesOn) {
  write_configuration(broker.root(), serial_configuration(Json::array()));
  const std::string warnings = ROOT + "/log/live/warning/process_manager";
  // Retained before the program starts, so the manager receives it as soon as it subscribes.
  probe.publish(SERIAL_LIST, kx::testsupport::deep_json_payload(), true);
  kx::testsupport::NotifySocket notify;
  kx::testsupport::ChildProcess program({KX_PROCESS_MANAGER_PROGRAM},
                                        {{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(notify.receive(15s));
  // The deep payload is expected to be refused with a warning naming its topic.
  EXPECT_TRUE(probe.wait_for_text(warnings, kx::testsupport::deep_payload_warning(SERIAL_LIST)));
  // The list that follows is served.
  probe.publish(SERIAL_LIST, R"([{"resource":["a"]}])");
  EXPECT_TRUE(probe.wait_on(SUSPENDED, 1));
  // Exactly one such warning, while the program kept serving lists.
  EXPECT_EQ(kx::testsupport::deep_payload_warnings(probe.on(warnings)), 1U);
  EXPECT_EQ(program.stop(SIGTERM), 128 + SIGTERM);
}

}  // namespace
}  // namespace kx::gateway
