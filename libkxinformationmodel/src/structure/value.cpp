/*
 * Holds one typed value: a variant content, together with a ValueTypeInfo that gives the value
 * type and whether it is an array. Constructors set both, from_list builds an array out of scalar
 * values, and assignment refuses to change the descriptor. Comparison first requires equal
 * descriptors, then visits the content and applies per-representation equal or less helpers;
 * printing visits the same way. Symbol arrays carry a prototype symbol beside the elements, so the
 * list stays known even when the array is empty.
 */
#include "kx/information_model/structure/value.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "structure/value_dispatch.hpp"

namespace kx::information_model {

namespace {

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// Equality of one representation.
template <typename T>
bool equal(const T& a, const T& b) {
  return a == b;
}

template <typename T>
bool equal(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!equal<T>(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

// The prototype is ignored; only the elements are compared.
bool equal(const Value::SymbolArray& a, const Value::SymbolArray& b) { return equal(a.second, b.second); }

// Natural order of one representation.
template <typename T>
bool less(const T& a, const T& b) {
  return a < b;
}

template <>
bool less<AbsolutePath>(const AbsolutePath& a, const AbsolutePath& b) {
  return a.as_string() < b.as_string();
}

// The first pair of unequal elements decides; a proper prefix is less.
template <typename T>
bool less(const std::vector<T>& a, const std::vector<T>& b) {
  // For example [1, 2] is less than [1, 3], and [1, 2] is less than [1, 2, 0].
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!equal<T>(a[i], b[i])) {
      return less<T>(a[i], b[i]);
    }
  }
  return a.size() < b.size();
}

bool less(const Value::SymbolArray& a, const Value::SymbolArray& b) { return less(a.second, b.second); }

template <typename T>
void print(std::ostream& os, const T& value) {
  os << value;
}

// Byte types are printed as numbers rather than characters.
void print(std::ostream& os, std::int8_t value) { os << static_cast<int>(value); }
void print(std::ostream& os, std::uint8_t value) { os << static_cast<unsigned int>(value); }
void print(std::ostream& os, float value) { os << static_cast<double>(value); }
void print(std::ostream& os, const Duration& value) { os << to_prettified_string(value); }
void print(std::ostream& os, const TimePoint& value) { os << to_iso8601_string(value); }
void print(std::ostream& os, const Path& value) { os << value.as_string(); }
void print(std::ostream& os, const AbsolutePath& value) { os << value.as_string(); }

template <typename T>
void print(std::ostream& os, const std::vector<T>& values) {
  os << '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) {
      os << ", ";
    }
    // The cast turns a std::vector<bool> element proxy into a bool, so the bool overload is
    // chosen.
    print(os, static_cast<const T&>(values[i]));
  }
  os << ']';
}

void print(std::ostream& os, const Value::SymbolArray& values) { print(os, values.second); }

// Descriptors must match exactly, array flag included, before the type is checked as implemented.
void check_comparable(const ValueTypeInfo& a, const ValueTypeInfo& b) {
  if (a != b) {
    throw BadValueTypeException();
  }
  detail::check_implemented(a.get_type());
}

// Applies f to the equal representations of two values of one descriptor.
template <typename F>
bool compare(const Value::Content& a, const Value::Content& b, F&& f) {
  return std::visit(
      [&](const auto& left) -> bool {
        using T = std::decay_t<decltype(left)>;
        // The two contents must hold the same alternative, otherwise the comparison throws.
        const T* right = std::get_if<T>(&b);
        if (right == nullptr) {
          throw BadValueTypeException();
        }
        return f(left, *right);
      },
      a);
}

} // namespace

// A non-array boolean false, with the descriptor type UNKNOWN.
Value::Value() : content_(false), type_info_(VALUE_TYPE::UNKNOWN, false) {}

Value::Value(Content content, ValueTypeInfo type_info) : content_(std::move(content)), type_info_(type_info) {}

// Each represented type gets a scalar and an array constructor with the matching descriptor.
#define KX_VALUE_CONSTRUCTORS(T, TYPE)                                                                      \
  Value::Value(T value) : content_(std::in_place_type<T>, std::move(value)), type_info_(VALUE_TYPE::TYPE, false) {} \
  Value::Value(std::vector<T> values)                                                                       \
      : content_(std::in_place_type<std::vector<T>>, std::move(values)), type_info_(VALUE_TYPE::TYPE, true) {}

KX_VALUE_CONSTRUCTORS(bool, BOOLEAN)
KX_VALUE_CONSTRUCTORS(std::int8_t, BYTE)
KX_VALUE_CONSTRUCTORS(std::uint8_t, UNSIGNED_BYTE)
KX_VALUE_CONSTRUCTORS(std::int16_t, SHORT)
KX_VALUE_CONSTRUCTORS(std::uint16_t, UNSIGNED_SHORT)
KX_VALUE_CONSTRUCTORS(std::int32_t, INT)
KX_VALUE_CONSTRUCTORS(std::uint32_t, UNSIGNED_INT)
KX_VALUE_CONSTRUCTORS(std::int64_t, LONG)
KX_VALUE_CONSTRUCTORS(std::uint64_t, UNSIGNED_LONG)
KX_VALUE_CONSTRUCTORS(float, FLOAT)
KX_VALUE_CONSTRUCTORS(double, DOUBLE)
KX_VALUE_CONSTRUCTORS(std::string, STRING)
KX_VALUE_CONSTRUCTORS(Duration, DURATION)
KX_VALUE_CONSTRUCTORS(TimePoint, DATE_TIME)
KX_VALUE_CONSTRUCTORS(Path, PATH)
KX_VALUE_CONSTRUCTORS(AbsolutePath, ABSOLUTE_PATH)

#undef KX_VALUE_CONSTRUCTORS

Value::Value(const char* value) : Value(std::string(value)) {}

// A single symbol carries its own list.
Value::Value(SymbolInfo value)
    : content_(std::in_place_type<SymbolInfo>, value), type_info_(VALUE_TYPE::SYMBOL_LIST, false) {}

// The prototype keeps the symbol list known even when the array is empty.
Value::Value(SymbolInfo prototype, std::vector<SymbolInfo> elements)
    : content_(std::in_place_type<SymbolArray>, prototype, std::move(elements)),
      type_info_(VALUE_TYPE::SYMBOL_LIST, true) {}

// Builds an array from the list; the element type is taken from it.
Value::Value(const std::vector<Value>& values) : Value(from_list(values)) {}

Value::Value(std::initializer_list<Value> values) : Value(std::vector<Value>(values)) {}

Value Value::from_list(const std::vector<Value>& values) {
  // An empty list gives no element type to build from.
  if (values.empty()) {
    throw std::invalid_argument("Vector of values cannot be empty!");
  }
  const Value& last = values.back();
  if (last.type_info_.is_array()) {
    throw BadValueTypeException();
  }
  // The last element decides the type; every element must then hold that same representation.
  const VALUE_TYPE type = last.type_info_.get_type();
  detail::check_implemented(type);
  return detail::with_representation(type, [&](auto tag) -> Value {
    using T = typename decltype(tag)::type;
    std::vector<T> elements;
    elements.reserve(values.size());
    for (const Value& value : values) {
      const T* element = std::get_if<T>(&value.content_);
      if (element == nullptr) {
        throw BadValueTypeException();
      }
      elements.push_back(*element);
    }
    // All symbols must share one list, and the first one becomes the prototype.
    if constexpr (std::is_same_v<T, SymbolInfo>) {
      const std::string& list_name = elements.front().get_list_name();
      for (const SymbolInfo& element : elements) {
        if (element.get_list_name() != list_name) {
          throw BadValueTypeException();
        }
      }
      SymbolInfo prototype = elements.front();
      return Value(prototype, std::move(elements));
    } else {
      return Value(std::move(elements));
    }
  });
}

Value& Value::operator=(Value other) {
  // The descriptor is fixed: assignment replaces only the content.
  if (type_info_ != other.type_info_) {
    throw BadValueTypeException();
  }
  detail::check_implemented(type_info_.get_type());
  // Symbol values must also come from the same list; for arrays the prototype is compared.
  if (type_info_.get_type() == VALUE_TYPE::SYMBOL_LIST &&
      get_symbol_info().get_list_name() != other.get_symbol_info().get_list_name()) {
    throw BadValueTypeException();
  }
  content_ = std::move(other.content_);
  return *this;
}

Value& Value::reset() {
  detail::check_implemented(type_info_.get_type());
  // A single absolute path or symbol has no empty value to reset to, so these throw.
  if (!type_info_.is_array() &&
      (type_info_.get_type() == VALUE_TYPE::ABSOLUTE_PATH || type_info_.get_type() == VALUE_TYPE::SYMBOL_LIST)) {
    throw BadValueTypeException();
  }
  Content fresh = std::visit(
      [](const auto& held) -> Content {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, SymbolArray>) {
          // A symbol array resets to empty but keeps its prototype and so its list.
          return SymbolArray(held.first, {});
        } else if constexpr (std::is_default_constructible_v<T>) {
          return Content(std::in_place_type<T>);
        } else {
          throw BadValueTypeException();
        }
      },
      content_);
  // Goes through operator=, so the usual descriptor checks apply.
  return *this = Value(std::move(fresh), type_info_);
}

// Gives the symbol of a scalar, or the prototype of an array.
const SymbolInfo& Value::get_symbol_info() const {
  if (type_info_.get_type() == VALUE_TYPE::SYMBOL_LIST) {
    if (const SymbolInfo* symbol = std::get_if<SymbolInfo>(&content_)) {
      return *symbol;
    }
    if (const SymbolArray* symbols = std::get_if<SymbolArray>(&content_)) {
      return symbols->first;
    }
  }
  throw BadValueTypeException();
}

// Throws instead of returning false when the descriptors differ.
bool operator==(const Value& a, const Value& b) {
  check_comparable(a.type_info_, b.type_info_);
  return compare(a.content_, b.content_, [](const auto& left, const auto& right) { return equal(left, right); });
}

bool operator!=(const Value& a, const Value& b) { return !(a == b); }

bool operator<(const Value& a, const Value& b) {
  check_comparable(a.type_info_, b.type_info_);
  return compare(a.content_, b.content_, [](const auto& left, const auto& right) { return less(left, right); });
}

// The other orderings are all derived from operator<.
bool operator<=(const Value& a, const Value& b) { return !(b < a); }

bool operator>(const Value& a, const Value& b) { return b < a; }

bool operator>=(const Value& a, const Value& b) { return !(a < b); }

std::ostream& operator<<(std::ostream& os, const Value& value) {
  detail::check_implemented(value.type_info_.get_type());
  std::visit([&](const auto& held) { print(os, held); }, value.content_);
  return os;
}

} // namespace kx::information_model
