/*
 * Maps a runtime VALUE_TYPE to a C++ representation type so that generic code is written once. A
 * caller passes a generic lambda taking a TypeTag, reads the type from it, and with_representation
 * calls it with the tag for the matching case. is_implemented and check_implemented answer yes or
 * no, or throw, without calling anything; they refuse UNKNOWN, DECIMAL, ATTACHMENT and any number
 * at or beyond VALUE_TYPE_COUNT.
 */
#pragma once

#include <stdexcept>

#include "kx/information_model/structure/value.hpp"

namespace kx::information_model::detail {

// An empty carrier of a type, so that a generic lambda can receive a type as an ordinary argument
// and recover it through the nested alias.
template <typename T>
struct TypeTag {
  using type = T;
};

/// Whether the value type has operations at all.
inline bool is_implemented(VALUE_TYPE type) {
  // A number cast into VALUE_TYPE at or beyond VALUE_TYPE_COUNT also counts as not implemented.
  return type != VALUE_TYPE::UNKNOWN && type != VALUE_TYPE::DECIMAL && type != VALUE_TYPE::ATTACHMENT &&
         static_cast<std::uint32_t>(type) < VALUE_TYPE_COUNT;
}

inline void check_implemented(VALUE_TYPE type) {
  if (!is_implemented(type)) {
    throw std::logic_error("Not implemented");
  }
}

/// Calls f with a TypeTag of the single representation of the value type; std::logic_error
/// "Not implemented" for a type without one.
template <typename F>
decltype(auto) with_representation(VALUE_TYPE type, F&& f) {
  // Because the return type is deduced with decltype(auto), f must return the same type for every
  // tag below; f is called once or the function throws.
  switch (type) {
  case VALUE_TYPE::BOOLEAN: return f(TypeTag<bool>{});
  case VALUE_TYPE::STRING: return f(TypeTag<std::string>{});
  case VALUE_TYPE::DOUBLE: return f(TypeTag<double>{});
  case VALUE_TYPE::FLOAT: return f(TypeTag<float>{});
  case VALUE_TYPE::LONG: return f(TypeTag<std::int64_t>{});
  case VALUE_TYPE::INT: return f(TypeTag<std::int32_t>{});
  case VALUE_TYPE::SHORT: return f(TypeTag<std::int16_t>{});
  case VALUE_TYPE::BYTE: return f(TypeTag<std::int8_t>{});
  case VALUE_TYPE::UNSIGNED_LONG: return f(TypeTag<std::uint64_t>{});
  case VALUE_TYPE::UNSIGNED_INT: return f(TypeTag<std::uint32_t>{});
  case VALUE_TYPE::UNSIGNED_SHORT: return f(TypeTag<std::uint16_t>{});
  case VALUE_TYPE::UNSIGNED_BYTE: return f(TypeTag<std::uint8_t>{});
  case VALUE_TYPE::DATE_TIME: return f(TypeTag<TimePoint>{});
  case VALUE_TYPE::DURATION: return f(TypeTag<Duration>{});
  case VALUE_TYPE::PATH: return f(TypeTag<Path>{});
  case VALUE_TYPE::ABSOLUTE_PATH: return f(TypeTag<AbsolutePath>{});
  case VALUE_TYPE::SYMBOL_LIST: return f(TypeTag<SymbolInfo>{});
  // These cases leave the switch and reach the throw below, as does any value that has no case
  // label.
  case VALUE_TYPE::UNKNOWN:
  case VALUE_TYPE::DECIMAL:
  case VALUE_TYPE::ATTACHMENT:
    break;
  }
  throw std::logic_error("Not implemented");
}

} // namespace kx::information_model::detail
