#pragma once

#include <exception>
#include <string>

namespace kx::information_model {

/// An item without an identified domain above it has no absolute address.
/// what() is "Invalid absolute path. Relative path: " followed by the item's path.
class InvalidAbsolutePathException : public std::exception {
public:
  explicit InvalidAbsolutePathException(const std::string& path);
  const char* what() const noexcept override;

private:
  std::string message_;
};

} // namespace kx::information_model
