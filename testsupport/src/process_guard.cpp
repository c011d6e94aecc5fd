#include "kx/testsupport/process_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kx::testsupport {

namespace {

// Reads standard input until end of file, then kills every process carrying the marker in its
// environment, scanning again until a scan finds none (a dying program may have started another).
// Zombies show an empty environment and are not matched.
const char* const SWEEP = R"(
import os, signal, sys, time
marker = b"KX_ROOT=" + os.fsencode(sys.argv[1])
sys.stdin.buffer.read()
me = os.getpid()
for _ in range(200):
    found = False
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        try:
            with open("/proc/" + name + "/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            os.kill(int(name), signal.SIGKILL)
            found = True
        except OSError:
            pass
    if not found:
        break
    time.sleep(0.05)
)";

}  // namespace

ProcessGuard::ProcessGuard(std::string root) : sandbox(std::move(root)) {
  int to_guard[2];
  int from_guard[2];
  if (::pipe2(to_guard, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(from_guard, O_CLOEXEC) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(to_guard[0]);
    ::close(to_guard[1]);
    throw std::runtime_error("pipe: " + reason);
  }
  // Everything the child needs, prepared before fork.
  const std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                             const_cast<char*>(SWEEP), const_cast<char*>(sandbox.c_str()), nullptr};
  char* envp[] = {const_cast<char*>(path.c_str()), nullptr};
  guard = ::fork();
  if (guard < 0) {
    const std::string reason = std::strerror(errno);
    for (const int fd : {to_guard[0], to_guard[1], from_guard[0], from_guard[1]}) {
      ::close(fd);
    }
    throw std::runtime_error("fork: " + reason);
  }
  if (guard == 0) {
    // No parent-death signal: the guard must outlive the test. Its own session keeps terminal
    // signals meant for the test away from it.
    ::setsid();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    if (::dup2(to_guard[0], STDIN_FILENO) < 0 || ::dup2(from_guard[1], STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
    ::close_range(3, ~0U, 0);
    ::execve("/usr/bin/python3", argv.data(), envp);
    ::_exit(127);
  }
  ::close(to_guard[0]);
  ::close(from_guard[1]);
  trigger = to_guard[1];
  done = from_guard[0];
}

ProcessGuard::~ProcessGuard() {
  ::close(trigger);
  // End of file on the guard's standard output: the sweep is over (or the guard died).
  char byte;
  pollfd entry{done, POLLIN, 0};
  while (::poll(&entry, 1, 30000) > 0 && ::read(done, &byte, 1) > 0) {
  }
  ::close(done);
  // Reaped here unless a subreaper thread of the test took it already.
  while (::waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kx::testsupport
