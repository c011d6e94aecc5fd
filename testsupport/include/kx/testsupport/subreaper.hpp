#pragma once

// Makes the test process the subreaper of everything it starts, detached programs included,
// and reaps them on a thread of its own at once (PID 1 of a container may reap orphans seconds
// late, and a zombie still counts as an existing process). The destructor kills and reaps every
// process still a child of the test, and the process is a subreaper again only if it was before.
//
// While one exists, waitpid on a particular child of the test may find it reaped already: ask
// exit_status instead.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kx::testsupport {

class Subreaper {
 public:
  Subreaper();
  ~Subreaper();
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // The raw wait status of a reaped process, if it was reaped.
  std::optional<int> exit_status(pid_t pid) const;
  bool reaped(pid_t pid) const { return exit_status(pid).has_value(); }
  bool wait_reaped(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  // The ids of the current children of this process.
  static std::vector<pid_t> children();

  // Sends SIGKILL to every current child.
  static void kill_children();

 private:
  void reap_loop();

  bool was_subreaper = false;
  std::atomic<bool> running{true};
  mutable std::mutex mutex;
  std::map<pid_t, int> statuses;
  std::thread reaper;
};

}  // namespace kx::testsupport
