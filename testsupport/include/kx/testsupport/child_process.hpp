#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::testsupport {

/// A program started by a test: argv[0] looked up along PATH, standard output and error into a
/// file, extra environment variables on top of the test's own. The child is killed with the test
/// process (parent-death signal) and, at the latest, by the destructor (SIGKILL, reaped).
class ChildProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  /// Starts the program; throws std::runtime_error when fork fails. A program that cannot be
  /// executed exits with status 127.
  ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
               const std::string& output_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child_pid; }
  /// Sends the signal while the child has not been reaped.
  void signal(int number) const;
  /// The exit status (128 + signal number for a killed child) once the child has ended within the
  /// deadline; empty otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  /// Everything the child wrote so far.
  std::string output() const;

 private:
  pid_t child_pid = -1;
  std::optional<int> status;
  std::string output_file;
};

}  // namespace kx::testsupport
