#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

/// The frame of the standalone device simulators (kxsim-* programs).
namespace kx::testsupport {

/// Command line of a standalone simulator: --link PATH, --bind ADDR:PORT, --serial TEXT,
/// --wire FILE (frames in hex), --control FIFO, and the program's own options.
struct ProgramOptions {
  std::string link;
  std::string bind_address = "127.0.0.1";
  unsigned short bind_port = 0;
  std::string serial;
  std::string wire;
  std::string control;
  /// The program's own options by name ("--fw" to its value).
  std::map<std::string, std::string> more;
};

/// What one simulator program provides to the shared main.
struct Program {
  /// Where the program can be reached (printed after "READY ").
  std::function<std::string()> where;
  /// Applies one control line; false for an unknown one. An exception refuses the line.
  std::function<bool(const std::string&)> control;
  /// Frames seen since the last call, each as one line of hex (written to --wire).
  std::function<std::vector<std::string>()> new_frames;
  /// Instead of new_frames: takes a writer that puts one line into the wire log at once, so
  /// that the line is there before the simulator answers.
  std::function<void(std::function<void(const std::string&)>)> attach_wire;
  /// Called once when the program ends on a signal, after the control and wire threads: removes
  /// what the program made (its directories). Without it the program ends without destructors;
  /// the symbolic link of --link is removed either way.
  std::function<void()> finish;
};

/// A command line the simulator refuses: run_program prints it and ends with exit code 2.
struct BadOption : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

/// Parses the options, builds the program, prints "READY <where>", serves control lines and
/// the wire log until SIGTERM or SIGINT (or the parent's death), then removes the --link.
/// Returns the exit code: 0 after a signal; 2 for a bad command line (an unknown option, one
/// without its value, a bad --bind port, a --control that is not a FIFO, or BadOption thrown by
/// make); 1 when the program cannot be built or one of its threads fails (also an exception
/// escaping a thread of the simulator); each with a line on standard error. A control line that
/// is unknown or refused (an exception of control) gets a line on standard error and the program
/// goes on. own_options names the program's further options (with their "--"); one named like a
/// common option takes its place, its value (also an empty one) then in ProgramOptions::more.
int run_program(int argc, char** argv, const std::function<Program(const ProgramOptions&)>& make,
                const std::vector<std::string>& own_options = {});

/// The whole text as a decimal number from min to max; std::invalid_argument otherwise.
long long whole_number(const std::string& text, long long min, long long max);

/// Bytes as lower-case hexadecimal pairs separated by blanks.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace kx::testsupport
