#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::utils {

/// What becomes of a child's standard output or standard error.
enum class ChildStream {
  capture,  ///< collected into the result, up to ProcessOptions::max_output bytes
  inherit,  ///< this process's own stream
  discard,  ///< /dev/null
};

/// How a child program is started and waited for.
struct ProcessOptions {
  ProcessOptions() = default;
  explicit ProcessOptions(std::vector<std::string> arguments) : argv(std::move(arguments)) {}

  /// argv[0] is looked up along PATH when it holds no "/"; the arguments reach it unchanged.
  std::vector<std::string> argv;
  /// Written to the child's standard input, which is then closed. Without it (and without
  /// input_fd) standard input is /dev/null.
  std::optional<std::string> input;
  /// A descriptor the child reads as standard input instead (left open here).
  int input_fd = -1;
  ChildStream output = ChildStream::capture;
  /// A descriptor that takes the child's standard output instead (left open here).
  int output_fd = -1;
  ChildStream error = ChildStream::inherit;
  /// The child's working directory; empty: this process's.
  std::string working_directory;
  /// Variables set in the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  /// The child's umask; empty: this process's.
  std::optional<mode_t> umask;
  /// Past this the child gets SIGTERM, and SIGKILL when it is still there kill_grace later.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds kill_grace{500};
  /// Bound of each captured stream; what comes beyond is read and dropped.
  std::size_t max_output = 4 * 1024 * 1024;
};

/// How a child program ended.
enum class ProcessEnd { exited, signalled, timed_out };

struct ProcessResult {
  ProcessEnd end = ProcessEnd::exited;
  /// The exit code of an exited child; -1 when its status was lost (something else in this
  /// process reaped it).
  int exit_code = 0;
  /// The signal that ended a signalled child, or a timed-out child ended by a signal.
  int signal = 0;
  std::string output;
  std::string error;
  bool output_truncated = false;
  bool error_truncated = false;

  /// The shell's rule: the exit code, or 128 + the signal number.
  int status() const { return signal != 0 ? 128 + signal : exit_code; }
  bool succeeded() const { return end == ProcessEnd::exited && exit_code == 0; }
};

/// A started child program. The child gets SIGKILL when the thread that started it ends (also
/// when this process is killed), so start it from the thread that waits for it, and it is killed
/// and reaped when the object is destroyed unwaited.
class ChildProcess {
 public:
  /// Starts the program. Throws std::runtime_error "could not start <argv[0]>: <reason>" when the
  /// program cannot be found or executed, or its working directory cannot be entered.
  explicit ChildProcess(ProcessOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child; }
  /// Sends the signal while the child has not been reaped; true when it was sent.
  bool signal(int number) const;
  /// Blocks until the child has ended and is reaped, feeding its input, collecting its captured
  /// streams and ending it at its time-out. Called once.
  ProcessResult wait();

 private:
  ProcessOptions options;
  pid_t child = -1;
  int process_fd = -1;
  int input_pipe = -1;
  int output_pipe = -1;
  int error_pipe = -1;
  std::chrono::steady_clock::time_point started;
};

/// Starts the program and waits for it (see ChildProcess).
ProcessResult run_process(ProcessOptions options);

/// True when the null signal can be sent to the process (it exists and this process may signal
/// it). A pid of 0 or below is refused without a system call.
bool process_exists(std::int32_t pid);

/// Sends SIGTERM; true on success. A pid of 0 or below is refused without a system call.
bool kill_process(std::int32_t pid);

/// Sends the given signal; true on success. A pid of 0 or below is refused without a system call.
bool send_signal(std::int32_t pid, std::int32_t signal);

/// Runs a command line through /bin/sh and returns its exit status and standard output
/// (standard error is not captured; output bounded as in ProcessOptions). For fixed command lines only: never build the text from
/// outside data, use the argument-vector overload for that.
/// The status is the exit code, 128 + the signal number for a command ended by a signal, or -1
/// when the command's status cannot be collected.
/// Throws std::runtime_error "popen() failed!" when the command cannot be started.
std::pair<std::int32_t, std::string> get_process_output(const std::string& command);

/// Runs argv[0] (looked up along PATH when it has no "/") with the arguments argv[1..] directly,
/// without a shell; result and status as for the command-line form.
/// Throws std::runtime_error when the program cannot be started (empty argv, not found, ...).
std::pair<std::int32_t, std::string> get_process_output(const std::vector<std::string>& argv);

/// The id of the newest process whose full command line matches the pattern (pgrep -fn), or 0.
std::int32_t get_pid_by_cmd_line(const std::string& text);

/// The id of the newest process whose name matches the pattern (pgrep -n), or 0.
std::int32_t get_pid_by_name(const std::string& name);

/// The parts with the separator between neighbours; an empty vector gives "".
std::string join(const std::vector<std::string>& parts, const std::string& separator);

/// The text after the last character of text that occurs in separators, or the whole text when
/// none occurs.
std::string get_last_part(const std::string& text, const std::string& separators);

}  // namespace kx::utils
