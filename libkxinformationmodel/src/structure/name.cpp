#include "kx/information_model/structure/name.hpp"

#include <utility>

#include "kx/information_model/exceptions.hpp"

namespace kx::information_model {

// Accepts exactly the texts of "[A-Za-z0-9_-]+(\.?[A-Za-z0-9_-]+)*" (whole match) and the empty
// text, in one pass and without recursion, so that arbitrarily long input is safe.
bool Name::verify(std::string_view text) noexcept {
  bool after_dot = true; // a dot is allowed only between two name characters
  for (char c : text) {
    if (is_name_character(c)) {
      after_dot = false;
    } else if (c == '.' && !after_dot) {
      after_dot = true;
    } else {
      return false;
    }
  }
  return text.empty() || !after_dot;
}

Name::Name(std::string text) : text_(std::move(text)) {
  if (!verify(text_)) {
    throw InvalidPathException(text_);
  }
}

Name::Name(const char* text) : Name(std::string(text)) {}

} // namespace kx::information_model
