#pragma once

#include <exception>
#include <string>

namespace kx::information_model {

class Identity;

/// No item of the model carries the identity sought. what() is "Identity not found: " followed by
/// the identity's text.
class IdentityNotFoundException : public std::exception {
public:
  explicit IdentityNotFoundException(const Identity& identity);
  const char* what() const noexcept override;

private:
  std::string message_;
};

} // namespace kx::information_model
