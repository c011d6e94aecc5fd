#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
  /// Applies one control line; false for an unknown one.
  std::function<bool(const std::string&)> control;
  /// Frames seen since the last call, each as one line of hex (written to --wire).
  std::function<std::vector<std::string>()> new_frames;
  /// Instead of new_frames: takes a writer that puts one line into the wire log at once, so
  /// that the line is there before the simulator answers.
  std::function<void(std::function<void(const std::string&)>)> attach_wire;
};

/// Parses the options, builds the program, prints "READY <where>", serves control lines and
/// the wire log until SIGTERM or SIGINT (or the parent's death). Returns the exit code.
/// own_options names the program's further options (with their "--").
int run_program(int argc, char** argv, const std::function<Program(const ProgramOptions&)>& make,
                const std::vector<std::string>& own_options = {});

/// Bytes as lower-case hexadecimal pairs separated by blanks.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace kx::testsupport
