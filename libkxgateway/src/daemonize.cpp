/*
 * Starts a program as a detached daemon and returns its process id. prepare builds everything the
 * children need before any fork, because after fork only async-signal-safe calls may follow.
 * daemonize forks an intermediate child running start_session, which closes inherited descriptors,
 * starts a new session and forks again. The grandchild runs become_program and execs the program.
 * The intermediate child writes the grandchild's pid into a pipe and exits, and the caller reads
 * that pid and reaps the intermediate child.
 */
#include "kx/gateway/daemonize.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kx::gateway {

namespace {

// Everything the two children need, prepared before the first fork: after fork in a
// multi-threaded caller only async-signal-safe calls are allowed (no malloc, no NSS, no stdio).
struct LaunchPlan {
  std::vector<char*> argv;
  std::string setup_failed;   // "failed to setup <program> service"
  std::string fork_failed;    // "unable to create process for <program>"
  std::string exec_failed;    // "<program> failed"
  std::string check_failed;   // set when the file status, user or group lookup failed
  // The errno or lookup error that goes with check_failed. The grandchild reports it and then
  // exits with status 1.
  int check_errno = 0;
  bool switch_identity = false;  // only a root caller can take on the file owner's identity
  std::vector<gid_t> groups;
  uid_t uid = 0;
  gid_t gid = 0;
  // The highest descriptor count the fallback close loop walks: the soft RLIMIT_NOFILE, capped at
  // 1<<20.
  unsigned int descriptor_limit = 0;
};

// Writes "<text>: <description of error>\n" to standard error with write(2) only.
void report(const char* text, int error) {
  const char* description = ::strerrordesc_np(error);
  if (description == nullptr) {
    description = "Unknown error";
  }
  const char* pieces[] = {text, ": ", description, "\n"};
  for (const char* piece : pieces) {
    std::size_t length = std::strlen(piece);
    // Loops on short writes. EINTR retries, while any other error or a zero-byte write abandons
    // the rest of the message.
    while (length > 0) {
      const ssize_t written = ::write(STDERR_FILENO, piece, length);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return;
      }
      piece += written;
      length -= static_cast<std::size_t>(written);
    }
  }
}

[[noreturn]] void fail(const char* text) {
  report(text, errno);
  ::_exit(1);
}

// Closes from..to inclusive. close_range is tried first; when it fails, descriptors are closed one
// by one and the loop stops at limit, so an open-ended span such as to = ~0U stays bounded.
void close_span(unsigned int from, unsigned int to, unsigned int limit) {
  if (from > to) {
    return;
  }
  if (::close_range(from, to, 0) == 0) {
    return;
  }
  for (unsigned int fd = from; fd <= to && fd < limit; ++fd) {
    ::close(static_cast<int>(fd));
  }
}

// Closes every descriptor from 3 upwards except the two pipe ends.
void close_inherited_descriptors(const int (&keep)[2], unsigned int limit) {
  // Example: keep {7, 4} sorts to {4, 7}, so spans 3..3 and 5..6 are closed, then 8 upwards. A
  // kept end below 3 is skipped.
  unsigned int kept[2] = {static_cast<unsigned int>(keep[0]), static_cast<unsigned int>(keep[1])};
  if (kept[0] > kept[1]) {
    std::swap(kept[0], kept[1]);
  }
  unsigned int start = 3;
  for (unsigned int fd : kept) {
    if (fd >= start) {
      if (fd > start) {
        close_span(start, fd - 1, limit);
      }
      start = fd + 1;
    }
  }
  close_span(start, ~0U, limit);
}

bool redirect_to_null(int target, int flags) {
  const int fd = ::open("/dev/null", flags);
  if (fd < 0) {
    return false;
  }
  // If target was closed, open reuses the lowest free number and may return target itself, so no
  // dup2 is needed.
  if (fd == target) {
    return true;
  }
  const bool done = ::dup2(fd, target) == target;
  ::close(fd);
  return done;
}

LaunchPlan prepare(const std::string& program, const std::vector<std::string>& args) {
  LaunchPlan plan;
  plan.argv.reserve(args.size() + 2);
  plan.argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : args) {
    plan.argv.push_back(const_cast<char*>(argument.c_str()));
  }
  plan.argv.push_back(nullptr);
  plan.setup_failed = "failed to setup " + program + " service";
  plan.fork_failed = "unable to create process for " + program;
  plan.exec_failed = program + " failed";

  rlimit files{};
  // Example: a soft limit of 1024 caps the fallback loop below descriptor 1024, while an infinite
  // limit keeps 1<<20.
  plan.descriptor_limit = 1U << 20;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < plan.descriptor_limit) {
    plan.descriptor_limit = static_cast<unsigned int>(files.rlim_cur);
  }

  struct stat status {};
  // Lookup failures are not reported here. They are stored in the plan and reported later by the
  // grandchild.
  if (::stat(program.c_str(), &status) != 0) {
    plan.check_errno = errno;
    plan.check_failed = "Could not Get Stat of file" + program;
    return plan;
  }
  plan.uid = status.st_uid;
  plan.gid = status.st_gid;
  // Any other caller runs the program as itself.
  plan.switch_identity = ::geteuid() == 0;
  if (!plan.switch_identity) {
    return plan;
  }

  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int error;
  // ERANGE means the buffer is too small. The buffer doubles from 16384 bytes until the call
  // succeeds or the size reaches 1<<24.
  while ((error = ::getpwuid_r(status.st_uid, &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1U << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    plan.check_errno = error;
    plan.check_failed = "Could not Get Passwd entry for user " + std::to_string(status.st_uid);
    return plan;
  }

  // With room for zero groups this call fails, but it stores the needed count, which then sizes
  // the second call.
  int count = 0;
  ::getgrouplist(entry.pw_name, status.st_gid, nullptr, &count);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  int filled = count;
  errno = 0;
  if (::getgrouplist(entry.pw_name, status.st_gid, groups.data(), &filled) == -1) {
    plan.check_errno = errno;
    plan.check_failed = std::string("failed to get Groups of User ") + entry.pw_name;
    return plan;
  }
  groups.resize(static_cast<std::size_t>(count));
  plan.groups = std::move(groups);
  return plan;
}

// The started program: runs in the grandchild, never returns.
[[noreturn]] void become_program(const LaunchPlan& plan, const int (&ends)[2]) {
  ::close(ends[0]);
  ::close(ends[1]);
  if (::chdir("/") != 0) {
    fail(plan.setup_failed.c_str());
  }
  if (!redirect_to_null(STDIN_FILENO, O_RDONLY)) {
    fail("failed to redirect input streams");
  }
  if (!redirect_to_null(STDOUT_FILENO, O_WRONLY)) {
    fail("failed to redirect output stream");
  }
  if (!redirect_to_null(STDERR_FILENO, O_WRONLY)) {
    fail("failed to redirect error stream");
  }
  if (!plan.check_failed.empty()) {
    report(plan.check_failed.c_str(), plan.check_errno);
    ::_exit(1);
  }
  if (plan.switch_identity) {
    if (!plan.groups.empty() && ::setgroups(plan.groups.size(), plan.groups.data()) != 0) {
      fail("failed to set groups");
    }
    // Group first: once the user id is dropped the group can no longer be changed.
    if (::setgid(plan.gid) != 0 || ::setuid(plan.uid) != 0) {
      fail("failed to set groups");
    }
  }
  ::umask(022);
  ::execv(plan.argv.front(), plan.argv.data());
  fail(plan.exec_failed.c_str());
}

// The intermediate child: new session, second fork, pid to the caller. Never returns.
[[noreturn]] void start_session(const LaunchPlan& plan, const int (&ends)[2]) {
  close_inherited_descriptors(ends, plan.descriptor_limit);
  if (::setsid() < 0) {
    fail(plan.setup_failed.c_str());
  }
  // _Fork runs no atfork handlers. The grandchild is not a session leader, so it cannot gain a
  // controlling terminal.
  const pid_t pid = ::_Fork();
  if (pid < 0) {
    fail(plan.fork_failed.c_str());
  }
  if (pid == 0) {
    become_program(plan, ends);
  }
  ::close(ends[0]);
  const std::int32_t value = pid;
  ssize_t written;
  do {
    written = ::write(ends[1], &value, sizeof value);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(sizeof value)) {
    fail("Could not write into pipe.");
  }
  ::close(ends[1]);
  ::_exit(0);
}

}  // namespace

std::int32_t daemonize(const std::string& program, const std::vector<std::string>& args) {
  const LaunchPlan plan = prepare(program, args);

  int ends[2];
  // O_CLOEXEC closes both ends on exec, so the started program never inherits the pipe.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::perror("unable to open pipe");
    std::exit(1);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror(plan.fork_failed.c_str());
    std::exit(1);
  }
  if (child == 0) {
    start_session(plan, ends);
  }

  ::close(ends[1]);
  std::int32_t result = 0;
  auto* bytes = reinterpret_cast<char*>(&result);
  std::size_t received = 0;
  // EOF before four bytes, or any error other than EINTR, ends the loop, and daemonize then
  // returns 0.
  while (received < sizeof result) {
    const ssize_t count = ::read(ends[0], bytes + received, sizeof result - received);
    if (count > 0) {
      received += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  if (received < sizeof result) {
    std::perror("Could not read from pipe.");
    result = 0;
  }
  ::close(ends[0]);
  // Reaps the intermediate child, which exits right after writing the pid. EINTR retries the wait.
  while (::waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
  return result;
}

}  // namespace kx::gateway
