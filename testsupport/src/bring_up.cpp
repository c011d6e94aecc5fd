/*
 * Runs the local run script in a child process with its sandbox under this object's directory, and
 * waits until the log shows a complete start. It then reads the broker port, the ready programs
 * and the sandbox from that log. stop() sends SIGINT and records the exit code only once. The
 * destructor calls stop(), so the script ends when the object does.
 */
#include "kx/testsupport/bring_up.hpp"

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

namespace {

// The sandbox path as the script prints it (no symbolic links).
std::string sandbox_in(const std::string& directory) {
  return (std::filesystem::canonical(directory) / "root").string();
}

bool has_line(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  std::string current;
  while (std::getline(lines, current)) {
    if (current == line) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string BringUp::build_dir() { return KX_BINARY_DIR; }
std::string BringUp::source_dir() { return KX_SOURCE_DIR; }

BringUp::BringUp(const ChildProcess::Environment& environment, std::chrono::milliseconds deadline)
    : sandbox_path(sandbox_in(dir.path())), guard(sandbox_path) {
  ChildProcess::Environment variables = {
      {"KX_NO_BUILD", "1"}, {"BUILD_DIR", build_dir()}, {"KX_ROOT", sandbox_path}};
  // The caller's variables come after the defaults. In ChildProcess a given name removes the
  // inherited variable of that name, and an empty value sets nothing in its place.
  variables.insert(variables.end(), environment.begin(), environment.end());
  script = std::make_unique<ChildProcess>(
      std::vector<std::string>{"bash", source_dir() + "/scripts/run-local"}, variables,
      dir.file("run-local.log"));
  // The last line of a complete bring-up.
  const bool up = wait_for(
      [&] {
        // The wait also ends once the script has exited, so a script that fails early does not
        // hold the test for the whole deadline.
        return has_line(script->output(), "running (Ctrl-C stops)") || script->wait(std::chrono::milliseconds(0));
      },
      deadline);
  const std::string text = script->output();
  // The line is checked again because the wait may have ended on the script's exit and not on the
  // line.
  if (!up || !has_line(text, "running (Ctrl-C stops)")) {
    stop();
    throw std::runtime_error("bring-up failed:\n" + script->output());
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("broker port ", 0) == 0) {
      // 12 is the length of "broker port ". stoul throws on a line with no number, and the cast
      // keeps only the low 16 bits.
      broker_port = static_cast<std::uint16_t>(std::stoul(line.substr(12)));
    } else if (line.rfind("ready ", 0) == 0) {
      ready_programs.insert(line.substr(6));
    } else if (line.rfind("sandbox ", 0) == 0 && line.substr(8) != sandbox_path) {
      stop();
      throw std::runtime_error("bring-up in an unexpected sandbox: " + line);
    }
  }
}

BringUp::~BringUp() { stop(); }

// exit_code is filled on the first call, so later calls and the destructor return it without
// signalling again. If the script outlives the deadline, -1 is recorded and the script is sent
// SIGKILL.
int BringUp::stop(std::chrono::milliseconds deadline) {
  if (!exit_code) {
    script->signal(SIGINT);
    const auto code = script->wait(deadline);
    exit_code = code ? *code : -1;
    if (!code) {
      script->stop(SIGKILL);
    }
  }
  return *exit_code;
}

}  // namespace kx::testsupport
