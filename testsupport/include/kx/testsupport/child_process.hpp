#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::testsupport {

/// A program the test starts from an argument vector (argv[0] looked up along PATH), with the
/// test's environment plus the given variables (an empty value removes the variable). Standard
/// output and standard error go into one file: the given one (appended to) or one of its own;
/// standard input comes from input_path (/dev/null when empty).
/// The child gets SIGKILL when the test process dies, so it never outlives the test; the
/// destructor kills and reaps it as well. A program that cannot be executed, or whose input
/// cannot be opened, exits with 127.
class ChildProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  ChildProcess(const std::vector<std::string>& argv, const Environment& environment = {},
               const std::string& output_path = "", const std::string& input_path = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child; }
  /// Everything the program wrote so far.
  std::string output() const;
  /// Sends the signal while the child has not been reaped.
  void signal(int number) const;
  /// Waits for the program to end; its exit code (128 + signal when killed), empty when it still
  /// runs at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  /// Sends the signal, then waits as wait() does; SIGKILL follows when the deadline passes.
  int stop(int signal_number, std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  TempDir dir;
  std::string output_file;
  pid_t child = -1;
  std::optional<int> exit_code;
};

/// Called in a forked child before exec, with the pid the parent had before the fork: the child
/// gets SIGKILL when the parent dies, also when the parent is killed and runs no destructor. Ends
/// the child at once when the parent is already gone. Async-signal-safe.
/// The signal follows the thread that forked, so fixtures start their daemons from a thread that
/// lives as long as the fixture (normally the test's main thread).
void end_with_parent(pid_t parent);

}  // namespace kx::testsupport
