/*
 * Starts child programs with fork and execve, feeds them input, collects bounded output and exit
 * status, and enforces a timeout. It also finds processes with pgrep and signals them by pid.
 * ChildProcess's constructor resolves the program along the PATH the child will get and builds its
 * environment. It opens close-on-exec pipes kept above descriptors 0..2, then forks. The child
 * resets its signal state, redirects its streams and changes directory. The parent learns from a
 * report pipe whether execve succeeded and keeps a pidfd plus its own pipe ends. wait() must be
 * called at most once: it polls the pidfd and the pipes together, moves data, escalates from
 * SIGTERM to SIGKILL at the deadline, and reaps the child. Otherwise the destructor kills and
 * reaps it.
 */
#include "kx/gateway/utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

// The parent's environment, which child_environment copies for the child.
extern char** environ;

namespace kx::utils {

namespace {

using Clock = std::chrono::steady_clock;

// Size of the stack buffer for each read in read_available.
constexpr std::size_t READ_PIECE = 16384;
// Search path used when the parent has no PATH and the options set none.
constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

// Called directly: the C library's header of these lacks C linkage for C++.
int open_process_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd names one process, so a signal sent through it cannot reach another process that later
// reuses the pid.
int send_through_process_fd(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

bool signal_process(std::int32_t pid, int signal) {
  // 0 and negative ids address process groups or every process: never wanted here.
  if (pid <= 0) {
    return false;
  }
  // With signal 0, kill only checks that the process exists and may be signalled. A process owned
  // by another user (EPERM) therefore also gives false.
  return ::kill(pid, signal) == 0;
}

void close_fd(int& fd) {
  // -1 marks a closed descriptor, so calling this again on the same variable does nothing.
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A descriptor above the standard ones, so that the child's dup2 onto 0..2 never overwrites it.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  // Takes the lowest free descriptor at 3 or above, keeping close-on-exec. The original is closed
  // either way, so a failed fcntl leaves the caller with -1.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// Both ends start at -1, so close() may run on a pipe that was never opened or was opened only
// partly.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int ends[2];
    // O_CLOEXEC keeps these ends out of any program that execs. The child's dup2 copies onto 0..2
    // do not carry the flag and so survive its own exec.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return false;
    }
    read = above_standard(ends[0]);
    write = above_standard(ends[1]);
    // If either end could not be moved, open reports failure, and the caller closes whatever is
    // left through close().
    return read >= 0 && write >= 0;
  }
  void close() {
    close_fd(read);
    close_fd(write);
  }
};

[[noreturn]] void fail_start(const std::string& program, int error) {
  throw std::runtime_error("could not start " + program + ": " + std::strerror(error));
}

bool is_executable_file(const std::string& path) {
  struct stat status {};
  // Accepts only a regular file that access() says the real user may execute.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file the program name stands for: a name with "/" as it is, others along PATH.
std::string resolve_program(const std::string& name, const std::string& search_path) {
  if (name.empty()) {
    // An empty name fails as "no such file" without searching.
    fail_start(name, ENOENT);
  }
  if (name.find('/') != std::string::npos) {
    // Any name containing "/", including a relative one such as "bin/tool", is used as given.
    // execve reports problems with it.
    return name;
  }
  std::size_t begin = 0;
  for (;;) {
    const auto end = search_path.find(':', begin);
    // For search_path "/usr/bin:/bin", the first pass has end 8 and takes "/usr/bin". Then begin
    // is 9, end is npos and the rest, "/bin", is taken.
    std::string directory = search_path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (directory.empty()) {
      // An empty PATH entry, as in "a::b" or a leading ":", stands for the current directory.
      directory = ".";
    }
    const std::string candidate = directory + "/" + name;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    if (end == std::string::npos) {
      break;
    }
    begin = end + 1;
  }
  // No directory held an executable regular file of that name.
  fail_start(name, ENOENT);
}

// Drops each inherited variable whose name equals an addition's name, then appends the additions
// in their given order. Passing ("PATH", "/x") removes the parent's PATH and adds "PATH=/x". Two
// additions with the same name are both appended.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // An entry without "=" makes find return npos, so its whole text is taken as the name.
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& addition : additions) {
      replaced = replaced || addition.first == name;
    }
    if (!replaced) {
      result.push_back(text);
    }
  }
  for (const auto& addition : additions) {
    result.push_back(addition.first + "=" + addition.second);
  }
  return result;
}

// The pointers stay valid only while texts lives unchanged. The trailing nullptr ends the list as
// execve requires.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const auto& text : texts) {
    result.push_back(const_cast<char*>(text.c_str()));
  }
  result.push_back(nullptr);
  return result;
}

// What a child that could not exec reports through its report pipe.
struct StartFailure {
  // Written raw through the report pipe. The parent treats a read of exactly this size as a failed
  // start.
  int error;
};

// In the forked child: only async-signal-safe calls.
[[noreturn]] void child_fails(int report_fd) {
  // errno is captured first, before the write can change it.
  const StartFailure failure{errno};
  // If this write fails, the parent sees only end of file and learns of the failure later as exit
  // code 127.
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// An explicit descriptor wins. Otherwise capture uses the pipe's write end, discard uses
// /dev/null, and inherit keeps the child's own standard descriptor.
int stream_target(ChildStream stream, int fd, int pipe_write, int null_fd, int own) {
  if (fd >= 0) {
    return fd;
  }
  switch (stream) {
    case ChildStream::capture:
      return pipe_write;
    case ChildStream::discard:
      return null_fd;
    case ChildStream::inherit:
      break;
  }
  // For inherit, dup2 of a descriptor onto itself leaves it unchanged.
  return own;
}

// Reads what the descriptor has now into text (up to the bound, the rest dropped); closes it at its end.
void read_available(int& fd, std::string& text, bool& truncated, std::size_t bound) {
  char buffer[READ_PIECE];
  while (fd >= 0) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      // Past the bound, room is 0, so reading goes on and the data is dropped; the child is never
      // left blocked on a full pipe. With bound 10, 8 bytes kept and 5 read, 2 are appended and
      // truncated becomes true.
      const std::size_t room = bound > text.size() ? bound - text.size() : 0;
      const std::size_t kept = std::min(room, static_cast<std::size_t>(count));
      text.append(buffer, kept);
      truncated = truncated || kept < static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && errno == EAGAIN) {
      // EAGAIN means the pipe is empty for now; this depends on the non-blocking mode set in
      // wait(). A read of 0 (end of file) or any other error closes fd, which ends the loop.
      return;
    } else {
      close_fd(fd);
    }
  }
}

void set_non_blocking(int fd) {
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

// Blocks SIGPIPE for the calling thread while it writes a child's input; a pending one raised
// by a child that stopped reading is taken before the old mask returns.
class PipeSignalBlock {
 public:
  // Changes only this thread's mask and keeps the old mask for the destructor.
  PipeSignalBlock() {
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  }
  ~PipeSignalBlock() {
    const timespec no_wait{0, 0};
    // A zero timeout consumes any SIGPIPE raised while it was blocked, so that restoring the mask
    // cannot deliver it, since its default action would end the process.
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  // A copy would restore the mask a second time.
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t pipe_signal;
  sigset_t previous;
};

// Returns 0 on any failure: a start error, a nonzero pgrep exit (as when nothing matches), or
// output that does not begin with a number. Otherwise it returns the first number printed.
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

// Throws std::runtime_error before forking for an empty argv, an unresolvable program or a failed
// pipe, and after forking when the child could not exec. A failed child has already been reaped at
// that point.
ChildProcess::ChildProcess(ProcessOptions given) : options(std::move(given)) {
  if (options.argv.empty()) {
    throw std::runtime_error("no program to start");
  }
  // The program is looked up along the PATH the child will see. If options.environment has several
  // PATH entries, the last one wins.
  const char* own_path = std::getenv("PATH");
  std::string search_path = own_path != nullptr ? own_path : DEFAULT_PATH;
  for (const auto& addition : options.environment) {
    if (addition.first == "PATH") {
      search_path = addition.second;
    }
  }
  const std::string program = resolve_program(options.argv.front(), search_path);
  const std::vector<std::string> environment = child_environment(options.environment);
  std::vector<char*> arguments = pointers_to(options.argv);
  std::vector<char*> variables = pointers_to(environment);

  Pipe input, output, error, report;
  // An explicit input_fd takes precedence over input text. A pipe is opened only for text with no
  // descriptor given.
  const bool feeds_input = options.input_fd < 0 && options.input.has_value();
  const bool captures_output = options.output_fd < 0 && options.output == ChildStream::capture;
  const bool captures_error = options.error == ChildStream::capture;
  if (!report.open() || (feeds_input && !input.open()) || (captures_output && !output.open()) ||
      (captures_error && !error.open())) {
    // Saved before the close calls below can overwrite errno.
    const int failure = errno;
    input.close(), output.close(), error.close(), report.close();
    fail_start(options.argv.front(), failure);
  }
  // Serves as stdin when nothing is fed and as the target of discarded streams. The parent closes
  // it right after fork.
  const int null_fd = above_standard(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const char* directory = options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  // Taken before fork so that the child can tell whether its parent already ended before prctl
  // took effect.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the child has been reparented and no death signal
    // will come, so it exits here.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    // fork copies the forking thread's blocked signals, and ignored dispositions survive execve.
    // Both are reset so the program starts with defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
      if (number != SIGKILL && number != SIGSTOP) {
        ::sigaction(number, &standard, nullptr);
      }
    }
    if (options.umask) {
      ::umask(*options.umask);
    }
    // stdin comes from an explicit descriptor, the input pipe, or /dev/null; the child never reads
    // the parent's stdin.
    const int in = options.input_fd >= 0 ? options.input_fd : feeds_input ? input.read : null_fd;
    const int out = stream_target(options.output, options.output_fd, output.write, null_fd, STDOUT_FILENO);
    const int err = stream_target(options.error, -1, error.write, null_fd, STDERR_FILENO);
    // The dup2 copies lack FD_CLOEXEC, so 0..2 stay open across execve.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
      child_fails(report.write);
    }
    if (directory != nullptr && ::chdir(directory) != 0) {
      child_fails(report.write);
    }
    // Marks every descriptor above 2 close-on-exec instead of closing it. This keeps the report
    // pipe writable until execve succeeds and closes it.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      child_fails(report.write);
    }
    ::execve(program.c_str(), arguments.data(), variables.data());
    // Reached only when execve fails.
    child_fails(report.write);
  }
  const int fork_error = errno;
  // The parent's copy of the report write end must be closed; otherwise the read below never sees
  // end of file. The child's ends of the other pipes go too, so the parent sees end of file when
  // the child's copies close.
  close_fd(report.write);
  close_fd(input.read);
  close_fd(output.write);
  close_fd(error.write);
  // close_fd needs a modifiable variable and null_fd is const.
  int unused = null_fd;
  close_fd(unused);
  if (pid < 0) {
    input.close(), output.close(), error.close(), report.close();
    fail_start(options.argv.front(), fork_error);
  }
  child = pid;

  // End of file once the exec succeeded (the report pipe closes on exec).
  StartFailure failure{0};
  ssize_t count;
  // Blocks until the child's exec closes the report pipe (count 0) or the child writes a
  // StartFailure (count == sizeof failure).
  do {
    count = ::read(report.read, &failure, sizeof failure);
  } while (count < 0 && errno == EINTR);
  report.close();
  // The child has not been reaped yet, so its pid still refers to it.
  process_fd = open_process_fd(child);
  const int pidfd_error = errno;
  input_pipe = input.write;
  output_pipe = output.read;
  error_pipe = error.read;
  // ESRCH: the child has ended and something else in this process reaped it already.
  if (count == static_cast<ssize_t>(sizeof failure) || (process_fd < 0 && pidfd_error != ESRCH)) {
    // A failure reported by the child wins over a pidfd error.
    const int reason = count == static_cast<ssize_t>(sizeof failure) ? failure.error : pidfd_error;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    close_fd(process_fd);
    close_fd(input_pipe);
    close_fd(output_pipe);
    close_fd(error_pipe);
    fail_start(options.argv.front(), reason);
  }
  // The timeout in wait() counts from this moment, after the exec is confirmed.
  started = Clock::now();
}

ChildProcess::~ChildProcess() {
  if (child > 0) {
    // Kills and reaps a child that wait() never handled. Without a pidfd no signal is sent, and
    // waitpid on an already reaped child fails at once.
    signal(SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(process_fd);
  close_fd(input_pipe);
  close_fd(output_pipe);
  close_fd(error_pipe);
}

bool ChildProcess::signal(int number) const {
  // False once the child is waited for or when no pidfd exists.
  return child > 0 && process_fd >= 0 && send_through_process_fd(process_fd, number) == 0;
}

// Allowed once: it sets child to -1, and a second call throws logic_error.
ProcessResult ChildProcess::wait() {
  ProcessResult result;
  if (child <= 0) {
    throw std::logic_error("child process already waited for");
  }
  // SIGPIPE stays blocked only while there is input to write. A child that exits without reading
  // then makes the write fail with EPIPE instead of ending this process.
  std::optional<PipeSignalBlock> pipe_signal;
  if (input_pipe >= 0) {
    pipe_signal.emplace();
    set_non_blocking(input_pipe);
  }
  set_non_blocking(output_pipe);
  set_non_blocking(error_pipe);
  static const std::string no_input;
  const std::string& input = options.input ? *options.input : no_input;
  std::size_t written = 0;
  // Empty input closes the pipe at once so the child reads end of file.
  if (input_pipe >= 0 && input.empty()) {
    close_fd(input_pipe);
  }

  std::optional<Clock::time_point> deadline;
  if (options.timeout) {
    deadline = started + *options.timeout;
  }
  int stage = 0;  // 0 running, 1 SIGTERM sent, 2 SIGKILL sent
  // Without a pidfd the child was already reaped elsewhere, and the loop is skipped.
  bool ended = process_fd < 0;
  while (!ended) {
    pollfd fds[4];
    nfds_t count = 0;
    // A pidfd polls readable once its process has ended.
    fds[count++] = {process_fd, POLLIN, 0};
    if (input_pipe >= 0) {
      fds[count++] = {input_pipe, POLLOUT, 0};
    }
    if (output_pipe >= 0) {
      fds[count++] = {output_pipe, POLLIN, 0};
    }
    if (error_pipe >= 0) {
      fds[count++] = {error_pipe, POLLIN, 0};
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // ceil keeps poll from waking just before the deadline: 1.2 ms left waits 2 ms. A past
      // deadline gives 0, and no deadline gives -1, which waits without limit.
      wait_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot wait for " + options.argv.front());
    }
    // The first expiry sends SIGTERM and allows kill_grace more. The second sends SIGKILL and
    // removes the deadline, so the loop then waits only for the end.
    if (ready == 0 && deadline && Clock::now() >= *deadline) {
      if (stage == 0) {
        // Kept even when the child later dies by signal; see the check at 662.
        result.end = ProcessEnd::timed_out;
        signal(SIGTERM);
        stage = 1;
        deadline = Clock::now() + options.kill_grace;
      } else {
        signal(SIGKILL);
        stage = 2;
        deadline.reset();
      }
      continue;
    }
    // Interrupted, or woken before the deadline with nothing ready.
    if (ready <= 0) {
      continue;
    }
    // revents also carries POLLHUP and POLLERR. On the input pipe these make the write fail with
    // EPIPE, which closes it.
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == process_fd) {
        ended = true;
      } else if (fds[i].fd == input_pipe) {
        const ssize_t n = ::write(input_pipe, input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        }
        // EAGAIN and EINTR wait for the next POLLOUT. With 100 bytes of input, a write of 64 then
        // one of 36 makes written equal to size, and the pipe closes so the child sees end of
        // file.
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
          close_fd(input_pipe);
        }
      } else if (fds[i].fd == output_pipe) {
        read_available(output_pipe, result.output, result.output_truncated, options.max_output);
      } else if (fds[i].fd == error_pipe) {
        read_available(error_pipe, result.error, result.error_truncated, options.max_output);
      }
    }
  }
  // What the child wrote before it ended is in the pipes now; later writers (its own children)
  // are not waited for.
  read_available(output_pipe, result.output, result.output_truncated, options.max_output);
  read_available(error_pipe, result.error, result.error_truncated, options.max_output);
  // All three ends close here, whatever state they were left in.
  close_fd(output_pipe);
  close_fd(error_pipe);
  close_fd(input_pipe);

  int status = 0;
  pid_t reaped;
  do {
    // The pidfd already reported the end, so this blocking waitpid returns promptly.
    reaped = ::waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  child = -1;
  close_fd(process_fd);
  if (reaped < 0) {
    // Reaped by something else in this process (ECHILD): its status is lost.
    result.exit_code = -1;
  } else if (WIFSIGNALED(status)) {
    // The signal is recorded. The end stays timed_out when the timeout caused it.
    result.signal = WTERMSIG(status);
    if (result.end != ProcessEnd::timed_out) {
      result.end = ProcessEnd::signalled;
    }
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

// A temporary child is started, waited for and destroyed in one expression.
ProcessResult run_process(ProcessOptions options) { return ChildProcess(std::move(options)).wait(); }

std::pair<std::int32_t, std::string> get_process_output(const std::string& command) {
  ProcessResult result;
  try {
    // Runs the command through /bin/sh -c, so shell syntax applies and the status is the shell's.
    // Start errors are rethrown with one fixed message.
    result = run_process(ProcessOptions({"/bin/sh", "-c", command}));
  } catch (const std::runtime_error&) {
    throw std::runtime_error("popen() failed!");
  }
  return {result.status(), std::move(result.output)};
}

std::pair<std::int32_t, std::string> get_process_output(const std::vector<std::string>& argv) {
  // Start errors propagate unchanged here.
  auto result = run_process(ProcessOptions(argv));
  return {result.status(), std::move(result.output)};
}

// "--" keeps a pattern that starts with "-" from being read as an option.
std::int32_t get_pid_by_cmd_line(const std::string& text) {
  // -f matches against full command lines, and -n keeps only the newest match.
  return pid_from_pgrep({"pgrep", "-fn", "--", text});
}

std::int32_t get_pid_by_name(const std::string& name) {
  return pid_from_pgrep({"pgrep", "-n", "--", name});
}

// No parts give an empty string. One part gives itself without a separator.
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

// separators is a set of characters. Text ending in one gives "", and text with none gives itself.
std::string get_last_part(const std::string& text, const std::string& separators) {
  const auto position = text.find_last_of(separators);
  if (position == std::string::npos) {
    return text;
  }
  return text.substr(position + 1);
}

}  // namespace kx::utils
