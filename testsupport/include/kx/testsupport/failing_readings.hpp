#pragma once

#include <exception>
#include <map>
#include <string>

namespace kx::testsupport {

/// The readings of a fake device that raise: a test names an operation and the exception it
/// raises; the fake passes each reading through check.
class FailingReadings {
 public:
  std::map<std::string, std::exception_ptr> failing;

  /// value, unless the operation is to raise.
  template <typename T>
  const T& check(const std::string& operation, const T& value) const {
    const auto raised = failing.find(operation);
    if (raised != failing.end()) std::rethrow_exception(raised->second);
    return value;
  }
};

}  // namespace kx::testsupport
