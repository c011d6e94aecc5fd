#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace kx::information_model {

/// The twenty value types of the model.
enum class VALUE_TYPE : std::uint32_t {
  UNKNOWN = 0,
  BOOLEAN = 1,
  STRING = 2,
  DOUBLE = 3,
  FLOAT = 4,
  DECIMAL = 5,
  LONG = 6,
  INT = 7,
  SHORT = 8,
  BYTE = 9,
  UNSIGNED_LONG = 10,
  UNSIGNED_INT = 11,
  UNSIGNED_SHORT = 12,
  UNSIGNED_BYTE = 13,
  DATE_TIME = 14,
  DURATION = 15,
  PATH = 16,
  ABSOLUTE_PATH = 17,
  ATTACHMENT = 18,
  SYMBOL_LIST = 19,
};

/// The number of value types.
inline constexpr std::uint32_t VALUE_TYPE_COUNT = 20;

/// The list name, the list description, then for each value type in number order its name and
/// its description.
inline constexpr std::string_view VALUE_TYPE_LIST[] = {
    "internal.VALUE_TYPE",
    "Type of the value and its associated meta-data.",
    "unknown", "uninitialized",
    "boolean", "true or false",
    "string", "Unicode string",
    "double", "Double precision floating-point value in accordance to IEEE754",
    "float", "Single precision floating-point value in accordance to IEEE754",
    "decimal", "Decimal with arbitrary precision",
    "long", "Signed 64bit integer value",
    "int", "Signed 32bit integer value",
    "short", "Signed 16bit integer value",
    "byte", "Signed 8bit integer value",
    "unsignedLong", "Unsigned 64bit integer value",
    "unsignedInt", "Unsigned 32bit integer value",
    "unsignedShort", "Unsigned 16bit integer value",
    "unsignedByte", "Unsigned 8bit integer value",
    "dateTime", "Absolute timestamp in UTC",
    "duration",
    "Difference between two absolute timestamps, time interval (maximum granularity: milliseconds), can be "
    "negative.",
    "path", "Relative path inside the information model address space represented as a String",
    "absolutePath",
    "A path starting with a reference to a Uniquely Identifiable Domain and including the corresponding "
    "PatternType.",
    "attachment",
    "Tuple consisting of a MIME type and a (local) URL. Used to represent resources such as manuals, icons, or "
    "videos.",
    "symbollist", "One of the domain-specific SymbolList types",
};

static_assert(std::size(VALUE_TYPE_LIST) == 2 + 2 * VALUE_TYPE_COUNT, "one name and description per type");

/// The name of a value type, for example "unsignedByte". The type must be one of the twenty.
std::string_view value_type_name(VALUE_TYPE type);

/// The value type with exactly this name (case-sensitive); none for any other text, including
/// composed forms such as "seq/int".
std::optional<VALUE_TYPE> value_type_from_name(const std::string& name);

} // namespace kx::information_model
