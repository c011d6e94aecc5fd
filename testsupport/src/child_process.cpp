/*
 * Starts a program with fork and execvpe, with its stdout and stderr appended to a file and its
 * stdin read from a file or /dev/null. The caller can then signal, poll and stop it. The
 * environment is the parent's, minus every name the caller lists, plus the caller's pairs that
 * have non-empty values. wait() fills exit_code once the child is reaped. From then on signal,
 * stop and the destructor leave the pid alone, so they never reach a pid that has been reaped and
 * reused. Exit codes follow the shell convention.
 */
#include "kx/testsupport/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kx/testsupport/wait.hpp"

extern char** environ;

namespace kx::testsupport {

namespace {

// A normal exit gives its status. Death by a signal gives 128 plus the signal number, so SIGKILL
// (9) gives 137. Any other status gives -1.
int decode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                           const std::string& output_path, const std::string& input_path)
    : output_file(output_path.empty() ? dir.file("output") : output_path) {
  if (argv.empty()) {
    throw std::invalid_argument("no program to start");
  }
  std::vector<std::string> texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : environment) {
      // Matching on name plus "=" keeps a variable such as PATHX when PATH is given.
      replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!replaced) {
      texts.push_back(entry);
    }
  }
  for (const auto& [name, value] : environment) {
    if (!value.empty()) {
      texts.push_back(name + "=" + value);
    }
  }
  // The pointer arrays are built before fork, so the child allocates nothing between fork and
  // exec. The strings in texts and argv outlive the exec call.
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& t : texts) {
    envp.push_back(const_cast<char*>(t.c_str()));
  }
  envp.push_back(nullptr);
  const std::string input_file = input_path.empty() ? "/dev/null" : input_path;
  // The parent's pid is taken before fork. That lets the child tell whether it was reparented
  // before prctl took effect.
  const pid_t parent = ::getpid();
  child = ::fork();
  if (child < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    // If the output file cannot be opened, the child keeps the parent's stdout and stderr. An
    // input file that cannot be opened ends the child with 127, the same code as a failed exec.
    const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    const int input = ::open(input_file.c_str(), O_RDONLY);
    if (input < 0) {
      ::_exit(127);
    }
    ::dup2(input, STDIN_FILENO);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

// The child is killed and reaped only if wait() has not already reaped it. waitpid is retried on
// EINTR so that no zombie is left behind.
ChildProcess::~ChildProcess() {
  if (!exit_code && child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string ChildProcess::output() const { return read_file(output_file); }

void ChildProcess::signal(int number) const {
  if (!exit_code && child > 0) {
    ::kill(child, number);
  }
}

// Polls waitpid with WNOHANG through wait_for until the child is reaped or the deadline passes.
// Returns nullopt while the child still runs.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (!exit_code) {
    wait_for(
        [this] {
          int status = 0;
          if (::waitpid(child, &status, WNOHANG) == child) {
            exit_code = decode(status);
          }
          return exit_code.has_value();
        },
        deadline);
  }
  return exit_code;
}

// Sends the given signal and waits up to the deadline. If the child is still running after that,
// it sends SIGKILL and waits up to ten more seconds. Returns -1 if the child has still not been
// reaped.
int ChildProcess::stop(int signal_number, std::chrono::milliseconds deadline) {
  if (!exit_code) {
    ::kill(child, signal_number);
    if (!wait(deadline)) {
      ::kill(child, SIGKILL);
      wait(std::chrono::seconds(10));
    }
  }
  return exit_code.value_or(-1);
}

void end_with_parent(pid_t parent) {
  // The parent may have died between fork and prctl: then the child was already reparented.
  // SIGKILL: with the parent gone nobody waits for a clean shutdown, and nothing can hold it off.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
    ::_exit(127);
  }
}

}  // namespace kx::testsupport
