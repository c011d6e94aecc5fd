/*
 * Provides a generic Extension pattern, typed by whatever PatternType its caller passes, and
 * Extensions, a COLLECTION_EXTENSION collection that stores extensions by name in its own domain.
 */
#include "kx/information_model/pattern/extension.hpp"

#include <utility>

namespace kx::information_model::pattern {

// Any pattern type is accepted, and the domain is created with an empty description.
Extension::Extension(pattern_type::PatternType pattern_type) : Pattern(std::move(pattern_type), "", std::nullopt) {}

// std::nullopt as the expected type skips the type check.
Extension::Extension(Domain& domain, const std::optional<pattern_type::PatternType>& expected) : Pattern(domain, expected) {}

Extensions::Extensions()
    : Pattern(pattern_type::COLLECTION_EXTENSION, "Contains a collection of extensions.", std::nullopt), Collection(get_domain(), ".") {}

Extensions::Extensions(Domain& domain)
    : Pattern(domain, pattern_type::COLLECTION_EXTENSION), Collection(get_domain(), ".") {}

// Delegates to the collection's put_element, and the result comes back as an Extension.
Extension Extensions::put_extension(const Name& name, const Extension& extension) { return put_element(name, extension); }

} // namespace kx::information_model::pattern
