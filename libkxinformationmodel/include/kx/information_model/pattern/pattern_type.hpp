#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/inapplicable_pattern.hpp"

namespace kx::information_model::pattern_type {

/// The full name of a domain's pattern type, such as "common.Device". Two types are the same
/// exactly when their names are equal.
class PatternType {
public:
  /// Stores the name unchanged; with a parent, also records the pair in the inheritance table.
  PatternType(const std::string& name, const std::optional<PatternType>& parent = std::nullopt);

  const std::string& get_name() const noexcept { return name_; }

private:
  std::string name_;
};

bool operator==(const PatternType& a, const PatternType& b);
bool operator!=(const PatternType& a, const PatternType& b);

/// The type named "common." followed by the short name, built with that parent.
PatternType make_common_pattern_type(const std::string& short_name,
                                     const std::optional<PatternType>& parent = std::nullopt);

// Built in every unit that includes this header, parents first.
const PatternType ANY = make_common_pattern_type("Any", std::nullopt);
const PatternType COMPONENT = make_common_pattern_type("Component", ANY);
const PatternType DEVICE = make_common_pattern_type("Device", COMPONENT);
const PatternType SYSTEM = make_common_pattern_type("System", ANY);
const PatternType UNIT = make_common_pattern_type("Unit", ANY);

} // namespace kx::information_model::pattern_type
