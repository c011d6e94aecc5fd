#pragma once

#include <string>

#include "kx/information_model/pattern/pattern_type.hpp"

namespace kx::information_model {

/// The namespace UUID of every derived identity.
extern const std::string IDENTITY_NAMESPACE;

/// The identity of a uniquely identified domain (system, device, unit or component).
class Identity {
public:
  /// Stores the text unchanged, without validation.
  explicit Identity(std::string text);
  /// The name-based (SHA-1) UUID of a + "_" + letter of the type + b, in lower case.
  /// Throws pattern_type::InapplicablePattern for a type other than common.System,
  /// common.Device, common.Unit and common.Component.
  Identity(pattern_type::PatternType pattern_type, const std::string& a, const std::string& b);

  std::string as_string() const { return text_; }

private:
  std::string text_;
};

bool operator==(const Identity& a, const Identity& b);
bool operator!=(const Identity& a, const Identity& b);

} // namespace kx::information_model
