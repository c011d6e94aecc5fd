#pragma once

#include "kx/information_model/structure/value_type.hpp"

namespace kx::information_model {

/// The type descriptor of a value: its value type and whether it is an array of that type.
class ValueTypeInfo {
public:
  constexpr ValueTypeInfo(VALUE_TYPE type, bool is_array) noexcept : type_(type), is_array_(is_array) {}

  constexpr VALUE_TYPE get_type() const noexcept { return type_; }
  constexpr bool is_array() const noexcept { return is_array_; }

private:
  VALUE_TYPE type_;
  bool is_array_;
};

constexpr bool operator==(const ValueTypeInfo& a, const ValueTypeInfo& b) noexcept {
  return a.get_type() == b.get_type() && a.is_array() == b.is_array();
}

constexpr bool operator!=(const ValueTypeInfo& a, const ValueTypeInfo& b) noexcept { return !(a == b); }

} // namespace kx::information_model
