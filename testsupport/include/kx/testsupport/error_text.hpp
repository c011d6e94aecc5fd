#pragma once

#include <string>

namespace kx::testsupport {

/// Runs f and returns what() of the exception of type E it throws, or "<no exception>".
/// Exceptions of other types pass through.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace kx::testsupport
