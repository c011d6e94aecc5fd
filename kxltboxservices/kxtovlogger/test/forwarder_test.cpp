// The forwarder program with a fake journal reader first on PATH and a real broker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::read_file;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;

// Prefix of every live-log topic; the probe subscribes to everything below it.
const std::string ROOT = "com/korvalune/gateway/log/live/";

// Records every message under the live-log topics. A probe: it never waits without bound, also
// not for the disconnection from a broker that has just gone, whose token may never complete.
class LiveLog {
 public:
  // Each test builds this before its Forwarder, so records published at start-up are already
  // subscribed to.
  explicit LiveLog(const MosquittoBroker& broker) : probe(broker, {ROOT + "#"}, 1) {}
  std::vector<std::pair<std::string, std::string>> all() const {
    std::vector<std::pair<std::string, std::string>> messages;
    for (const auto& message : probe.messages()) {
      messages.emplace_back(message.topic, message.payload);
    }
    return messages;
  }
  std::vector<std::string> on(const std::string& topic) const {
    std::vector<std::string> payloads;
    for (const auto& message : probe.on(topic)) {
      payloads.push_back(message.payload);
    }
    return payloads;
  }

 private:
  kx::testsupport::MqttProbe probe;
};

// One run of kxtovlogger: its output goes to files; it dies with the test process.
class Forwarder {
 public:
  // Forks and execs the program at KXTOVLOGGER_PROGRAM with PATH set to path and KX_ROOT set to
  // root. This lets each test choose which journalctl runs and which root the program uses.
  Forwarder(const TempDir& dir, const std::vector<std::string>& arguments, const std::string& path,
            const std::string& root)
      : out(dir.file("stdout")), err(dir.file("stderr")) {
    const pid_t parent = ::getpid();
    child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal is set before the parent is checked, so a test process that died between
      // fork and prctl leaves no child running.
      if (::getppid() != parent) {
        ::_exit(127);
      }
      // Every Forwarder in one test writes to the same two file names, and O_TRUNC in the child
      // clears the previous run's output. This is why CommandLine runs its forwarders one after
      // another in separate scopes.
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("KX_ROOT", root.c_str(), 1);
      // argv[0] is the program path, which forward_journal skips.
      std::vector<char*> argv = {const_cast<char*>(KXTOVLOGGER_PROGRAM)};
      for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(KXTOVLOGGER_PROGRAM, argv.data());
      ::_exit(127);
    }
  }
  // A child that is still running is killed and reaped. wait_exit sets child to -1 once it has
  // reaped it, so the destructor then does nothing.
  ~Forwarder() {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // The exit status, or -1 when it has not exited within the deadline.
  int wait_exit(std::chrono::milliseconds deadline = 10s) {
    int status = 0;
    // Polls waitpid without blocking until the child is reaped or the deadline passes.
    const bool done = wait_for([&] { return ::waitpid(child, &status, WNOHANG) == child; }, deadline);
    if (!done) {
      return -1;
    }
    child = -1;
    // A death by signal gives 128 plus the signal number, so it cannot be mistaken for the
    // statuses 0 to 2 the program returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string stdout_text() const { return read_file(out); }
  std::string stderr_text() const { return read_file(err); }

 private:
  std::string out;
  std::string err;
  pid_t child = -1;
};

class ForwarderTest : public testing::Test {
 protected:
  // Puts a symlink named journalctl to the fake reader in bin and points the fake at calls.log and
  // journal.txt in the test's directory. The forwarder inherits these variables and the fake
  // inherits them from it. FAKE_JOURNALCTL_EXIT stays unset, so the fake keeps running after its
  // output until it is killed.
  ForwarderTest() {
    bin = dir.file("bin");
    ::mkdir(bin.c_str(), 0755);
    ::symlink(KXTOVLOGGER_FAKE_JOURNALCTL, (bin + "/journalctl").c_str());
    ::setenv("FAKE_JOURNALCTL_RECORD", dir.file("calls.log").c_str(), 1);
    ::setenv("FAKE_JOURNALCTL_OUTPUT", dir.file("journal.txt").c_str(), 1);
    ::unsetenv("FAKE_JOURNALCTL_EXIT");
  }
  // bin comes first, so the fake is found before any other journalctl.
  std::string path_with_fake() const { return bin + ":" + std::getenv("PATH"); }
  void journal(const std::string& lines) { dir.write("journal.txt", lines); }
  // Pid of the fake reader once it has started.
  pid_t reader_pid() {
    pid_t pid = -1;
    // The pid is read only once the line after "pid " is complete, so a partly written line is
    // never parsed. It stays -1 when wait_for times out.
    wait_for([&] {
      const std::string calls = read_file(dir.file("calls.log"));
      const std::size_t at = calls.find("pid ");
      if (at == std::string::npos || calls.find('\n', at) == std::string::npos) {
        return false;
      }
      pid = std::stoi(calls.substr(at + 4));
      return true;
    });
    return pid;
  }

  TempDir dir;
  std::string bin;
};

TEST_F(ForwarderTest, ForwardsEveryEntryOfTheService) {
  MosquittoBroker broker;
  LiveLog live(broker);
  // The first two lines are good entries, the second with a "+" sign and a "\r\n" ending. The
  // third lacks PRIORITY, and the fourth is at -1 µs and has no valid time stamp. Then come an
  // empty line and an entry with priority "9" at a whole negative second.
  journal(
      R"({"MESSAGE":"[12:00:00] [info] hello","PRIORITY":"6","__REALTIME_TIMESTAMP":"1700000000123456","_PID":"7"})" "\n"
      R"({"PRIORITY":"4","MESSAGE":"x","__REALTIME_TIMESTAMP":"+1700000000999999"})" "\r\n"
      R"({"MESSAGE":"y","__REALTIME_TIMESTAMP":"1"})" "\n"
      R"({"MESSAGE":"z","PRIORITY":"8","__REALTIME_TIMESTAMP":"-1"})" "\n"
      "\n"
      R"({"MESSAGE":"a] b] c","PRIORITY":"9","__REALTIME_TIMESTAMP":"-1000000"})" "\n");
  // A readiness listener: the forwarder reports nothing.
  const std::string notify_path = dir.file("notify");
  // Non-blocking, so the recv at the end fails at once when no readiness datagram was sent.
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", notify_path.c_str());
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);

  // NOTIFY_SOCKET is inherited at the fork and then removed from the test's own environment.
  Forwarder forwarder(dir, {"myservice"}, path_with_fake(), broker.root());
  ::unsetenv("NOTIFY_SOCKET");
  const pid_t reader = reader_pid();
  ASSERT_GT(reader, 0);
  // The critical record comes from the last line, and the two errors come from the line without
  // PRIORITY and from the empty line. Waiting for both means every line has been handled.
  ASSERT_TRUE(wait_for([&] { return live.on(ROOT + "critical/myservice").size() == 1; }));
  ASSERT_TRUE(wait_for([&] { return live.on(ROOT + "error/tov_logger_myservice").size() == 2; }));

  // message_of removed "[12:00:00] "; the seconds part of 1700000000123456 µs gives the date and
  // 123456 µs shows as .123.
  EXPECT_EQ(live.on(ROOT + "info/myservice"),
            std::vector<std::string>{R"({"message":"[info] hello","origin":"myservice","severity":"info","timestamp":"2023-11-14 22:13:20.123"})"});
  EXPECT_EQ(live.on(ROOT + "warning/myservice"),
            std::vector<std::string>{R"({"message":"x","origin":"myservice","severity":"warning","timestamp":"2023-11-14 22:13:20.999"})"});
  // Priority "9" falls to critical, "a] b] c" loses only its first field, and -1000000 µs is one
  // second before the epoch.
  EXPECT_EQ(live.on(ROOT + "critical/myservice"),
            std::vector<std::string>{R"({"message":"b] c","origin":"myservice","severity":"critical","timestamp":"1969-12-31 23:59:59.000"})"});
  // Only the fixed start of the program's own debug record is compared, because its time stamp
  // varies.
  const auto started = live.on(ROOT + "debug/tov_logger_myservice");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].rfind(R"({"message":"Logging service for myservice started","origin":"tov_logger_myservice","severity":"debug","timestamp":")", 0), 0u);
  const auto errors = live.on(ROOT + "error/tov_logger_myservice");
  // The first error names PRIORITY, the member missing from the third line.
  EXPECT_NE(errors[0].find(R"("message":"Wrong log format received: )"), std::string::npos);
  EXPECT_NE(errors[0].find("PRIORITY"), std::string::npos);
  EXPECT_NE(errors[1].find("Wrong log format received: "), std::string::npos);  // the empty line
  // The entry at -1 µs has a negative remainder and yields no record on any topic.
  for (const auto& [topic, payload] : live.all()) {
    EXPECT_EQ(payload.find("\"z\""), std::string::npos) << "the entry at -1 is dropped";
  }
  // Only 37 characters are compared: the arguments line and "pi" from the pid line, whose number
  // varies.
  EXPECT_EQ(read_file(dir.file("calls.log")).substr(0, 37), "journalctl -o json -f -u myservice\npi");

  // The end of the reader's output ends the forwarder with status 0.
  ::kill(reader, SIGTERM);
  EXPECT_EQ(forwarder.wait_exit(), 0);
  // The program also writes its own records to standard output, in a bracketed text form.
  EXPECT_NE(forwarder.stdout_text().find("] [debug] [kxtovlogger] Logging service for myservice started\n"),
            std::string::npos)
      << forwarder.stdout_text();
  // No fatal error occurs in this run, so standard error stays empty.
  EXPECT_EQ(forwarder.stderr_text(), "");
  char datagram[64];
  EXPECT_LT(::recv(notify, datagram, sizeof(datagram), 0), 0);
  ::close(notify);
}

// Each run has its own scope, so it ends and is reaped before the next one truncates the shared
// output files. No broker is started, because the program exits before connecting.
TEST_F(ForwarderTest, CommandLine) {
  {
    Forwarder none(dir, {}, path_with_fake(), dir.path());
    EXPECT_EQ(none.wait_exit(), 2);
    EXPECT_NE(none.stderr_text().find("Usage: kxtovlogger <SERVICE>"), std::string::npos);
  }
  {
    Forwarder two(dir, {"a", "b"}, path_with_fake(), dir.path());
    EXPECT_EQ(two.wait_exit(), 2);
    EXPECT_NE(two.stderr_text().find("unexpected argument 'b'"), std::string::npos);
  }
  {
    Forwarder help(dir, {"-h"}, path_with_fake(), dir.path());
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_NE(help.stdout_text().find("SERVICE"), std::string::npos);
    EXPECT_NE(help.stdout_text().find("The name of the service whose output is to be logged"),
              std::string::npos);
  }
}

TEST_F(ForwarderTest, NoJournalReaderOnThePath) {
  MosquittoBroker broker;
  // PATH holds only a directory without journalctl, so starting the child fails after connecting
  // and the program returns 1 with the fatal error text.
  Forwarder forwarder(dir, {"myservice"}, dir.file("empty-bin"), broker.root());
  EXPECT_EQ(forwarder.wait_exit(), 1);
  EXPECT_EQ(forwarder.stderr_text(),
            "Error: Failed to spawn journalctl\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// Covers two cases: a broker stopped before the program starts, which must still end within 7
// seconds, and a broker stopped while forwarding, which must end within 1.5 seconds.
TEST_F(ForwarderTest, EndsWhenTheConnectionIsLost) {
  journal(R"({"MESSAGE":"m","PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})" "\n");
  {
    MosquittoBroker broker;
    broker.stop();
    Forwarder not_running(dir, {"myservice"}, path_with_fake(), broker.root());
    EXPECT_EQ(not_running.wait_exit(7s), 1);
    EXPECT_NE(not_running.stderr_text().find("Error: MQTT connection closed\n"), std::string::npos)
        << not_running.stderr_text();
  }
  MosquittoBroker broker;
  LiveLog live(broker);
  Forwarder forwarder(dir, {"myservice"}, path_with_fake(), broker.root());
  // One forwarded record shows the connection was up before the broker is stopped.
  ASSERT_TRUE(wait_for([&] { return live.on(ROOT + "info/myservice").size() == 1; }));
  broker.stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(forwarder.wait_exit(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
  EXPECT_NE(forwarder.stderr_text().find("Error: MQTT connection closed\n"), std::string::npos);
}

}  // namespace

#ifdef KX_LOGGER_PROGRAM
// Built only when the log collector program is defined. The collector is started against the same
// broker root, the test waits for its start line in the log file, and then checks that a forwarded
// entry reaches that file.
TEST_F(ForwarderTest, ForwardedRecordsReachTheLogCollectorsFile) {
  MosquittoBroker broker;
  kx::testsupport::ChildProcess collector({KX_LOGGER_PROGRAM}, {{"KX_ROOT", broker.root()}});
  const std::string log_file = broker.root() + "/data/log/gateway.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log_file).find("starting logger service") != std::string::npos;
  })) << collector.output();
  journal(R"({"MESSAGE":"[12:00:00] [info] hello","PRIORITY":"6","__REALTIME_TIMESTAMP":"1700000000123456"})" "\n");
  Forwarder forwarder(dir, {"myservice"}, path_with_fake(), broker.root());
  EXPECT_TRUE(wait_for([&] {
    // The brackets hold time stamp, origin and severity, and the message follows with its first
    // field already removed.
    return read_file(log_file).find("[2023-11-14 22:13:20.123] [myservice] [info] [info] hello\n") !=
           std::string::npos;
  })) << read_file(log_file);
}
#endif
