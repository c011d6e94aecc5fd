#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/process_guard.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::testsupport {

/// The local bring-up (scripts/run-local) against this build as it is (KX_NO_BUILD=1: nothing is
/// installed or built), in a sandbox of its own. The constructor waits until everything is up:
/// the broker port, the sandbox and the "ready <program>" lines are read from the script's output.
/// The destructor stops it with SIGINT and waits for "stopped". Whatever it started is killed by a
/// ProcessGuard on the sandbox also when the test process dies.
class BringUp {
 public:
  /// Throws std::runtime_error (with the script's output) when the bring-up fails or is not up
  /// within the deadline.
  explicit BringUp(const ChildProcess::Environment& environment = {},
                   std::chrono::milliseconds deadline = std::chrono::seconds(180));
  ~BringUp();
  BringUp(const BringUp&) = delete;
  BringUp& operator=(const BringUp&) = delete;

  std::uint16_t port() const { return broker_port; }
  /// The sandbox: KX_ROOT of every program the bring-up started.
  const std::string& sandbox() const { return sandbox_path; }
  /// The programs that reported readiness ("ready <program>").
  const std::set<std::string>& ready() const { return ready_programs; }
  /// The absolute build and source directories the bring-up runs from.
  static std::string build_dir();
  static std::string source_dir();

  pid_t pid() const { return script->pid(); }
  /// Everything the script wrote so far (standard output and standard error).
  std::string output() const { return script->output(); }
  /// Sends SIGINT and waits for the script's end; its exit code (-1 when it had to be killed).
  /// Later calls return the first result.
  int stop(std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  TempDir dir;
  std::string sandbox_path;
  ProcessGuard guard;
  std::unique_ptr<ChildProcess> script;
  std::uint16_t broker_port = 0;
  std::set<std::string> ready_programs;
  std::optional<int> exit_code;
};

}  // namespace kx::testsupport
