#pragma once

#include <map>
#include <set>
#include <string>

namespace kx::information_model::pattern_type {

class PatternType;

/// The process-wide table of which pattern type derives from which. It is filled while the
/// pattern-type constants are built during static initialisation and only read afterwards, so it
/// has no lock.
class PatternTypeInheritance {
public:
  /// Parent links followed by one look-up; a longer chain (only a cycle) counts as unrelated.
  static constexpr int MAX_PARENT_LINKS = 64;

  static PatternTypeInheritance& getInstance();

  /// Records that child derives from parent; a pair already recorded changes nothing.
  static void set_is_child_of(const PatternType& child, const PatternType& parent);
  /// True when base is derived itself or one of its ancestors (by name).
  static bool is_base_of(const PatternType& base, const PatternType& derived);

  void set_is_child_of_impl(const std::string& child, std::string parent);
  bool is_base_of_impl(const std::string& base, const std::string& derived) const;

private:
  PatternTypeInheritance() = default;
  bool is_base_of_within(const std::string& base, const std::string& derived, int links_left) const;

  std::map<std::string, std::set<std::string>> parents_;
};

} // namespace kx::information_model::pattern_type
