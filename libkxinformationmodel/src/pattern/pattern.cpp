/*
 * Base of all pattern wrappers. It either creates a new typed domain or adopts an existing one,
 * checking that the domain's type descends from an expected type. The check relies on
 * PatternType::is_base_of, and a failure throws InapplicablePattern.
 */
#include "kx/information_model/pattern/pattern.hpp"

namespace kx::information_model::pattern {

Pattern::Pattern(pattern_type::PatternType type, std::string description, std::optional<Identity> identity)
    : DomainWrapper(std::move(type), std::move(description), std::move(identity)) {}

// An empty expected type skips the check. Callers passing std::nullopt reach this overload and
// accept any domain.
Pattern::Pattern(Domain& domain, const std::optional<pattern_type::PatternType>& expected) : DomainWrapper(domain) {
  if (expected) {
    check_pattern_type(*expected, domain.get_pattern_type());
  }
}

// This overload always checks. Passing a PatternType directly selects it over the optional form as
// an exact match.
Pattern::Pattern(Domain& domain, const pattern_type::PatternType& expected) : DomainWrapper(domain) {
  check_pattern_type(expected, domain.get_pattern_type());
}

// The check passes when expected equals actual or is registered as one of its ancestors. A domain
// of a derived type therefore fits a base pattern, but not the other way round. The exception
// names the expected type.
void Pattern::check_pattern_type(const pattern_type::PatternType& expected, const pattern_type::PatternType& actual) {
  if (!expected.is_base_of(actual)) {
    throw pattern_type::InapplicablePattern(expected.get_name());
  }
}

void Pattern::check_pattern_type(const pattern_type::PatternType& expected) const {
  check_pattern_type(expected, get_domain().get_pattern_type());
}

} // namespace kx::information_model::pattern
