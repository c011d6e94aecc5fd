#include "kx/gateway/daemonize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using kx::gateway::daemonize;
using kx::testsupport::read_file;
using kx::testsupport::wait_for;

constexpr const char* OWNER = "kxowner";
constexpr const char* OWNER_GROUP = "kxown";
constexpr const char* EXTRA_GROUP = "kxextra";

std::string proc(pid_t pid, const std::string& entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The fields of /proc/<pid>/status, keyed by name, values with tabs turned into blanks.
std::map<std::string, std::string> status_of(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(read_file(proc(pid, "status")));
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    for (auto& c : value) {
      if (c == '\t') {
        c = ' ';
      }
    }
    const auto first = value.find_first_not_of(' ');
    const auto last = value.find_last_not_of(' ');
    fields[line.substr(0, colon)] =
        first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return fields;
}

// Fields after the command name of /proc/<pid>/stat: [0] state, [1] ppid, [2] pgrp, [3] session.
std::vector<std::string> stat_of(pid_t pid) {
  const std::string text = read_file(proc(pid, "stat"));
  std::vector<std::string> fields;
  const auto end = text.rfind(')');
  if (end == std::string::npos) {
    return fields;
  }
  std::istringstream rest(text.substr(end + 2));
  std::string field;
  while (rest >> field) {
    fields.push_back(field);
  }
  return fields;
}

// Ended: gone, or a zombie nobody reaps (the process that adopted it may not reap).
bool has_ended(pid_t pid) {
  const auto fields = stat_of(pid);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

std::string repeat(const std::string& id) { return id + " " + id + " " + id + " " + id; }

// Creates the owner user with its primary and extra group; parallel tests may race on the
// account files' locks, so retry until the accounts are there.
bool ensure_owner_account() {
  return wait_for(
      [] {
        kx::utils::get_process_output(std::vector<std::string>{"groupadd", "-f", OWNER_GROUP});
        kx::utils::get_process_output(std::vector<std::string>{"groupadd", "-f", EXTRA_GROUP});
        if (::getpwnam(OWNER) == nullptr) {
          kx::utils::get_process_output(std::vector<std::string>{
              "useradd", "-M", "-g", OWNER_GROUP, "-G", EXTRA_GROUP, OWNER});
        }
        return ::getpwnam(OWNER) != nullptr && ::getgrnam(OWNER_GROUP) != nullptr &&
               ::getgrnam(EXTRA_GROUP) != nullptr;
      },
      std::chrono::seconds(30));
}

struct Owner {
  uid_t uid;
  gid_t gid;
  gid_t extra_gid;
};

Owner owner_account() {
  const passwd* owner = ::getpwnam(OWNER);
  const group* own = ::getgrnam(OWNER_GROUP);
  const group* extra = ::getgrnam(EXTRA_GROUP);
  EXPECT_TRUE(owner != nullptr && own != nullptr && extra != nullptr);
  if (owner == nullptr || own == nullptr || extra == nullptr) {
    return {0, 0, 0};
  }
  return {owner->pw_uid, own->gr_gid, extra->gr_gid};
}

// A copy of sleep owned by the owner account, in a directory everybody may enter.
std::string owned_sleeper(const kx::testsupport::TempDir& dir, const Owner& owner) {
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string program = dir.file("kxsleeper");
  fs::copy_file("/bin/sleep", program);
  EXPECT_EQ(::chown(program.c_str(), owner.uid, owner.gid), 0);
  fs::permissions(program, fs::perms(0755));
  return program;
}

// Checks that pid runs program with argument "30" detached from this process: no child of it, in
// a session of its own it does not lead, in "/", umask 022, only the standard streams open on
// /dev/null, with the given identity.
void expect_detached(pid_t pid, const std::string& program, uid_t uid, gid_t gid,
                     const std::set<std::string>& expected_groups) {
  // Not a child, and the intermediate process was reaped.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const std::string command_line = program + std::string(1, '\0') + "30" + std::string(1, '\0');
  ASSERT_TRUE(wait_for([&] { return read_file(proc(pid, "cmdline")) == command_line; }))
      << read_file(proc(pid, "cmdline"));

  // Right after exec the loader briefly holds the libraries open: wait for it to finish.
  const auto descriptors = [&] {
    std::map<std::string, std::string> targets;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc(pid, "fd"), error)) {
      targets[entry.path().filename().string()] = fs::read_symlink(entry.path(), error).string();
    }
    return targets;
  };
  const std::map<std::string, std::string> null_streams = {
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  EXPECT_TRUE(wait_for([&] { return descriptors() == null_streams; }, std::chrono::seconds(5)))
      << ::testing::PrintToString(descriptors());
  EXPECT_EQ(fs::read_symlink(proc(pid, "cwd")), "/");

  auto status = status_of(pid);
  EXPECT_EQ(status["Umask"], "0022");
  EXPECT_EQ(status["Uid"], repeat(std::to_string(uid)));
  EXPECT_EQ(status["Gid"], repeat(std::to_string(gid)));
  std::set<std::string> groups;
  std::istringstream group_list(status["Groups"]);
  for (std::string group; group_list >> group;) {
    groups.insert(group);
  }
  EXPECT_EQ(groups, expected_groups);

  const auto stat = stat_of(pid);
  ASSERT_GE(stat.size(), 4U);
  EXPECT_NE(stat[1], std::to_string(::getpid()));       // parent
  EXPECT_NE(stat[3], std::to_string(pid));              // session leader was the first child
  EXPECT_NE(stat[3], stat_of(::getpid()).at(3));        // a session of its own
}

struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
};

TEST(DaemonizeTest, StartsDetachedProgramAsItsOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: creates users and sets the started program's groups";
  }
  ASSERT_TRUE(ensure_owner_account());
  const Owner owner = owner_account();
  std::set<std::string> expected_groups;
  {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    ASSERT_NE(::getgrouplist(OWNER, owner.gid, groups.data(), &count), -1);
    for (int i = 0; i < count; ++i) {
      expected_groups.insert(std::to_string(groups[static_cast<std::size_t>(i)]));
    }
  }
  ASSERT_EQ(expected_groups.count(std::to_string(owner.extra_gid)), 1U);

  kx::testsupport::TempDir dir;
  const std::string program = owned_sleeper(dir, owner);

  // A descriptor the caller holds open and could hand down.
  const int leaked = ::open(dir.file("leak.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);

  // The started program gets 022 whatever the caller's mask is.
  const mode_t caller_mask = ::umask(077);
  const pid_t pid = daemonize(program, {"30"});
  ::umask(caller_mask);
  ::close(leaked);
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, ::getpid());
  KillOnExit cleanup{pid};
  expect_detached(pid, program, owner.uid, owner.gid, expected_groups);
}

TEST(DaemonizeTest, OrdinaryUserStartsTheProgramAsItself) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: creates the ordinary user the caller becomes";
  }
  ASSERT_TRUE(ensure_owner_account());
  const Owner owner = owner_account();
  kx::testsupport::TempDir dir;
  const std::string program = owned_sleeper(dir, owner);

  // A child becomes the ordinary user, without the extra group of its account, and calls
  // daemonize; it hands the pid back through a pipe.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    ::close(ends[0]);
    const gid_t groups[] = {owner.gid};
    if (::setgroups(1, groups) != 0 || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0) {
      ::_exit(2);
    }
    ::umask(077);
    const std::int32_t started = daemonize(program, {"30"});
    const bool sent = ::write(ends[1], &started, sizeof started) == sizeof started;
    ::_exit(sent ? 0 : 3);
  }
  ::close(ends[1]);
  std::int32_t pid = 0;
  const bool received = ::read(ends[0], &pid, sizeof pid) == sizeof pid;
  ::close(ends[0]);
  int caller_status = 0;
  ASSERT_EQ(::waitpid(caller, &caller_status, 0), caller);
  ASSERT_TRUE(WIFEXITED(caller_status));
  ASSERT_EQ(WEXITSTATUS(caller_status), 0);
  ASSERT_TRUE(received);
  ASSERT_GT(pid, 0);
  KillOnExit cleanup{pid};
  // Before the fix the program ended at once with "failed to set groups".
  expect_detached(pid, program, owner.uid, owner.gid, {std::to_string(owner.gid)});
}

TEST(DaemonizeTest, MissingProgramStillGivesAPidThatEndsAtOnce) {
  const pid_t pid = daemonize("/nonexistent/kx-program", {});
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, ::getpid());
  EXPECT_TRUE(wait_for([&] { return has_ended(pid); }));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
