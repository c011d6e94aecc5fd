#include "kx/gateway/utils/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

extern char** environ;

namespace {

using kx::utils::get_pid_by_cmd_line;
using kx::utils::get_pid_by_name;
using kx::utils::get_process_output;

// A child process of the test, killed and reaped on destruction.
class Child {
 public:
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
    if (child_pid > 0) {
      ::kill(child_pid, SIGKILL);
      reap();
    }
  }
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
  EXPECT_TRUE(kx::utils::send_signal(sleeper.pid(), SIGCONT));
  EXPECT_TRUE(kx::utils::kill_process(sleeper.pid()));
  const int status = sleeper.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ProcessSignalTest, ReportsAnEndedProcessAsMissing) {
  Child done({"true"});
  const pid_t pid = done.pid();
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

TEST(ProcessOutputTest, ArgumentVectorThatCannotStartThrows) {
  EXPECT_THROW(get_process_output(std::vector<std::string>{}), std::runtime_error);
  EXPECT_THROW(get_process_output(std::vector<std::string>{"/nonexistent/kx-program"}),
               std::runtime_error);
  EXPECT_THROW(get_process_output(std::vector<std::string>{"kx-no-such-program-anywhere"}),
               std::runtime_error);
}

TEST(ProcessLookupTest, CommandLinePatternReachesPgrepUnchanged) {
  kx::testsupport::TempDir dir;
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
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

TEST(ProcessLookupTest, NameGivesTheNewestProcess) {
  kx::testsupport::TempDir dir;
  const std::string name = "kxsl" + std::to_string(::getpid());
  std::filesystem::copy_file("/bin/sleep", dir.file(name));
  std::filesystem::permissions(dir.file(name), std::filesystem::perms::owner_all);

  Child older({dir.file(name), "301"});
  // pgrep orders by start time in clock ticks: let a tick pass before the second start.
  ASSERT_TRUE(kx::testsupport::wait_for(
      [&] { return uptime_ticks() > start_ticks(older.pid()) + 1; }));
  Child newer({dir.file(name), "302"});
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return get_pid_by_name(name) == newer.pid(); }));
  newer.stop();
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return get_pid_by_name(name) == older.pid(); }));
  EXPECT_EQ(get_pid_by_name("kx-not-running-" + std::to_string(::getpid())), 0);
}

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
