/*
 * FatalError carries a message and an optional cause; format_fatal_error("Installing firmware
 * failed", "x") gives "Error: Installing firmware failed\n\nCaused by:\n    x\n", and
 * report_fatal_error writes that text and flushes.
 */
#include "fatal_error.hpp"

#include <utility>

namespace kx::btfirmware {

FatalError::FatalError(const std::string& message, std::string cause)
    : std::runtime_error(message), cause_text(std::move(cause)) {}

std::string format_fatal_error(const std::string& message, const std::string& cause) {
  std::string report = "Error: " + message;
  if (!cause.empty()) {
    report += "\n\nCaused by:\n    " + cause;
  }
  report += '\n';
  return report;
}

void report_fatal_error(std::ostream& out, const FatalError& error) {
  out << format_fatal_error(error.what(), error.cause()) << std::flush;
}

}  // namespace kx::btfirmware
