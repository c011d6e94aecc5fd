/*
 * PatternType is a named pattern type. Two types are equal when their names match, and ancestry is
 * recorded by name in the PatternTypeInheritance registry. Helper functions build names under the
 * common prefix, including collection types named after their element type.
 */
#include "kx/information_model/pattern/pattern_type.hpp"

#include "kx/information_model/pattern/pattern_type_inheritance.hpp"

namespace kx::information_model::pattern_type {

// Each construction with a parent records that link in the shared registry. Even a temporary
// PatternType built with a parent adds the edge.
PatternType::PatternType(const std::string& name, const std::optional<PatternType>& parent) : name_(name) {
  if (parent) {
    PatternTypeInheritance::set_is_child_of(*this, *parent);
  }
}

bool PatternType::is_base_of(const PatternType& other) const {
  return PatternTypeInheritance::is_base_of(*this, other);
}

// Equality compares names only, and ignores any parent links.
bool operator==(const PatternType& a, const PatternType& b) { return a.get_name() == b.get_name(); }

bool operator!=(const PatternType& a, const PatternType& b) { return !(a == b); }

// For example, the short name Foo gives common.Foo.
PatternType make_common_pattern_type(const std::string& short_name, const std::optional<PatternType>& parent) {
  return PatternType("common." + short_name, parent);
}

// For example, an element named common.Foo gives common.Collection[common.Foo].
PatternType make_collection_pattern_type(const PatternType& element, const std::optional<PatternType>& parent) {
  return PatternType("common.Collection[" + element.get_name() + "]", parent);
}

} // namespace kx::information_model::pattern_type
