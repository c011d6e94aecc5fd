#include "kx/gateway/utils/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kx::utils {

namespace {

// Pieces in which a command's output is read.
constexpr std::size_t READ_PIECE = 127;

// Exit code of a normal end, 128 + signal number for an end by a signal (the shell's rule),
// -1 when no status could be collected.
std::int32_t exit_status_of(int wait_status) {
  if (wait_status == -1) {
    return -1;
  }
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return -1;
}

bool signal_process(std::int32_t pid, int signal) {
  // 0 and negative ids address process groups or every process: never wanted here.
  if (pid <= 0) {
    return false;
  }
  return ::kill(pid, signal) == 0;
}

class PopenPipe {
 public:
  explicit PopenPipe(const std::string& command) : stream(::popen(command.c_str(), "re")) {}
  ~PopenPipe() {
    if (stream != nullptr) {
      ::pclose(stream);
    }
  }
  PopenPipe(const PopenPipe&) = delete;
  PopenPipe& operator=(const PopenPipe&) = delete;

  FILE* get() const { return stream; }
  int close() {
    const int status = ::pclose(stream);
    stream = nullptr;
    return status;
  }

 private:
  FILE* stream;
};

// Read end of a spawned child's output pipe; on destruction closes it and reaps the child.
class SpawnedChild {
 public:
  SpawnedChild(pid_t child_pid, int read_fd) : pid(child_pid), fd(read_fd) {}
  ~SpawnedChild() {
    if (pid > 0) {
      wait();
    }
  }
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  int output() const { return fd; }

  int wait() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &status, 0);
    } while (result == -1 && errno == EINTR);
    pid = -1;
    return result == -1 ? -1 : status;
  }

 private:
  pid_t pid;
  int fd;
};

std::int32_t pid_from_pgrep(const std::vector<std::string>& argv) {
  std::pair<std::int32_t, std::string> result;
  try {
    result = get_process_output(argv);
  } catch (const std::exception&) {
    return 0;
  }
  if (result.first != 0) {
    return 0;
  }
  std::istringstream stream(result.second);
  std::int32_t pid = 0;
  if (!(stream >> pid)) {
    return 0;
  }
  return pid;
}

}  // namespace

bool process_exists(std::int32_t pid) { return signal_process(pid, 0); }

bool kill_process(std::int32_t pid) { return signal_process(pid, SIGTERM); }

bool send_signal(std::int32_t pid, std::int32_t signal) { return signal_process(pid, signal); }

std::pair<std::int32_t, std::string> get_process_output(const std::string& command) {
  PopenPipe pipe(command);
  if (pipe.get() == nullptr) {
    throw std::runtime_error("popen() failed!");
  }
  std::string output;
  char buffer[READ_PIECE];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    output.append(buffer, count);
  }
  return {exit_status_of(pipe.close()), std::move(output)};
}

std::pair<std::int32_t, std::string> get_process_output(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    throw std::runtime_error("no program to start");
  }
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error("could not start " + argv.front() + ": " + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int error =
      ::posix_spawnp(&pid, arguments.front(), &actions, nullptr, arguments.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (error != 0) {
    ::close(ends[0]);
    throw std::runtime_error("could not start " + argv.front() + ": " + std::strerror(error));
  }

  SpawnedChild child(pid, ends[0]);
  std::string output;
  char buffer[READ_PIECE];
  for (;;) {
    const ssize_t count = ::read(child.output(), buffer, sizeof buffer);
    if (count > 0) {
      output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  return {exit_status_of(child.wait()), std::move(output)};
}

// "--" keeps a pattern that starts with "-" from being read as an option.
std::int32_t get_pid_by_cmd_line(const std::string& text) {
  return pid_from_pgrep({"pgrep", "-fn", "--", text});
}

std::int32_t get_pid_by_name(const std::string& name) {
  return pid_from_pgrep({"pgrep", "-n", "--", name});
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      result += separator;
    }
    result += parts[i];
  }
  return result;
}

std::string get_last_part(const std::string& text, const std::string& separators) {
  const auto position = text.find_last_of(separators);
  if (position == std::string::npos) {
    return text;
  }
  return text.substr(position + 1);
}

}  // namespace kx::utils
