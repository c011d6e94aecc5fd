#pragma once

#include <string>
#include <vector>

/// The journal forwarder: republishes the journal entries of one service as log records.
namespace kxtovlogger {

/// The command line: the one positional argument SERVICE.
struct Cli {
  std::string service;
};

/// What the command line asks for; text is the help (for HELP) or the error and usage (for ERROR).
struct CliOutcome {
  enum class Kind { RUN, HELP, ERROR };
  Kind kind = Kind::RUN;
  Cli cli;
  std::string text;
};

CliOutcome parse_command_line(const std::vector<std::string>& arguments);

/// The program: parses the command line, connects, sets the log layer up, starts
/// "journalctl -o json -f -u SERVICE" and forwards its output until it ends. Returns the exit
/// status: 0 at the end of the output, 1 after a start-up failure, 2 after a command-line error.
/// Ends the process with status 1 and "Error: MQTT connection closed" once the connection is dead.
int forward_journal(int argc, char** argv);

}  // namespace kxtovlogger
