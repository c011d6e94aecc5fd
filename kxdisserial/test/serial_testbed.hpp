#pragma once

// The udev testbed of the serial discovery tests: built and changed by a Python script through
// the testbed library; the script and the program under test run under umockdev-wrapper, the
// program with UMOCKDEV_DIR pointing at the script's testbed.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway::test {

class SerialTestbed {
 public:
  /// Builds the testbed and runs the commands (see the script) before returning.
  explicit SerialTestbed(const std::vector<std::string>& commands = {}) {
    const std::string fifo = dir.file("commands");
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      throw std::runtime_error("mkfifo failed");
    }
    script = std::make_unique<kx::testsupport::ChildProcess>(
        std::vector<std::string>{KX_UMOCKDEV_WRAPPER, "/usr/bin/python3", KX_SERIAL_TESTBED_SCRIPT},
        kx::testsupport::ChildProcess::Environment{}, "", fifo);
    // Read-write: the open does not wait for the script to open its end.
    input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (input < 0 || !kx::testsupport::wait_for([&] { return output_line("root ").size() > 0; })) {
      throw std::runtime_error("testbed script did not start: " + script->output());
    }
    root_dir = output_line("root ");
    for (const auto& line : commands) {
      run(line);
    }
  }
  ~SerialTestbed() {
    if (input >= 0) {
      ::close(input);
    }
    // End of input: the script removes the testbed. A test's Subreaper may reap the script
    // before waitpid sees it; then the process is gone.
    kx::testsupport::wait_for(
        [&] { return script->wait(std::chrono::milliseconds(0)) || (::kill(script->pid(), 0) != 0 && errno == ESRCH); },
        std::chrono::seconds(10));
  }
  SerialTestbed(const SerialTestbed&) = delete;
  SerialTestbed& operator=(const SerialTestbed&) = delete;

  const std::string& root() const { return root_dir; }

  /// Runs one command and waits until the script carried it out.
  void run(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("testbed script gone");
    }
    const std::string done = "done " + std::to_string(++count) + "\n";
    if (!kx::testsupport::wait_for(
            [&] { return script->output().find(done) != std::string::npos; })) {
      throw std::runtime_error("testbed command failed: " + line + "\n" + script->output());
    }
  }

  /// The program under the testbed's preload library.
  std::vector<std::string> wrapped(const std::string& program) const {
    return {KX_UMOCKDEV_WRAPPER, program};
  }

 private:
  // The rest of the first output line that starts with the prefix.
  std::string output_line(const std::string& prefix) const {
    const std::string text = script->output();
    const auto start = text.find(prefix);
    const auto end = start == std::string::npos ? start : text.find('\n', start);
    return end == std::string::npos ? "" : text.substr(start + prefix.size(), end - start - prefix.size());
  }

  kx::testsupport::TempDir dir;
  std::unique_ptr<kx::testsupport::ChildProcess> script;
  int input = -1;
  int count = 0;
  std::string root_dir;
};

}  // namespace kx::gateway::test
