#pragma once

#include <ostream>
#include <stdexcept>
#include <string>

namespace kx::btfirmware {

/// A failure that ends the tool: a message and, optionally, its cause.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message, std::string cause = {});
  const std::string& cause() const noexcept { return cause_text; }

 private:
  std::string cause_text;
};

/// "Error: " + message, then, when there is a cause, "\n\nCaused by:\n    " + cause; ends with a
/// line feed.
std::string format_fatal_error(const std::string& message, const std::string& cause);

/// Writes the report of the error to the stream.
void report_fatal_error(std::ostream& out, const FatalError& error);

}  // namespace kx::btfirmware
