/*
 * Tests the process helpers of kx::utils on real child processes. The first group covers
 * signalling and existence checks by pid, and get_process_output from a shell command line or an
 * argument vector. The next group covers run_process and ChildProcess with input, working
 * directory, environment, umask, captured or discarded streams, size limits and timeouts. The last
 * group covers pid lookup by command-line pattern or by name, plus join and get_last_part. The
 * Child helper starts programs with posix_spawnp and kills and reaps them when its scope ends, and
 * the small /proc readers check start times and whether a process is still there.
 */
#include "kx/gateway/utils/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/testsupport/subreaper.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

// The child's environment for posix_spawnp, so started programs inherit this process's
// environment.
extern char** environ;

namespace {

using kx::utils::get_pid_by_cmd_line;
using kx::utils::get_pid_by_name;
using kx::utils::get_process_output;

// A child process of the test, killed and reaped on destruction.
class Child {
 public:
  // posix_spawnp searches PATH for arguments[0]. The char pointers point into argv's strings,
  // which stay alive for the whole call.
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> arguments;
    for (const auto& argument : argv) {
      arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    if (::posix_spawnp(&child_pid, arguments[0], nullptr, nullptr, arguments.data(), environ) !=
        0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return child_pid; }
  void stop() {
    // The pid > 0 guard matters after reap() has set the pid to -1, because kill(-1, SIGKILL)
    // would signal every process the caller may signal.
    if (child_pid > 0) {
      ::kill(child_pid, SIGKILL);
      reap();
    }
  }
  // Blocks until the child ends and returns the raw wait status. The pid is then cleared, so
  // stop() from the destructor does nothing more.
  int reap() {
    int status = 0;
    ::waitpid(child_pid, &status, 0);
    child_pid = -1;
    return status;
  }

 private:
  pid_t child_pid = -1;
};

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
unsigned long long start_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::stoull(field);
}

unsigned long long uptime_ticks() {
  std::ifstream uptime("/proc/uptime");
  double seconds = 0;
  uptime >> seconds;
  // Uptime seconds times ticks per second; for example 12.34 s at 100 ticks per second gives 1234.
  return static_cast<unsigned long long>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

TEST(ProcessSignalTest, RefusesPidsThatAddressGroupsOrEveryProcess) {
  // kill(0, 0) and, as root, kill(-1, 0) succeed: a true result would mean the call went out.
  for (const std::int32_t pid : {0, -1, -2, INT_MIN}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(kx::utils::process_exists(pid));
    EXPECT_FALSE(kx::utils::send_signal(pid, 0));
  }
  // SIGTERM to the caller's own process group must not be sent; run it in a group of its own.
  EXPECT_EXIT(
      {
        ::setpgid(0, 0);
        const bool sent = kx::utils::kill_process(0) || kx::utils::send_signal(0, SIGTERM);
        std::_Exit(sent ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessSignalTest, SignalsARunningProcess) {
  Child sleeper({"sleep", "30"});
  EXPECT_TRUE(kx::utils::process_exists(sleeper.pid()));
  // SIGCONT leaves a running sleep unchanged, so a true result only shows that the signal was
  // delivered.
  EXPECT_TRUE(kx::utils::send_signal(sleeper.pid(), SIGCONT));
  EXPECT_TRUE(kx::utils::kill_process(sleeper.pid()));
  const int status = sleeper.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  // kill_process ends the child with SIGTERM, as the wait status shows.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ProcessSignalTest, ReportsAnEndedProcessAsMissing) {
  Child done({"true"});
  const pid_t pid = done.pid();
  // Reaping removes the process, so afterwards the pid names nothing.
  done.reap();
  EXPECT_FALSE(kx::utils::process_exists(pid));
  EXPECT_FALSE(kx::utils::kill_process(pid));
  EXPECT_FALSE(kx::utils::send_signal(pid, SIGTERM));
}

struct OutputCase {
  const char* name;
  std::int32_t status;
  std::string output;
};

// A normal exit gives its exit code, and death by signal gives 128 plus the signal: 137 for signal
// 9 and 143 for signal 15. A program the shell cannot find gives 127. 100000 bytes of output must
// arrive whole.
TEST(ProcessOutputTest, CommandLineGivesStatusAndStandardOutput) {
  const std::string large(100000, 'a');
  const struct {
    std::string command;
    OutputCase expected;
  } cases[] = {
      {"printf 'ok\\n'; exit 3", {"exit code", 3, "ok\n"}},
      {"true", {"success, no output", 0, ""}},
      {"echo err >&2; echo out", {"standard error not captured", 0, "out\n"}},
      {"kill -9 $$", {"killed by a signal", 137, ""}},
      {"kill -15 $$", {"terminated", 143, ""}},
      {"head -c 100000 /dev/zero | tr '\\0' a", {"output longer than a read piece", 0, large}},
      {"/nonexistent/kx-program", {"unknown program", 127, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.name);
    const auto [status, output] = get_process_output(c.command);
    EXPECT_EQ(status, c.expected.status);
    EXPECT_EQ(output, c.expected.output);
  }
}

// No shell is involved: "$(id)", ";" and quotes are printed literally. printf reuses its format
// for each argument, which produces one "|" after each.
TEST(ProcessOutputTest, ArgumentVectorRunsWithoutShell) {
  const std::string large(100000, 'b');
  const struct {
    std::vector<std::string> argv;
    OutputCase expected;
  } cases[] = {
      {{"sh", "-c", "printf ok; exit 3"}, {"exit code", 3, "ok"}},
      {{"sh", "-c", "kill -9 $$"}, {"killed by a signal", 137, ""}},
      {{"printf", "%s|", "a b", "c;d", "$(id)", "'q'"},
       {"arguments passed unchanged", 0, "a b|c;d|$(id)|'q'|"}},
      {{"/bin/echo", "x"}, {"program given by path", 0, "x\n"}},
      {{"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' b"}, {"long output", 0, large}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.name);
    const auto [status, output] = get_process_output(c.argv);
    EXPECT_EQ(status, c.expected.status);
    EXPECT_EQ(output, c.expected.output);
  }
}

// Unlike the command-line form, which reports 127, an empty argument vector or a program that
// cannot start throws.
TEST(ProcessOutputTest, ArgumentVectorThatCannotStartThrows) {
  EXPECT_THROW(get_process_output(std::vector<std::string>{}), std::runtime_error);
  EXPECT_THROW(get_process_output(std::vector<std::string>{"/nonexistent/kx-program"}),
               std::runtime_error);
  EXPECT_THROW(get_process_output(std::vector<std::string>{"kx-no-such-program-anywhere"}),
               std::runtime_error);
}

using kx::utils::ChildStream;
using kx::utils::ProcessEnd;
using kx::utils::ProcessOptions;
using kx::utils::run_process;

ProcessOptions options_for(std::vector<std::string> argv) { return ProcessOptions(std::move(argv)); }

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
    return 0;
  }
  return line[line.rfind(')') + 2];
}

TEST(ChildProcessTest, ExitSignalAndStatusAreTold) {
  const struct {
    const char* script;
    ProcessEnd end;
    int exit_code;
    int signal;
    int status;
  } cases[] = {
      {"exit 0", ProcessEnd::exited, 0, 0, 0},
      {"exit 3", ProcessEnd::exited, 3, 0, 3},
      {"kill -KILL $$", ProcessEnd::signalled, 0, SIGKILL, 137},
      {"kill -TERM $$", ProcessEnd::signalled, 0, SIGTERM, 143},
      {"exit 143", ProcessEnd::exited, 143, 0, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = run_process(options_for({"sh", "-c", c.script}));
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.status(), c.status);
    EXPECT_EQ(result.succeeded(), c.status == 0);
  }
}

TEST(ChildProcessTest, InputDirectoryEnvironmentAndStreams) {
  kx::testsupport::TempDir dir;
  auto options = options_for({"sh", "-c", "cat; pwd; echo \"$KX_PROCESS_TEST\"; umask; echo oops >&2"});
  options.input = "line\n";
  options.working_directory = dir.path();
  options.environment = {{"KX_PROCESS_TEST", "a b;$(id)"}};
  // The shell's umask builtin prints 027 as "0027".
  options.umask = 027;
  options.error = ChildStream::capture;
  const auto result = run_process(options);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "line\n" + std::filesystem::canonical(dir.path()).string() + "\na b;$(id)\n0027\n");
  EXPECT_EQ(result.error, "oops\n");

  // A child that reads none of a large input ends normally; the caller gets no SIGPIPE.
  auto early = options_for({"true"});
  // 4 MiB is far more than a pipe holds. The child exits without reading, so later writes into the
  // closed pipe must fail quietly instead of raising SIGPIPE in the test process.
  early.input = std::string(4 << 20, 'x');
  EXPECT_TRUE(run_process(early).succeeded());

  // Input and output larger than a pipe holds pass in full.
  auto echo = options_for({"cat"});
  // 1 MiB each way is more than a pipe buffers, so input has to be written while output is being
  // read, or cat and the caller would block on each other.
  echo.input = std::string(1 << 20, 'y');
  EXPECT_EQ(run_process(echo).output, *echo.input);
}

TEST(ChildProcessTest, CapturedStreamsAreBounded) {
  // max_output limits each stream to 1000 bytes. The child still finishes with status 0 after
  // writing 15 MB, so the bytes past the limit must be read and dropped rather than left to block
  // it.
  auto options = options_for({"sh", "-c", "head -c 10000000 /dev/zero; head -c 5000000 /dev/zero >&2; echo done >&2"});
  options.error = ChildStream::capture;
  options.max_output = 1000;
  const auto result = run_process(options);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, std::string(1000, '\0'));
  EXPECT_TRUE(result.output_truncated);
  EXPECT_EQ(result.error.size(), 1000u);
  EXPECT_TRUE(result.error_truncated);

  // Discarded streams leave empty strings, and discarding does not count as truncation.
  auto discarded = options_for({"sh", "-c", "head -c 1000000 /dev/zero; echo x >&2"});
  discarded.output = ChildStream::discard;
  discarded.error = ChildStream::discard;
  const auto quiet = run_process(discarded);
  EXPECT_TRUE(quiet.succeeded());
  EXPECT_EQ(quiet.output, "");
  EXPECT_FALSE(quiet.output_truncated);
}

TEST(ChildProcessTest, TimeOutEndsAndReapsTheChild) {
  const auto timeout = std::chrono::milliseconds(300);
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int signal;
  } cases[] = {
      {"ends at SIGTERM", {"sleep", "30"}, SIGTERM},
      {"ignores SIGTERM", {"sh", "-c", "trap '' TERM; exec sleep 30"}, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(c.argv);
    options.timeout = timeout;
    const auto begin = std::chrono::steady_clock::now();
    kx::utils::ChildProcess child(options);
    const pid_t pid = child.pid();
    const auto result = child.wait();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(result.end, ProcessEnd::timed_out);
    EXPECT_EQ(result.signal, c.signal);
    // The upper bound of one second past the timeout limits how long the step from SIGTERM to
    // SIGKILL may take.
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + std::chrono::seconds(1));
    EXPECT_EQ(process_state(pid), 0) << "left as a zombie or still running";
    // After wait() has reaped the child, signal(0) reports false.
    EXPECT_FALSE(child.signal(0));
  }
  // A child that ends in time is not touched.
  auto quick = options_for({"sh", "-c", "exit 4"});
  quick.timeout = std::chrono::seconds(10);
  const auto result = run_process(quick);
  EXPECT_EQ(result.end, ProcessEnd::exited);
  EXPECT_EQ(result.exit_code, 4);
}

TEST(ChildProcessTest, UnwaitedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    // This child is never waited for. Leaving the scope must kill and reap it, so no zombie
    // remains.
    kx::utils::ChildProcess child(options_for({"sleep", "30"}));
    pid = child.pid();
    EXPECT_TRUE(child.signal(0));
  }
  EXPECT_EQ(process_state(pid), 0);
}

TEST(ChildProcessTest, ChildOfAKilledCallerDies) {
  // The subreaper lets this test reap the grandchild once its parent is killed and it is orphaned.
  kx::testsupport::Subreaper reaper;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  // The forked caller starts a sleep and sends its pid back through the pipe, then pauses until it
  // is killed. _Exit skips exit handlers in the copy of the test process.
  if (caller == 0) {
    ::close(ends[0]);
    kx::utils::ChildProcess child(options_for({"sleep", "30"}));
    const pid_t pid = child.pid();
    if (::write(ends[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) {
      std::_Exit(1);
    }
    ::pause();
    std::_Exit(0);
  }
  ::close(ends[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(ends[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ends[0]);
  ASSERT_NE(process_state(grandchild), 0);
  ::kill(caller, SIGKILL);
  ASSERT_TRUE(reaper.wait_reaped(grandchild));
  const int status = *reaper.exit_status(grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcessTest, StartFailuresThrow) {
  kx::testsupport::TempDir dir;
  auto missing_directory = options_for({"true"});
  missing_directory.working_directory = dir.file("missing");
  const struct {
    const char* name;
    ProcessOptions options;
    std::string message;
  } cases[] = {
      {"no program", options_for({}), "no program to start"},
      {"not on PATH", options_for({"kx-no-such-program-anywhere"}), "could not start kx-no-such-program-anywhere: "},
      {"no such file", options_for({"/nonexistent/kx-program"}), "could not start /nonexistent/kx-program: "},
      {"not executable", options_for({"/etc/hostname"}), "could not start /etc/hostname: "},
      {"no such directory", missing_directory, "could not start true: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_process(c.options);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& error) {
      // rfind(message, 0) == 0 is a prefix test. The system error text after ": " is not compared.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
}

TEST(ProcessLookupTest, CommandLinePatternReachesPgrepUnchanged) {
  kx::testsupport::TempDir dir;
  // The test's pid makes each pattern unique to this run.
  const std::string marker = std::to_string(::getpid());
  // The blank must stay inside the one pattern for this to match.
  Child sleeper({"sleep", "3001." + marker});
  // A pattern that starts with "-" must not be read as an option of pgrep.
  Child shell({"sh", "-c", "kill -STOP $$", "kx", "-kxmark" + marker});
  const struct {
    const char* name;
    std::string pattern;
    pid_t expected;
  } cases[] = {
      {"pattern with a blank", "sleep 3001\\." + marker, sleeper.pid()},
      {"pattern starting with a dash", "-kxmark" + marker, shell.pid()},
      {"shell syntax", "x; touch " + dir.file("pwned"), 0},
      {"command substitution", "$(touch " + dir.file("pwned") + ")", 0},
      {"no such process", "kx-not-running-" + marker, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_pid_by_cmd_line(c.pattern), c.expected);
  }
  // Neither shell-syntax pattern may have been run by a shell, so the file must not exist.
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

TEST(ProcessLookupTest, NameGivesTheNewestProcess) {
  kx::testsupport::TempDir dir;
  // A copy of sleep with a name unique to this run, so a lookup by name finds only the two
  // children started here. owner_all makes the copy executable.
  const std::string name = "kxsl" + std::to_string(::getpid());
  std::filesystem::copy_file("/bin/sleep", dir.file(name));
  std::filesystem::permissions(dir.file(name), std::filesystem::perms::owner_all);

  Child older({dir.file(name), "301"});
  // pgrep orders by start time in clock ticks: let a tick pass before the second start.
  ASSERT_TRUE(kx::testsupport::wait_for(
      [&] { return uptime_ticks() > start_ticks(older.pid()) + 1; }));
  Child newer({dir.file(name), "302"});
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return get_pid_by_name(name) == newer.pid(); }));
  // Once the newer process is stopped, the older one is the newest with that name again.
  newer.stop();
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return get_pid_by_name(name) == older.pid(); }));
  EXPECT_EQ(get_pid_by_name("kx-not-running-" + std::to_string(::getpid())), 0);
}

// join puts the separator only between parts, so two empty parts joined with "/" give "/".
// get_last_part returns the text after the last character from separators: a trailing separator
// gives "" and no separators give the whole text.
TEST(StringUtilitiesTest, JoinAndLastPart) {
  const struct {
    std::vector<std::string> parts;
    std::string separator;
    std::string expected;
  } joins[] = {
      {{}, ", ", ""},
      {{"a"}, ", ", "a"},
      {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", ""}, "/", "/"},
      {{"x", "y"}, "", "xy"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(kx::utils::join(c.parts, c.separator), c.expected);
  }
  const struct {
    std::string text;
    std::string separators;
    std::string expected;
  } lasts[] = {
      {"/dev/ttyUSB0", "/", "ttyUSB0"},
      {"ttyUSB0", "/", "ttyUSB0"},
      {"a/b/", "/", ""},
      {"a.b/c-d", "./", "c-d"},
      {"a.b/c-d", "-.", "d"},
      {"", "/", ""},
      {"abc", "", "abc"},
  };
  for (const auto& c : lasts) {
    SCOPED_TRACE(c.text + " " + c.separators);
    EXPECT_EQ(kx::utils::get_last_part(c.text, c.separators), c.expected);
  }
}

}  // namespace
