#pragma once

#include <string>

namespace kx::utils {

/// The text of the exception being handled; call it only inside a handler. displayText() of a
/// Poco exception (its what() names only the class), what() of any other std::exception,
/// "unknown exception" for anything else (an exception of a library with a root of its own).
std::string current_exception_text();

}  // namespace kx::utils
