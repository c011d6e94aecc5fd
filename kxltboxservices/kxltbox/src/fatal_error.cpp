/*
 * Formats a fatal error and its chain of causes as text and writes it to a stream, flushing at
 * once.
 */
#include "kxltbox/fatal_error.hpp"

namespace kxltbox {

std::string format_fatal_error(const std::string& message, const std::vector<std::string>& causes) {
  // For message "x" and causes {"a","b"}: "Error: x\n\nCaused by:\n    0: a\n    1: b\n"; a single
  // cause gets no number.
  std::string text = "Error: " + message + "\n";
  if (!causes.empty()) {
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      text += "    ";
      if (causes.size() > 1) {
        text += std::to_string(i) + ": ";
      }
      text += causes[i] + "\n";
    }
  }
  return text;
}

void write_fatal_error(const FatalError& error, std::FILE* stream) {
  const std::string text = format_fatal_error(error.what(), error.causes());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int write_current_exception(std::FILE* stream) {
  try {
    // Rethrows the exception currently being handled so the handlers below can sort it by type.
    throw;
  } catch (const FatalError& error) {
    write_fatal_error(error, stream);
  } catch (const std::exception& error) {
    write_fatal_error(FatalError(error.what()), stream);
  } catch (...) {
    write_fatal_error(FatalError("unknown exception"), stream);
  }
  return 1;
}

}  // namespace kxltbox
