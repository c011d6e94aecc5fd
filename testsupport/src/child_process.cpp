#include "kx/testsupport/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

namespace {

int decode(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                           const std::string& output_path)
    : output_file(output_path) {
  if (argv.empty()) {
    throw std::runtime_error("no program to start");
  }
  std::vector<char*> arguments;
  for (const auto& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  const pid_t parent = ::getpid();
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    throw std::runtime_error("cannot open " + output_path);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    throw std::runtime_error("fork() failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(126);
    }
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
    }
    for (const auto& [name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::execvp(arguments[0], arguments.data());
    ::_exit(127);
  }
  ::close(out);
  child_pid = pid;
}

ChildProcess::~ChildProcess() {
  if (!status && child_pid > 0) {
    ::kill(child_pid, SIGKILL);
    ::waitpid(child_pid, nullptr, 0);
  }
}

void ChildProcess::signal(int number) const {
  if (!status && child_pid > 0) {
    ::kill(child_pid, number);
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds deadline) {
  if (!status) {
    wait_for(
        [this] {
          int wait_status = 0;
          if (::waitpid(child_pid, &wait_status, WNOHANG) == child_pid) {
            status = decode(wait_status);
          }
          return status.has_value();
        },
        deadline);
  }
  return status;
}

std::string ChildProcess::output() const { return read_file(output_file); }

}  // namespace kx::testsupport
