// Identities from text and derived from a pattern type and two texts (split at the first two
// newlines of the input): never a crash; a derived identity reads back from its text.

#include <exception>

#include "fuzz_check.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/identity.hpp"

KX_FUZZ_TARGET(identity) {
  using namespace kx::information_model;
  const std::string text = kx::fuzz::text_of(data, size);
  try {
    const Identity identity(text);
    kx::fuzz::check(Identity(identity.as_string()) == identity, "identity text reads back");
  } catch (const std::exception&) {
  }
  const auto first = text.find('\n');
  const auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  if (second == std::string::npos) {
    return 0;
  }
  try {
    const Identity derived(pattern_type::PatternType(text.substr(0, first)), text.substr(first + 1, second - first - 1),
                           text.substr(second + 1));
    kx::fuzz::check(Identity(derived.as_string()) == derived, "derived identity reads back");
  } catch (const std::exception&) {
  }
  return 0;
}
