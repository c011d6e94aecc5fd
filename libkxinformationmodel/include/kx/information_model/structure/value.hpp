#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_info.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value_type.hpp"
#include "kx/information_model/structure/value_type_info.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model {

/// The typed value of the model: one representation chosen by its ValueTypeInfo. Strictly
/// typed: comparing or assigning values of different descriptors throws BadValueTypeException;
/// conversion is explicit (convert, assign with its conversion flag). Values of the types
/// "unknown", "decimal" and "attachment" have no operations: std::logic_error "Not implemented".
class Value {
public:
  /// A symbol array: the prototype names the list, also when there are no elements.
  using SymbolArray = std::pair<SymbolInfo, std::vector<SymbolInfo>>;

  using Content =
      std::variant<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                   std::int64_t, std::uint64_t, float, double, std::string, Duration, TimePoint, Path,
                   AbsolutePath, SymbolInfo, std::vector<bool>, std::vector<std::int8_t>,
                   std::vector<std::uint8_t>, std::vector<std::int16_t>, std::vector<std::uint16_t>,
                   std::vector<std::int32_t>, std::vector<std::uint32_t>, std::vector<std::int64_t>,
                   std::vector<std::uint64_t>, std::vector<float>, std::vector<double>,
                   std::vector<std::string>, std::vector<Duration>, std::vector<TimePoint>, std::vector<Path>,
                   std::vector<AbsolutePath>, SymbolArray>;

  /// Type "unknown", holding false.
  Value();

  Value(bool value);
  Value(std::int8_t value);
  Value(std::uint8_t value);
  Value(std::int16_t value);
  Value(std::uint16_t value);
  Value(std::int32_t value);
  Value(std::uint32_t value);
  Value(std::int64_t value);
  Value(std::uint64_t value);
  Value(float value);
  Value(double value);
  Value(std::string value);
  /// A text, so that a literal never becomes a boolean.
  Value(const char* value);
  Value(Duration value);
  Value(TimePoint value);
  Value(Path value);
  Value(AbsolutePath value);
  Value(SymbolInfo value);

  Value(std::vector<bool> values);
  Value(std::vector<std::int8_t> values);
  Value(std::vector<std::uint8_t> values);
  Value(std::vector<std::int16_t> values);
  Value(std::vector<std::uint16_t> values);
  Value(std::vector<std::int32_t> values);
  Value(std::vector<std::uint32_t> values);
  Value(std::vector<std::int64_t> values);
  Value(std::vector<std::uint64_t> values);
  Value(std::vector<float> values);
  Value(std::vector<double> values);
  Value(std::vector<std::string> values);
  Value(std::vector<Duration> values);
  Value(std::vector<TimePoint> values);
  Value(std::vector<Path> values);
  Value(std::vector<AbsolutePath> values);
  /// A symbol array of the prototype's list; the elements may be empty.
  Value(SymbolInfo prototype, std::vector<SymbolInfo> elements);

  /// An array of the type of the last element, built from single values in order. Throws
  /// std::invalid_argument "Vector of values cannot be empty!" for an empty list,
  /// BadValueTypeException when the last element is an array, an element holds another
  /// representation or symbols belong to different lists.
  Value(const std::vector<Value>& values);
  /// Brace initialisation from values builds an array, also from one element (from exactly one
  /// Value, clang copies it instead: write std::initializer_list<Value>{v} there).
  Value(std::initializer_list<Value> values);

  Value(const Value& other) = default;
  Value(Value&& other) noexcept = default;
  ~Value() = default;

  /// Replaces the content; the descriptors (and for symbols the list names) must be equal.
  Value& operator=(Value other);
  /// Assigns other, converted first to this value's type when convert is set.
  Value& assign(Value&& other, bool convert);
  Value& assign(const Value& other, bool convert);
  /// The default of the value's own descriptor: false, 0, the empty text, zero time, the empty
  /// path, the empty array (a symbol array keeps its prototype). A single "absolutePath" or
  /// "symbollist" value has no default: BadValueTypeException.
  Value& reset();
  /// Changes the value type in place by a widening numeric conversion, element by element for
  /// arrays. BadValueTypeException for a pair without a conversion; std::logic_error
  /// "Not implemented" for "unknown", "decimal", "attachment" or no value type at all. On
  /// failure the value is unchanged.
  Value& convert(const VALUE_TYPE& target);

  const ValueTypeInfo& get_type_info() const noexcept { return type_info_; }

  /// The held representation T; BadValueTypeException when the value holds another one.
  template <typename T, std::enable_if_t<!symbol_list::is_symbol_list_v<T>, int> = 0>
  T& get() {
    if (T* held = std::get_if<T>(&content_)) {
      return *held;
    }
    throw BadValueTypeException();
  }

  template <typename T, std::enable_if_t<!symbol_list::is_symbol_list_v<T>, int> = 0>
  const T& get() const {
    if (const T* held = std::get_if<T>(&content_)) {
      return *held;
    }
    throw BadValueTypeException();
  }

  /// The enumerator of a single symbol of E's list, as get_symbol<E>.
  template <typename E, std::enable_if_t<symbol_list::is_symbol_list_v<E>, int> = 0>
  E get() const {
    return get_symbol<E>();
  }

  /// The symbol of a single symbol value, or the prototype of a symbol array.
  /// BadValueTypeException for a value of another type.
  const SymbolInfo& get_symbol_info() const;

  /// The enumerator held by a single symbol of E's list; BadValueTypeException otherwise.
  template <typename E>
  E get_symbol() const {
    static_assert(symbol_list::is_symbol_list_v<E>, "not a symbol list enumeration");
    const SymbolInfo* symbol = std::get_if<SymbolInfo>(&content_);
    if (symbol == nullptr || symbol->get_list_name() != symbol_list::list_name<E>()) {
      throw BadValueTypeException();
    }
    return *static_cast<const E*>(symbol->get_concept().get_symbol_address());
  }

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator<(const Value& a, const Value& b);
  friend std::ostream& operator<<(std::ostream& os, const Value& value);

private:
  Value(Content content, ValueTypeInfo type_info);
  static Value from_list(const std::vector<Value>& values);

  Content content_;
  ValueTypeInfo type_info_;
};

/// Equality of two values of one descriptor; BadValueTypeException for different descriptors.
bool operator==(const Value& a, const Value& b);
bool operator!=(const Value& a, const Value& b);
/// Natural order of one descriptor, arrays lexicographically; BadValueTypeException for
/// different descriptors.
bool operator<(const Value& a, const Value& b);
bool operator<=(const Value& a, const Value& b);
bool operator>(const Value& a, const Value& b);
bool operator>=(const Value& a, const Value& b);
/// Numbers in decimal (bytes too), texts raw, time points and durations as their ISO and
/// prettified texts, arrays as "[a, b]".
std::ostream& operator<<(std::ostream& os, const Value& value);

} // namespace kx::information_model
