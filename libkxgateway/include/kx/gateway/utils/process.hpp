#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kx::utils {

/// True when the null signal can be sent to the process (it exists and this process may signal
/// it). A pid of 0 or below is refused without a system call.
bool process_exists(std::int32_t pid);

/// Sends SIGTERM; true on success. A pid of 0 or below is refused without a system call.
bool kill_process(std::int32_t pid);

/// Sends the given signal; true on success. A pid of 0 or below is refused without a system call.
bool send_signal(std::int32_t pid, std::int32_t signal);

/// Runs a command line through /bin/sh and returns its exit status and complete standard output
/// (standard error is not captured). For fixed command lines only: never build the text from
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
