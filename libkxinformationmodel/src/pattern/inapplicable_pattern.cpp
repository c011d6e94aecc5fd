/*
 * Exception thrown when a domain's pattern type does not fit the expected one. The message is
 * built once here, so the pointer from what() stays valid for the life of the exception.
 */
#include "kx/information_model/pattern/inapplicable_pattern.hpp"

namespace kx::information_model::pattern_type {

InapplicablePattern::InapplicablePattern(const std::string& pattern_type_name)
    : message_("Inapplicable pattern: " + pattern_type_name) {}

const char* InapplicablePattern::what() const noexcept { return message_.c_str(); }

} // namespace kx::information_model::pattern_type
