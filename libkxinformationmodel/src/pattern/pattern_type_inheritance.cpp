/*
 * Process-wide registry mapping each pattern type name to its parents' names. PatternType
 * registers links when it is constructed and asks is_base_of, which searches the parents
 * transitively with a bounded depth. All public calls go through the single instance returned by
 * getInstance.
 */
#include "kx/information_model/pattern/pattern_type_inheritance.hpp"

#include <utility>

#include "kx/information_model/pattern/pattern_type.hpp"

namespace kx::information_model::pattern_type {

// A function-local static is initialized on first use, once, even when first use happens on
// several threads at the same time.
PatternTypeInheritance& PatternTypeInheritance::getInstance() {
  static PatternTypeInheritance instance;
  return instance;
}

void PatternTypeInheritance::set_is_child_of(const PatternType& child, const PatternType& parent) {
  getInstance().set_is_child_of_impl(child.get_name(), parent.get_name());
}

bool PatternTypeInheritance::is_base_of(const PatternType& base, const PatternType& derived) {
  return getInstance().is_base_of_impl(base.get_name(), derived.get_name());
}

// The parent name is taken by value so that it can be moved into the child's parent set.
void PatternTypeInheritance::set_is_child_of_impl(const std::string& child, std::string parent) {
  parents_[child].insert(std::move(parent));
}

bool PatternTypeInheritance::is_base_of_impl(const std::string& base, const std::string& derived) const {
  return is_base_of_within(base, derived, MAX_PARENT_LINKS);
}

// A registered cycle would recurse without end: beyond the limit the answer is false.
bool PatternTypeInheritance::is_base_of_within(const std::string& base, const std::string& derived,
                                               int links_left) const {
  // A type counts as its own base, and this holds even when links_left is zero.
  if (base == derived) {
    return true;
  }
  const auto entry = parents_.find(derived);
  // The limit is checked before the direct-parent test, so with no links left even a direct parent
  // yields false.
  if (entry == parents_.end() || links_left <= 0) {
    return false;
  }
  // Example: with A registered as child of B and B as child of C, is_base_of(C, A) finds only B
  // among A's parents, recurses on B, and finds C there.
  if (entry->second.count(base) != 0) {
    return true;
  }
  // Depth-first search over every parent, spending one link per step down.
  for (const std::string& parent : entry->second) {
    if (is_base_of_within(base, parent, links_left - 1)) {
      return true;
    }
  }
  return false;
}

} // namespace kx::information_model::pattern_type
