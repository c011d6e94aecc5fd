#pragma once

#include <sys/types.h>

#include <string>

namespace kx::testsupport {

/// Ends what a test leaves behind under a sandbox root, also when the test process is SIGKILLed:
/// programs that detach themselves (double fork, new session) escape the parent-death signal and
/// the subreaper, but they inherit KX_ROOT. A guard process, started here in a session of its own,
/// waits on a pipe from the test; once the test closes it (destructor) or dies, the guard sends
/// SIGKILL to every process whose environment holds exactly KX_ROOT=<root>, until none is left,
/// and ends. The guard's own environment does not hold it. As root every process is looked at;
/// an ordinary user's guard sees only that user's processes, which are the ones the tests start.
class ProcessGuard {
 public:
  /// Throws std::runtime_error when the guard cannot be started.
  explicit ProcessGuard(std::string root);
  /// Lets the guard sweep and waits until it has finished.
  ~ProcessGuard();
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;

  const std::string& root() const { return sandbox; }
  pid_t pid() const { return guard; }

 private:
  std::string sandbox;
  pid_t guard = -1;
  int trigger = -1;  // write end: closing it (or dying) starts the sweep
  int done = -1;     // read end: end of file once the guard has finished
};

}  // namespace kx::testsupport
