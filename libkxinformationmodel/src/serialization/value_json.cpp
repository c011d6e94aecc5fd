/*
 * Converts model Values to and from nlohmann JSON. Each direction dispatches on the value's
 * VALUE_TYPE through detail::with_representation, which hands a lambda a tag whose type is the C++
 * representation of that type. A scalar maps to one JSON element and an array to a JSON array of
 * such elements. On output, integers widen to 64 bits, times and durations become ISO 8601
 * strings, paths become their text and symbols their name. On input, a symbol is found by list
 * name, or in value_from_json_like through an existing value's symbol, and an array of symbols
 * must hold at least one element.
 */
#include "kx/information_model/serialization/value_json.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "../structure/value_dispatch.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/structure/symbol_list_values.hpp"

namespace kx::information_model::serialization {

namespace {

using nlohmann::json;

json element_to_json(bool value) { return value; }
json element_to_json(const std::string& value) { return value; }
json element_to_json(float value) { return static_cast<double>(value); }
json element_to_json(double value) { return value; }
json element_to_json(TimePoint value) { return to_iso8601_string(value); }
json element_to_json(Duration value) { return to_iso8601_string(value); }
json element_to_json(const Path& value) { return value.as_string(); }
json element_to_json(const AbsolutePath& value) { return value.as_string(); }
json element_to_json(const SymbolInfo& value) { return value.get_name(); }

// Signed types widen to int64_t and unsigned ones to uint64_t, so the JSON number keeps its sign
// kind; bool never reaches here, because its non-template overload is an exact match.
template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
json element_to_json(T value) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<std::int64_t>(value);
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

// Whether a finite double truncates to a value of T; a cast outside that range is undefined.
template <typename T>
bool fits(double number) {
  if (!std::isfinite(number)) {
    return false;
  }
  if constexpr (std::is_floating_point_v<T>) {
    return std::fabs(number) <= static_cast<double>(std::numeric_limits<T>::max());
  } else {
    // -2^(N-1) - 1 < number < 2^(N-1) for signed, -1 < number < 2^N for unsigned.
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    // Example for uint8_t: digits is 8, so upper is 256 and lower is -1; 255.9 passes and
    // truncates to 255, -0.5 passes and truncates to 0, and 256.0 fails.
    const double lower = std::is_signed_v<T> ? -upper - 1.0 : -1.0;
    return number > lower && number < upper;
  }
}

// Integers are cast as the JSON library casts them (a narrower type wraps); the library also
// takes true and false for the types other than the 64-bit ones and double. A floating-point
// number must fit the target.
template <typename T>
T number_from_json(const json& element) {
  // A double target skips the check, since get<double> takes integer and floating JSON numbers
  // alike.
  if constexpr (!std::is_same_v<T, double>) {
    if (element.is_number_float()) {
      const double number = element.get<double>();
      if (!fits<T>(number)) {
        throw BadValueTypeException();
      }
      return static_cast<T>(number);
    }
  }
  return element.get<T>();
}

template <typename T>
T element_from_json(const json& element, const std::string& list_name) {
  // bool is tested before the arithmetic branch because bool is arithmetic; otherwise it would
  // take floating-point numbers through number_from_json.
  if constexpr (std::is_same_v<T, bool>) {
    return element.get<bool>();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return number_from_json<T>(element);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return element.get<std::string>();
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return date_time_from_iso8601_string(element.get<std::string>());
  } else if constexpr (std::is_same_v<T, Duration>) {
    return duration_from_iso8601_string(element.get<std::string>());
  } else if constexpr (std::is_same_v<T, Path>) {
    return Path(element.get<std::string>());
  } else if constexpr (std::is_same_v<T, AbsolutePath>) {
    return AbsolutePath(element.get<std::string>());
  } else {
    static_assert(std::is_same_v<T, SymbolInfo>);
    // list_name is read only here; every other type ignores it.
    return symbol_list::get_symbol_info(list_name, element.get<std::string>());
  }
}

// Rejects a non-array with BadValueTypeException before its size or elements are read.
const json& check_array(const json& value) {
  if (!value.is_array()) {
    throw BadValueTypeException();
  }
  return value;
}

// An array of symbols takes its first element as the prototype of its list.
Value symbol_array(std::vector<SymbolInfo> elements) {
  if (elements.empty()) {
    throw std::out_of_range("An array of symbols needs at least one element");
  }
  SymbolInfo prototype = elements.front();
  return Value(prototype, std::move(elements));
}

} // namespace

// Builds a label of "seq/" for arrays plus the type name, then "/" and the symbol list name for
// symbol values.
std::string value_type_text(const Value& value) {
  const ValueTypeInfo& info = value.get_type_info();
  std::string text = info.is_array() ? "seq/" : "";
  text += value_type_name(info.get_type());
  if (info.get_type() == VALUE_TYPE::SYMBOL_LIST) {
    text += '/';
    text += value.get_symbol_info().get_list_name();
  }
  return text;
}

json value_to_json(const Value& value) {
  const ValueTypeInfo& info = value.get_type_info();
  return detail::with_representation(info.get_type(), [&](auto tag) -> json {
    using T = typename decltype(tag)::type;
    if (!info.is_array()) {
      return element_to_json(value.get<T>());
    }
    json array = json::array();
    if constexpr (std::is_same_v<T, SymbolInfo>) {
      // Symbol arrays are stored as a pair whose second member holds the elements, and only their
      // names are written.
      for (const SymbolInfo& element : value.get<Value::SymbolArray>().second) {
        array.push_back(element_to_json(element));
      }
    } else {
      for (const auto& element : value.get<std::vector<T>>()) {
        // The cast makes the overload for T itself be chosen for each element.
        array.push_back(element_to_json(static_cast<T>(element)));
      }
    }
    return array;
  });
}

Value value_from_json(const ValueTypeInfo& type_info, const std::string& list_name, const json& json_value) {
  return detail::with_representation(type_info.get_type(), [&](auto tag) -> Value {
    using T = typename decltype(tag)::type;
    if (!type_info.is_array()) {
      return Value(element_from_json<T>(json_value, list_name));
    }
    std::vector<T> elements;
    elements.reserve(check_array(json_value).size());
    for (const json& element : json_value) {
      elements.push_back(element_from_json<T>(element, list_name));
    }
    if constexpr (std::is_same_v<T, SymbolInfo>) {
      return symbol_array(std::move(elements));
    } else {
      return Value(std::move(elements));
    }
  });
}

// Non-symbol types need no list, so an empty name is passed. Symbol names are resolved through the
// like value's symbol instead of a list lookup, which keeps the result on that symbol's list. An
// empty JSON array of symbols still throws std::out_of_range from symbol_array.
Value value_from_json_like(const Value& like, const json& json_value) {
  const ValueTypeInfo& info = like.get_type_info();
  if (info.get_type() != VALUE_TYPE::SYMBOL_LIST) {
    return value_from_json(info, "", json_value);
  }
  if (!info.is_array()) {
    const SymbolInfo& symbol = like.get<SymbolInfo>();
    return Value(symbol.from_symbol_name(json_value.get<std::string>()));
  }
  const SymbolInfo& prototype = like.get_symbol_info();
  std::vector<SymbolInfo> elements;
  for (const json& element : check_array(json_value)) {
    elements.push_back(prototype.from_symbol_name(element.get<std::string>()));
  }
  return symbol_array(std::move(elements));
}

} // namespace kx::information_model::serialization
