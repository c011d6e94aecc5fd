#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_info.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/structure/value_type_info.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::pattern::detail {

/// How a C++ type maps onto the model's Value: its type descriptor, the value a created child
/// holds, and the typed read and write. Defined for the types that pattern children use.
template <typename T, typename = void>
struct ValueTraits;

template <typename T, VALUE_TYPE TYPE, bool IS_ARRAY>
struct PlainValueTraits {
  static constexpr ValueTypeInfo type_info() noexcept { return ValueTypeInfo(TYPE, IS_ARRAY); }
  static Value created() { return Value(T{}); }
  static Value to_value(T value) { return Value(std::move(value)); }
  /// BadValueTypeException when the value holds another representation.
  static T from_value(const Value& value) { return value.get<T>(); }
};

template <> struct ValueTraits<bool> : PlainValueTraits<bool, VALUE_TYPE::BOOLEAN, false> {};
template <> struct ValueTraits<std::int32_t> : PlainValueTraits<std::int32_t, VALUE_TYPE::INT, false> {};
template <> struct ValueTraits<std::uint32_t> : PlainValueTraits<std::uint32_t, VALUE_TYPE::UNSIGNED_INT, false> {};
template <> struct ValueTraits<double> : PlainValueTraits<double, VALUE_TYPE::DOUBLE, false> {};
template <> struct ValueTraits<std::string> : PlainValueTraits<std::string, VALUE_TYPE::STRING, false> {};
template <> struct ValueTraits<Duration> : PlainValueTraits<Duration, VALUE_TYPE::DURATION, false> {};
// A created time point is the clock's epoch.
template <> struct ValueTraits<TimePoint> : PlainValueTraits<TimePoint, VALUE_TYPE::DATE_TIME, false> {};
template <> struct ValueTraits<Path> : PlainValueTraits<Path, VALUE_TYPE::PATH, false> {};
template <>
struct ValueTraits<std::vector<double>> : PlainValueTraits<std::vector<double>, VALUE_TYPE::DOUBLE, true> {};
template <>
struct ValueTraits<std::vector<std::string>>
    : PlainValueTraits<std::vector<std::string>, VALUE_TYPE::STRING, true> {};
template <>
struct ValueTraits<std::vector<Duration>> : PlainValueTraits<std::vector<Duration>, VALUE_TYPE::DURATION, true> {};
template <>
struct ValueTraits<std::vector<std::uint32_t>>
    : PlainValueTraits<std::vector<std::uint32_t>, VALUE_TYPE::UNSIGNED_INT, true> {};
template <>
struct ValueTraits<std::vector<Path>> : PlainValueTraits<std::vector<Path>, VALUE_TYPE::PATH, true> {};
template <>
struct ValueTraits<std::vector<AbsolutePath>>
    : PlainValueTraits<std::vector<AbsolutePath>, VALUE_TYPE::ABSOLUTE_PATH, true> {};

/// A symbol list enumeration: a single symbol of its list, created with the value 0.
template <typename E>
struct ValueTraits<E, std::enable_if_t<symbol_list::is_symbol_list_v<E>>> {
  static constexpr ValueTypeInfo type_info() noexcept { return ValueTypeInfo(VALUE_TYPE::SYMBOL_LIST, false); }
  static Value created() { return Value(SymbolInfo(static_cast<E>(0))); }
  static Value to_value(E value) { return Value(SymbolInfo(value)); }
  /// BadValueTypeException for another type or a symbol of another list.
  static E from_value(const Value& value) { return value.get_symbol<E>(); }
};

/// A list of symbols of E's list, created empty.
template <typename E>
struct ValueTraits<std::vector<E>, std::enable_if_t<symbol_list::is_symbol_list_v<E>>> {
  static constexpr ValueTypeInfo type_info() noexcept { return ValueTypeInfo(VALUE_TYPE::SYMBOL_LIST, true); }
  static Value created() { return to_value({}); }
  static Value to_value(const std::vector<E>& values) {
    std::vector<SymbolInfo> symbols;
    symbols.reserve(values.size());
    for (E value : values) {
      symbols.emplace_back(value);
    }
    return Value(SymbolInfo(static_cast<E>(0)), std::move(symbols));
  }
  /// BadValueTypeException for another type or symbols of another list.
  static std::vector<E> from_value(const Value& value) {
    const auto& array = value.get<Value::SymbolArray>();
    if (array.first.get_list_name() != symbol_list::list_name<E>()) {
      throw BadValueTypeException();
    }
    std::vector<E> result;
    result.reserve(array.second.size());
    for (const SymbolInfo& symbol : array.second) {
      result.push_back(*static_cast<const E*>(symbol.get_concept().get_symbol_address()));
    }
    return result;
  }
};

/// The untyped view: any value passes unchanged; a created child holds the default Value
/// ("unknown").
template <>
struct ValueTraits<Value> {
  static Value created() { return Value(); }
  static Value to_value(Value value) { return value; }
  static Value from_value(const Value& value) { return value; }
};

/// Whether values of this type have operations at all ("unknown", "decimal" and "attachment"
/// have none).
inline bool has_operations(VALUE_TYPE type) noexcept {
  return type != VALUE_TYPE::UNKNOWN && type != VALUE_TYPE::DECIMAL && type != VALUE_TYPE::ATTACHMENT;
}

/// Equality that never throws for values of different kinds: a different value type, array flag
/// or symbol list makes two values unequal. Values without operations still fail in the core.
bool values_equal(const Value& a, const Value& b);

} // namespace kx::information_model::pattern::detail
