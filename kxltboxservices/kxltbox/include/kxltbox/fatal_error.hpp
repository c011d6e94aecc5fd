#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kxltbox {

/// An error that ends a lightweight program, with the chain of its causes (outermost first).
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message, std::vector<std::string> causes = {})
      : std::runtime_error(message), error_causes(std::move(causes)) {}
  const std::vector<std::string>& causes() const { return error_causes; }

 private:
  std::vector<std::string> error_causes;
};

/// "Error: <message>"; with causes, a blank line, "Caused by:" and each cause indented by four
/// blanks, numbered "0: ", "1: ", … when there are several. Ends with a line feed.
std::string format_fatal_error(const std::string& message, const std::vector<std::string>& causes);

/// Writes format_fatal_error to stream (standard error by default).
void write_fatal_error(const FatalError& error, std::FILE* stream = stderr);

/// For the last handler of a main routine, inside catch (...): writes the exception being handled
/// as a fatal error (a FatalError with its causes, what() of another std::exception, "unknown
/// exception" for anything else) and returns 1, the exit status.
int write_current_exception(std::FILE* stream = stderr);

/// Wraps a thread body: any exception that escapes it is written as write_current_exception does,
/// and the program ends with exit status 1 (std::_Exit: the other threads still run, so no static
/// is destroyed under them). A body that returns ends its thread normally.
template <typename Body>
auto thread_body(Body body) {
  return [body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      std::_Exit(write_current_exception());
    }
  };
}

}  // namespace kxltbox
