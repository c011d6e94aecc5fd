/*
 * Converts numeric values in place to a wider numeric type, scalar or array, and assigns values to
 * this one after an optional conversion. A fixed table of allowed source and target types is
 * checked first, then the content is converted element by element through the representation
 * types, and only after that are content and descriptor replaced together.
 */
#include <initializer_list>
#include <type_traits>

#include "kx/information_model/structure/value.hpp"
#include "structure/value_dispatch.hpp"

namespace kx::information_model {

namespace {

// Linear scan of the few candidates.
bool one_of(VALUE_TYPE type, std::initializer_list<VALUE_TYPE> types) {
  for (VALUE_TYPE candidate : types) {
    if (candidate == type) {
      return true;
    }
  }
  return false;
}

// The widening conversions, by target: every one keeps the value exactly, except that a negative
// number converted to a wider unsigned type wraps.
bool is_convertible(VALUE_TYPE source, VALUE_TYPE target) {
  using T = VALUE_TYPE;
  switch (target) {
  case T::DOUBLE:
    return one_of(source, {T::BOOLEAN, T::BYTE, T::UNSIGNED_BYTE, T::SHORT, T::UNSIGNED_SHORT, T::INT,
                           T::UNSIGNED_INT, T::FLOAT});
  case T::FLOAT:
    // FLOAT accepts nothing wider than 16 bits, since a float cannot hold every 32-bit integer
    // exactly; DOUBLE likewise takes nothing of 64 bits.
    return one_of(source, {T::BOOLEAN, T::BYTE, T::UNSIGNED_BYTE, T::SHORT, T::UNSIGNED_SHORT});
  case T::LONG:
  case T::UNSIGNED_LONG:
    return one_of(source,
                  {T::BOOLEAN, T::BYTE, T::UNSIGNED_BYTE, T::SHORT, T::UNSIGNED_SHORT, T::INT, T::UNSIGNED_INT});
  case T::INT:
  case T::UNSIGNED_INT:
    return one_of(source, {T::BOOLEAN, T::BYTE, T::UNSIGNED_BYTE, T::SHORT, T::UNSIGNED_SHORT});
  case T::SHORT:
  case T::UNSIGNED_SHORT:
    return one_of(source, {T::BOOLEAN, T::BYTE, T::UNSIGNED_BYTE});
  case T::UNSIGNED_BYTE:
    return source == T::BOOLEAN;
  // BOOLEAN, BYTE, strings, paths and the rest accept no conversion; equal types never reach this
  // table.
  default:
    return false;
  }
}

} // namespace

Value& Value::convert(const VALUE_TYPE& target) {
  const VALUE_TYPE source = type_info_.get_type();
  // Equal types are returned unchanged, without checking.
  if (source == target) {
    return *this;
  }
  detail::check_implemented(target);
  detail::check_implemented(source);
  if (!is_convertible(source, target)) {
    throw BadValueTypeException();
  }
  // The array flag stays; only the element type changes. For example an INT array [1, -2] becomes
  // LONG [1, -2], while to UNSIGNED_LONG the -2 wraps.
  const bool is_array = type_info_.is_array();
  detail::with_representation(source, [&](auto source_tag) {
    using From = typename decltype(source_tag)::type;
    // Decided here, before the inner lambda exists: its body names std::vector<From>, which for a
    // non-numeric From is no alternative of the content, and std::get_if of it is ill-formed.
    if constexpr (!std::is_arithmetic_v<From>) {
      throw BadValueTypeException();  // only numeric pairs are convertible
    } else {
      detail::with_representation(target, [&](auto target_tag) {
        using To = typename decltype(target_tag)::type;
        if constexpr (std::is_arithmetic_v<To>) {
          if (is_array) {
            const auto* elements = std::get_if<std::vector<From>>(&content_);
            if (elements == nullptr) {
              throw BadValueTypeException();
            }
            std::vector<To> converted;
            converted.reserve(elements->size());
            for (const From element : *elements) {
              converted.push_back(static_cast<To>(element));
            }
            // Content is replaced only once every element is converted, so a throw leaves the
            // value as it was.
            content_ = std::move(converted);
          } else {
            const From* element = std::get_if<From>(&content_);
            if (element == nullptr) {
              throw BadValueTypeException();
            }
            content_.template emplace<To>(static_cast<To>(*element));
          }
          // The descriptor follows the content, so the two stay in step.
          type_info_ = ValueTypeInfo(target, is_array);
        } else {
          throw BadValueTypeException();
        }
      });
    }
  });
  return *this;
}

Value& Value::assign(Value&& other, bool convert) {
  if (convert) {
    // Converts the source to this value's type; operator= then still checks the array flag and the
    // list.
    other.convert(type_info_.get_type());
  }
  return *this = std::move(other);
}

Value& Value::assign(const Value& other, bool convert) {
  if (!convert) {
    return *this = other;
  }
  // A copy is converted so that the const source stays unchanged.
  Value converted(other);
  converted.convert(type_info_.get_type());
  return *this = std::move(converted);
}

} // namespace kx::information_model
