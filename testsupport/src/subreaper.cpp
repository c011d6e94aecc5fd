/*
 * Makes the test process a child subreaper so that orphaned descendants are reparented to it. A
 * thread reaps any child every 10 ms and stores raw wait statuses by pid for exit_status and
 * wait_reaped. children() scans /proc for processes whose parent is this process. The destructor
 * kills those, waits up to 5 s, stops the reaper and restores the earlier setting.
 */
#include "kx/testsupport/subreaper.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

Subreaper::Subreaper() {
  int before = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &before) == 0) {
    was_subreaper = before != 0;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  reaper = std::thread([this] { reap_loop(); });
}

Subreaper::~Subreaper() {
  kill_children();
  // A zombie still names this process as its parent, so the list empties only once the reaper has
  // collected every child.
  wait_for([] { return children().empty(); }, std::chrono::seconds(5));
  running = false;
  reaper.join();
  // The next test in the process finds orphans going where they went before this one.
  ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper ? 1 : 0);
}

std::optional<int> Subreaper::exit_status(pid_t pid) const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = statuses.find(pid);
  if (found == statuses.end()) {
    return std::nullopt;
  }
  // This is the raw waitpid status, so it needs WIFEXITED and the other macros to read.
  return found->second;
}

bool Subreaper::wait_reaped(pid_t pid, std::chrono::milliseconds deadline) const {
  return wait_for([&] { return reaped(pid); }, deadline);
}

std::vector<pid_t> Subreaper::children() {
  std::vector<pid_t> result;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) {
      continue;
    }
    // pid (comm) state ppid ...: comm may hold blanks and parentheses, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // If parsing fails, parent stays 0 and never matches.
    if (parent == self) {
      result.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return result;
}

void Subreaper::kill_children() {
  for (const pid_t child : children()) {
    ::kill(child, SIGKILL);
  }
}

void Subreaper::reap_loop() {
  while (running) {
    int status = 0;
    // WNOHANG lets the loop notice running turning false. With no children, waitpid returns -1 and
    // the thread sleeps.
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      std::lock_guard<std::mutex> lock(mutex);
      // A pid that is reused later overwrites the earlier status.
      statuses[pid] = status;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kx::testsupport
