/*
 * Compares two values strictly: differing type info, or symbol lists with different list names,
 * count as unequal before the values' own equality is consulted.
 */
#include "kx/information_model/pattern/detail/value_traits.hpp"

namespace kx::information_model::pattern::detail {

bool values_equal(const Value& a, const Value& b) {
  if (a.get_type_info() != b.get_type_info()) {
    return false;
  }
  if (a.get_type_info().get_type() == VALUE_TYPE::SYMBOL_LIST &&
      a.get_symbol_info().get_list_name() != b.get_symbol_info().get_list_name()) {
    return false;
  }
  return a == b;
}

} // namespace kx::information_model::pattern::detail
