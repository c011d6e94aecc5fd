// The backup file survives the writer being killed at any moment: it always opens as the store's
// database, and the numbers handed out before the kill are never handed out again.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "event_store_support.hpp"
#include "kx/information_model/event/event_dao.hpp"
#include "kx/testsupport/temp_dir.hpp"

extern char** environ;

namespace kx::information_model::event {
namespace {

using kx::testsupport::TempDir;
using test::SqliteFile;

const char* const CHILD_FILE = "KX_EVENT_STORE_CHILD_FILE";
const char* const CHILD_ROUND = "KX_EVENT_STORE_CHILD_ROUND";
constexpr int PROGRESS_FD = 3;

// Runs only as the child of WriterKilledAtRandomMoments: adds events to a store with buffer size 1
// (every insert writes the file) and reports each accepted event with one byte on fd 3.
TEST(EventStoreCrashTest, ChildWritesUntilKilled) {
  const char* file = std::getenv(CHILD_FILE);
  if (file == nullptr) {
    GTEST_SKIP() << "runs only as the child of the crash test";
  }
  const std::string round = std::getenv(CHILD_ROUND);
  EventDAO store(std::string(file), 1u, std::nullopt, std::nullopt);
  for (long i = 0;; ++i) {
    if (store.add_event(test::make_event("round " + round + " event " + std::to_string(i)))) {
      const char byte = 'e';
      if (::write(PROGRESS_FD, &byte, 1) != 1) {
        std::_Exit(3);
      }
    } else {
      store.count_events("SELECT COUNT(*) FROM Event");  // let the queue drain
    }
  }
}

// Starts this test binary as the writing child; the read end of its progress pipe is returned.
pid_t start_child(const std::string& file, int round, int& progress) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t parent = ::getpid();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.push_back(std::string(CHILD_FILE) + "=" + file);
  env.push_back(std::string(CHILD_ROUND) + "=" + std::to_string(round));
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=EventStoreCrashTest.ChildWritesUntilKilled";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(126);
    }
    ::dup2(fds[1], PROGRESS_FD);  // dup2 clears close-on-exec
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  progress = fds[0];
  return pid;
}

// Reads progress bytes until count events were accepted; false when the child ended before.
bool wait_for_events(int progress, int count) {
  char buffer[256];
  int seen = 0;
  while (seen < count) {
    const ssize_t n = ::read(progress, buffer, std::min<std::size_t>(sizeof(buffer), count - seen));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    seen += static_cast<int>(n);
  }
  return true;
}

std::string run_sqlite3_cli(const std::string& file, const std::string& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return "";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execlp("sqlite3", "sqlite3", file.c_str(), command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return output;
}

TEST(EventStoreCrashTest, WriterKilledAtRandomMoments) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(1, 400);
  std::map<std::int64_t, std::string> seen;  // every id found in a file, with its message
  std::int64_t previous_event_id = 0;

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int progress = -1;
    const pid_t child = start_child(file, round, progress);
    ASSERT_GT(child, 0);
    const bool written = wait_for_events(progress, moment(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress);
    ASSERT_TRUE(written) << "the writer ended by itself";
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(run_sqlite3_cli(file, ".tables"), "DeliveredEventID  Event             EventID         \n");
    EXPECT_FALSE(std::filesystem::exists(file + ".corrupt"));
    SqliteFile db(file, SQLITE_OPEN_READONLY);
    ASSERT_EQ(db.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    const std::int64_t event_id = db.value("SELECT event_id FROM EventID");
    EXPECT_GE(event_id, previous_event_id);
    for (const auto& row : db.rows("SELECT id, message FROM Event")) {
      const std::int64_t id = std::stoll(row.at(0));
      EXPECT_LE(id, event_id) << "the stored counter covers every stored id";
      const auto [it, inserted] = seen.emplace(id, row.at(1));
      EXPECT_EQ(it->second, row.at(1)) << "id " << id << " was handed out twice";
      if (!inserted) {
        continue;
      }
      EXPECT_GT(id, previous_event_id) << "a new id lies above the counter of the previous run";
    }
    previous_event_id = event_id;
  }
  EXPECT_FALSE(seen.empty());
}

} // namespace
} // namespace kx::information_model::event
