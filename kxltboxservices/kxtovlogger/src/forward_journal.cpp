/*
 * Runs the forwarder. The command line is sorted into run, help or error. For a run, a connection
 * named after the service is made, the log layer is set up on it, and the journal reader is
 * started as a child process. Each output line then goes through parse_journal_line and to_record,
 * is fitted to a packet, and is published under the live-log topic for its severity and service.
 * Lines that fail are reported through the program's own logger and skipped. A failure during
 * start-up ends with the fatal error text and status 1.
 */
#include "kxtovlogger/forward_journal.hpp"

#include <cstdio>
#include <cstdlib>

#include <spdlog/logger.h>

#include "kxltbox/child_line_reader.hpp"
#include "kxltbox/connection.hpp"
#include "kxltbox/connection/mqtt_connection.hpp"
#include "kxltbox/fatal_error.hpp"
#include "kxltbox/logging.hpp"
#include "kxltbox/service.hpp"
#include "kxtovlogger/journal.hpp"

namespace kxtovlogger {

namespace {

using kxltbox::connection::MqttClientHandle;

constexpr const char* USAGE = "Usage: kxtovlogger <SERVICE>\n";
constexpr const char* CLIENT_NAME_PREFIX = "tov_logger_";

// Builds every command-line error text: the fault, a blank line, the usage and a hint at the help
// option.
std::string error_text(const std::string& error) {
  return "error: " + error + "\n\n" + USAGE + "\nFor more information, try '--help'.\n";
}

// Forwards one output line. Every failure here is logged or dropped and never thrown, so one bad
// line cannot stop the loop in forward_journal. An entry whose time stamp cannot be converted is
// dropped without a message.
void forward_line(const std::string& line, const std::string& service,
                  const MqttClientHandle& connection, spdlog::logger& log) {
  const kxltbox::Result<JournaldLog> entry = parse_journal_line(line);
  if (!entry) {
    log.error("Wrong log format received: {}", entry.error().message());
    return;
  }
  std::optional<kxltbox::logging::LogRecord> record = to_record(entry.value(), service);
  if (!record) {
    return;
  }
  // The topic is built first because fit_to_packet takes it together with the record before
  // publishing.
  const std::string topic = kxltbox::logging::live_log_topic(record->severity, service);
  kxltbox::logging::fit_to_packet(topic, *record);
  const kxltbox::Result<void> published =
      kxltbox::connection::publish_json(connection, topic, false, *record);
  // A failed publish is only logged; the line is not retried.
  if (!published) {
    log.error("Error sending log message: {}", published.error().message());
  }
}

}  // namespace

// Scans the arguments in order. A help option before "--" wins at once, even after a positional
// argument as in {"a", "-h"}. Any other argument before "--" that starts with '-' and is longer
// than one character is an error. Everything else, including a lone "-" and anything after "--",
// is positional.
CliOutcome parse_command_line(const std::vector<std::string>& arguments) {
  CliOutcome outcome;
  std::vector<std::string> positional;
  bool options_ended = false;
  for (const std::string& argument : arguments) {
    if (!options_ended && (argument == "-h" || argument == "--help")) {
      outcome.kind = CliOutcome::Kind::HELP;
      outcome.text = std::string(USAGE) +
                     "\nArguments:\n"
                     "  <SERVICE>  The name of the service whose output is to be logged\n"
                     "\nOptions:\n"
                     "  -h, --help  Print help\n";
      return outcome;
    }
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && argument.size() > 1 && argument.front() == '-') {
      outcome.kind = CliOutcome::Kind::ERROR;
      outcome.text = error_text("unexpected argument '" + argument + "' found");
      return outcome;
    } else {
      positional.push_back(argument);
    }
  }
  // Exactly one positional argument is needed: with none the error names <SERVICE>, with more it
  // names the second, as 'b' for {"a", "b"}.
  if (positional.empty()) {
    outcome.kind = CliOutcome::Kind::ERROR;
    outcome.text = error_text("the following required arguments were not provided:\n  <SERVICE>");
  } else if (positional.size() > 1) {
    outcome.kind = CliOutcome::Kind::ERROR;
    outcome.text = error_text("unexpected argument '" + positional[1] + "' found");
  } else {
    outcome.cli.service = positional.front();
  }
  return outcome;
}

int forward_journal(int argc, char** argv) {
  // argv[0] is the program name and is skipped; an argc of 0 gives an empty list, which fails as a
  // missing SERVICE.
  const CliOutcome command_line =
      parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (command_line.kind == CliOutcome::Kind::HELP) {
    std::fputs(command_line.text.c_str(), stdout);
    return 0;
  }
  if (command_line.kind == CliOutcome::Kind::ERROR) {
    std::fputs(command_line.text.c_str(), stderr);
    return 2;
  }
  const std::string& service = command_line.cli.service;
  try {
    // The client name is the prefix plus the service, so "myservice" connects as
    // "tov_logger_myservice".
    const MqttClientHandle connection =
        kxltbox::connection::mqtt_connection::MqttConnection::create(CLIENT_NAME_PREFIX + service);
    // A logging set-up failure becomes a FatalError, so it leaves through the same catch and
    // status 1 as other start-up failures.
    const kxltbox::Result<void> logging = kxltbox::logging::init_logging(connection);
    if (!logging) {
      throw kxltbox::FatalError(logging.error().message());
    }
    kxltbox::service::exit_when_connection_ends(connection);
    const auto log = kxltbox::logging::logger("kxtovlogger");
    log->debug("Logging service for {} started", service);
    kxltbox::ChildLineReader journal("journalctl", {"-o", "json", "-f", "-u", service});
    // next_line returns nothing at the end of the child's output; that ends the loop and gives
    // status 0.
    while (const std::optional<std::string> line = journal.next_line()) {
      forward_line(*line, service, connection, *log);
    }
  } catch (const kxltbox::FatalError& error) {
    kxltbox::write_fatal_error(error);
    return 1;
  } catch (const std::exception& error) {
    kxltbox::write_fatal_error(kxltbox::FatalError(error.what()));
    return 1;
  }
  return 0;
}

}  // namespace kxtovlogger
