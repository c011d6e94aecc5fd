/*
 * Turns information-model Values into OPC XML-DA value markup and back. convert and create_value
 * write values as DOM elements, while append_value writes the same markup as text into a
 * std::string or TextBuffer. Both pick the C++ held type for a VALUE_TYPE through with_held_type
 * and format floating values with write_float_text, which gives six fixed decimals. Reading goes
 * through convert and from_xml_string, which trim XML whitespace and refuse number and boolean
 * text that is not wholly valid. Names for xsi:type and for array item elements all derive from
 * base_type_name.
 */
#include "kx/information_model/opc/value_encoding.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <locale.h>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <Poco/DOM/Text.h>
#include <Poco/Exception.h>

#include "kx/information_model/opc/amessage.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "reply_text.hpp"

namespace kx::information_model::opc {

using TimePointType = std::chrono::system_clock::time_point;

namespace {

// Message of every invalid_argument raised here for unreadable value text.
const char* INVALID_TEXT = "Invalid value text.";

// XML Schema name of each value type; paths travel as strings and symbol lists as ints, while
// decimal, attachment and unknown types throw.
const char* base_type_name(VALUE_TYPE type) {
  switch (type) {
    case VALUE_TYPE::BOOLEAN: return "boolean";
    case VALUE_TYPE::STRING:
    case VALUE_TYPE::PATH:
    case VALUE_TYPE::ABSOLUTE_PATH: return "string";
    case VALUE_TYPE::DOUBLE: return "double";
    case VALUE_TYPE::FLOAT: return "float";
    case VALUE_TYPE::LONG: return "long";
    case VALUE_TYPE::INT:
    case VALUE_TYPE::SYMBOL_LIST: return "int";
    case VALUE_TYPE::SHORT: return "short";
    case VALUE_TYPE::BYTE: return "byte";
    case VALUE_TYPE::UNSIGNED_LONG: return "unsignedLong";
    case VALUE_TYPE::UNSIGNED_INT: return "unsignedInt";
    case VALUE_TYPE::UNSIGNED_SHORT: return "unsignedShort";
    case VALUE_TYPE::UNSIGNED_BYTE: return "unsignedByte";
    case VALUE_TYPE::DATE_TIME: return "dateTime";
    case VALUE_TYPE::DURATION: return "duration";
    case VALUE_TYPE::DECIMAL: throw std::invalid_argument("Decimal type not implemented.");
    case VALUE_TYPE::ATTACHMENT: throw std::invalid_argument("Attachment type not implemented.");
    default: throw std::invalid_argument("Unknown value type.");
  }
}

// The value type a reader of T produces.
template <typename T>
constexpr VALUE_TYPE value_type_of() {
  // The array reader uses this to name the item elements it looks for; any type not listed is
  // taken as a symbol list.
  if constexpr (std::is_same_v<T, bool>) return VALUE_TYPE::BOOLEAN;
  else if constexpr (std::is_same_v<T, std::string>) return VALUE_TYPE::STRING;
  else if constexpr (std::is_same_v<T, double>) return VALUE_TYPE::DOUBLE;
  else if constexpr (std::is_same_v<T, float>) return VALUE_TYPE::FLOAT;
  else if constexpr (std::is_same_v<T, long>) return VALUE_TYPE::LONG;
  else if constexpr (std::is_same_v<T, int>) return VALUE_TYPE::INT;
  else if constexpr (std::is_same_v<T, short>) return VALUE_TYPE::SHORT;
  else if constexpr (std::is_same_v<T, signed char>) return VALUE_TYPE::BYTE;
  else if constexpr (std::is_same_v<T, unsigned long>) return VALUE_TYPE::UNSIGNED_LONG;
  else if constexpr (std::is_same_v<T, unsigned int>) return VALUE_TYPE::UNSIGNED_INT;
  else if constexpr (std::is_same_v<T, unsigned short>) return VALUE_TYPE::UNSIGNED_SHORT;
  else if constexpr (std::is_same_v<T, unsigned char>) return VALUE_TYPE::UNSIGNED_BYTE;
  else if constexpr (std::is_same_v<T, TimePointType>) return VALUE_TYPE::DATE_TIME;
  else if constexpr (std::is_same_v<T, Duration>) return VALUE_TYPE::DURATION;
  else if constexpr (std::is_same_v<T, Path>) return VALUE_TYPE::PATH;
  else if constexpr (std::is_same_v<T, AbsolutePath>) return VALUE_TYPE::ABSOLUTE_PATH;
  else return VALUE_TYPE::SYMBOL_LIST;
}

// Millionths of the exact binary value of a finite double below 2^63, rounded half to even as
// "%f" rounds; nothing for larger values.
std::optional<unsigned __int128> millionths(std::uint64_t bits) {
  // Splits the double into biased exponent and 52-bit mantissa, so the value is mantissa *
  // 2^exponent, with the leading bit added for normal numbers and exponent -1074 for subnormals;
  // the sign bit is ignored here.
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  constexpr unsigned MILLION = 1000000;
  // Whole numbers: an exponent above 10 means at least 2^63; otherwise mantissa << exponent fits
  // in 63 bits and the product is exact.
  if (exponent >= 0) {
    if (exponent > 10) {
      return std::nullopt;
    }
    return static_cast<unsigned __int128>(mantissa << exponent) * MILLION;
  }
  // mantissa * 10^6 < 2^73, so from 74 bits of fraction on it is below half a millionth.
  const int shift = -exponent;
  if (shift >= 74) {
    return 0;
  }
  // Example: 0.5 has mantissa 2^52 and exponent -53, so 2^52 * 10^6 shifted right by 53 gives
  // quotient 500000 and remainder 0.
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * MILLION;
  const unsigned __int128 quotient = product >> shift;
  const unsigned __int128 remainder = product - (quotient << shift);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  // Rounds up above half, and at exactly half only when the quotient is odd.
  return quotient + ((remainder > half || (remainder == half && (quotient & 1) != 0)) ? 1 : 0);
}

// "00", "01", ... "99".
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  // Pair i sits at offset 2 * i, so pair 7 reads "07".
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Room for any text write_float_text writes: "%f" of the largest double has 309 digits.
constexpr std::size_t FLOAT_TEXT_ROOM = 400;

// Six decimals, as "%f" writes them (exactly rounded), without the C library's formatter; written
// at out, which has FLOAT_TEXT_ROOM bytes. The end of the text.
char* write_float_text(char* out, double value) {
  // Non-finite values use the XML Schema spellings NaN, INF and -INF.
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(value)) {
    if (value > 0) {
      std::memcpy(out, "INF", 3);
      return out + 3;
    }
    std::memcpy(out, "-INF", 4);
    return out + 4;
  }
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char* end = out;
  if (const std::optional<unsigned __int128> scaled = millionths(bits)) {
    constexpr unsigned MILLION = 1000000;
    // The sign bit is written even for -0.0, giving "-0.000000" as "%f" does.
    if ((bits >> 63) != 0) {
      *end++ = '-';
    }
    // Divided in 64 bits when it fits: a 128-bit division is a slow library call.
    std::uint64_t whole = 0;
    unsigned fraction = 0;
    // Millionths beyond 64 bits occur for values from about 1.8e13 up to 2^63.
    if ((*scaled >> 64) == 0) {
      const auto low = static_cast<std::uint64_t>(*scaled);
      whole = low / MILLION;
      fraction = static_cast<unsigned>(low % MILLION);
    } else {
      whole = static_cast<std::uint64_t>(*scaled / MILLION);
      fraction = static_cast<unsigned>(*scaled % MILLION);
    }
    // Example: 3.25 scales to 3250000, so whole is 3 and fraction 250000, written as "3", "." and
    // the pairs 25, 00, 00.
    end = std::to_chars(end, out + FLOAT_TEXT_ROOM, whole).ptr;
    *end++ = '.';
    // Three pairs of digits worked out side by side, not one digit after the other.
    std::memcpy(end, DIGIT_PAIRS.data() + 2 * (fraction / 10000), 2);
    std::memcpy(end + 2, DIGIT_PAIRS.data() + 2 * (fraction / 100 % 100), 2);
    std::memcpy(end + 4, DIGIT_PAIRS.data() + 2 * (fraction % 100), 2);
    return end + 6;
  }
  // Values from 2^63 up use the standard library's fixed formatting with six decimals.
  return std::to_chars(out, out + FLOAT_TEXT_ROOM, value, std::chars_format::fixed, 6).ptr;
}

// Formats into a stack buffer, then appends only the written length.
void append_float_text(std::string& out, double value) {
  char buffer[FLOAT_TEXT_ROOM];
  out.append(buffer, static_cast<std::size_t>(write_float_text(buffer, value) - buffer));
}

// Written straight at the end of the text.
void append_float_text(utility::TextBuffer& out, double value) {
  // The text is formatted into the room tail returns, and advance gets the end pointer
  // write_float_text returns.
  out.advance(write_float_text(out.tail(FLOAT_TEXT_ROOM), value));
}

std::string float_text(double value) {
  std::string text;
  append_float_text(text, value);
  return text;
}

template <typename T>
std::string item_text(const T& item) {
  if constexpr (std::is_same_v<T, bool>) {
    // Booleans are written as 1 and 0; from_xml_string reads these back as well as true and false.
    return item ? "1" : "0";
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return float_text(static_cast<double>(item));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, signed char> &&
                       !std::is_same_v<T, unsigned char>) {
    return std::to_string(item);
  } else {
    // Bytes, strings, paths, symbols, dates and durations go through the to_xml_string overloads.
    return to_xml_string(item);
  }
}

// The held vector of an array value of T.
template <typename T>
const auto& held_array(const Value& value) {
  // Symbol arrays keep their symbols in the second member of the pair; long and unsigned long are
  // held as the fixed 64-bit integer types.
  if constexpr (std::is_same_v<T, SymbolInfo>) {
    return value.get<Value::SymbolArray>().second;
  } else if constexpr (std::is_same_v<T, long>) {
    return value.get<std::vector<std::int64_t>>();
  } else if constexpr (std::is_same_v<T, unsigned long>) {
    return value.get<std::vector<std::uint64_t>>();
  } else {
    return value.get<std::vector<T>>();
  }
}

template <typename T>
const auto& held_scalar(const Value& value) {
  if constexpr (std::is_same_v<T, long>) {
    return value.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, unsigned long>) {
    return value.get<std::uint64_t>();
  } else {
    return value.get<T>();
  }
}

// The text of one array item, as convert writes it.
template <typename T, typename Item>
std::string array_item_text(const Item& item) {
  // Example: unsigned byte 200 is written as -56, matching the byte item name get_type_name gives
  // unsigned byte arrays.
  if constexpr (std::is_same_v<T, unsigned char>) {
    // Unsigned bytes travel as the signed byte of the same eight bits.
    return to_xml_string(static_cast<signed char>(item));
  } else if constexpr (std::is_same_v<T, bool>) {
    return item_text<bool>(item);
  } else {
    return item_text(item);
  }
}

void append_text(Poco::XML::Document& document, Poco::XML::Element& element, const std::string& text) {
  Poco::AutoPtr<Poco::XML::Text> node = document.createTextNode(text);
  element.appendChild(node);
}

// Only the four XML whitespace characters count; other control characters stay and make numbers
// fail.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim_xml_space(const std::string& text) {
  std::string::size_type begin = 0;
  std::string::size_type end = text.size();
  while (begin < end && is_xml_space(text[begin])) ++begin;
  while (end > begin && is_xml_space(text[end - 1])) --end;
  // All-whitespace text trims to an empty string.
  return text.substr(begin, end - begin);
}

template <typename T>
T parse_integer(const std::string& raw) {
  const std::string text = trim_xml_space(raw);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes no leading plus, so one is skipped here, but only before a digit: "+" and
  // "+-5" throw.
  if (first != last && *first == '+') {
    ++first;
    if (first == last || *first < '0' || *first > '9') {
      throw std::invalid_argument(INVALID_TEXT);
    }
  }
  T value{};
  const auto [end, error] = std::from_chars(first, last, value);
  // Empty text, trailing characters and out-of-range values all throw; for unsigned types a minus
  // sign fails as well, since from_chars accepts it only for signed types.
  if (first == last || error != std::errc() || end != last) {
    throw std::invalid_argument(INVALID_TEXT);
  }
  return value;
}

// Decimal form of XML Schema float and double: sign, digits with an optional point, exponent.
bool is_decimal_number(const std::string& text) {
  // Examples: "1.5e3", ".5" and "5." pass; ".", "1e" and "0x1" fail. Forms such as hex, inf or nan
  // therefore never reach strtod.
  std::string::size_type i = 0;
  const std::string::size_type n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::string::size_type digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') { ++i; ++digits; }
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') { ++i; ++digits; }
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::string::size_type exponent_digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') { ++i; ++exponent_digits; }
    if (exponent_digits == 0) return false;
  }
  return i == n;
}

locale_t c_locale() {
  // Created once and reused, so a decimal point parses the same whatever locale the process has
  // set.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

template <typename T>
T parse_floating(const std::string& raw) {
  const std::string text = trim_xml_space(raw);
  // Special values are matched exactly after trimming; "inf" or "nan" in other cases are refused
  // by the check that follows.
  if (text == "INF" || text == "+INF") return std::numeric_limits<T>::infinity();
  if (text == "-INF") return -std::numeric_limits<T>::infinity();
  if (text == "NaN") return std::numeric_limits<T>::quiet_NaN();
  if (!is_decimal_number(text)) {
    throw std::invalid_argument(INVALID_TEXT);
  }
  // errno is cleared so that an ERANGE below can only come from this call.
  errno = 0;
  T value;
  if constexpr (std::is_same_v<T, float>) {
    value = strtof_l(text.c_str(), nullptr, c_locale());
  } else {
    value = strtod_l(text.c_str(), nullptr, c_locale());
  }
  // Underflow reads as the nearest small value; overflow is refused.
  if (errno == ERANGE && std::isinf(value)) {
    throw std::invalid_argument(INVALID_TEXT);
  }
  return value;
}

template <typename T>
Value make_scalar(T item) {
  // long becomes std::int64_t and unsigned long becomes std::uint64_t, the types held_scalar reads
  // back.
  if constexpr (std::is_same_v<T, long>) {
    return Value(static_cast<std::int64_t>(item));
  } else if constexpr (std::is_same_v<T, unsigned long>) {
    return Value(static_cast<std::uint64_t>(item));
  } else {
    return Value(std::move(item));
  }
}

template <typename T>
Value make_array(std::vector<T> items) {
  // Arrays of long and unsigned long are copied element by element into the fixed 64-bit vector
  // types that held_array reads.
  if constexpr (std::is_same_v<T, long>) {
    return Value(std::vector<std::int64_t>(items.begin(), items.end()));
  } else if constexpr (std::is_same_v<T, unsigned long>) {
    return Value(std::vector<std::uint64_t>(items.begin(), items.end()));
  } else {
    return Value(std::move(items));
  }
}

}  // namespace

// Example: a scalar int gives "xsd:int"; an unsigned short array gives "ArrayOfUnsignedShort",
// with the first letter capitalised.
std::string get_xsi_type_name(const ValueTypeInfo& type_info) {
  std::string base = base_type_name(type_info.get_type());
  if (!type_info.is_array()) {
    return "xsd:" + base;
  }
  if (base == "unsignedByte") {
    return "ArrayOfByte";
  }
  if (base == "duration") {
    // The standard types have no duration array: its items are typed one by one.
    return "ArrayOfAnyType";
  }
  base[0] = static_cast<char>(base[0] - 'a' + 'A');
  return "ArrayOf" + base;
}

std::string get_type_name(const ValueTypeInfo& type_info) {
  // The item element name for arrays is the scalar name without its "xsd:" prefix, e.g. "int"
  // inside ArrayOfInt.
  const std::string scalar = get_xsi_type_name(ValueTypeInfo(type_info.get_type(), false));
  std::string name = scalar.substr(scalar.find(':') + 1);
  if (name == "unsignedByte" && type_info.is_array()) {
    return "byte";
  }
  if (name == "duration" && type_info.is_array()) {
    return "anyType";
  }
  return name;
}

std::string to_xml_string(signed char value) { return std::to_string(static_cast<int>(value)); }
std::string to_xml_string(unsigned char value) { return std::to_string(static_cast<unsigned int>(value)); }
std::string to_xml_string(const std::string& value) { return value; }
std::string to_xml_string(const Path& value) { return value.as_string(); }
std::string to_xml_string(const AbsolutePath& value) { return value.as_string(); }
// Symbols are written as their numeric value.
std::string to_xml_string(const SymbolInfo& value) { return std::to_string(static_cast<std::uint32_t>(value.get_value())); }
std::string to_xml_string(const TimePointType& value) { return to_iso8601_string(value); }
std::string to_xml_string(const Duration& value) { return to_iso8601_string(value); }

// The date text with any trailing Z removed.
std::string to_opc_time(const TimePointType& value) {
  std::string text = to_xml_string(value);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
  }
  return text;
}

template <typename T>
void convert(Poco::AutoPtr<Poco::XML::Document> document, Poco::AutoPtr<Poco::XML::Element> element,
             const Value& value) {
  if (document.isNull() || element.isNull()) {
    throw Poco::NullPointerException();
  }
  // A scalar becomes a single text child of element.
  if (!value.get_type_info().is_array()) {
    append_text(*document, *element, item_text(held_scalar<T>(value)));
    return;
  }
  // Each array item becomes its own element named by get_type_name; an empty array adds no
  // children.
  const std::string item_name = get_type_name(value.get_type_info());
  const auto& items = held_array<T>(value);
  for (std::size_t i = 0; i < items.size(); ++i) {
    Poco::AutoPtr<Poco::XML::Element> item = document->createElement(item_name);
    // Duration items carry their own xsi:type because the array is typed ArrayOfAnyType.
    if constexpr (std::is_same_v<T, Duration>) {
      item->setAttribute(names::XSI_TYPE, "xsd:duration");
    }
    append_text(*document, *item, array_item_text<T>(items[i]));
    element->appendChild(item);
  }
}

template <typename T>
T from_xml_string(const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Accepts true, false, 1 and 0 after trimming; any other text throws.
    const std::string trimmed = trim_xml_space(text);
    if (trimmed == "true" || trimmed == "1") return true;
    if (trimmed == "false" || trimmed == "0") return false;
    throw std::invalid_argument(INVALID_TEXT);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return parse_floating<T>(text);
  } else if constexpr (std::is_same_v<T, TimePointType>) {
    return date_time_from_iso8601_string(text);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return duration_from_iso8601_string(text);
  } else {
    return parse_integer<T>(text);
  }
}

template <typename T>
Value convert(const Poco::XML::Node* node, bool is_array) {
  if (node == nullptr) {
    throw Poco::NullPointerException();
  }
  if (!is_array) {
    // A scalar reads the whole inner text of the node.
    return make_scalar<T>(from_xml_string<T>(node->innerText()));
  }
  // Children are matched by XMLDA namespace and scalar type name, e.g. int for an int array; other
  // children are ignored and items keep document order.
  const std::string item_name = get_type_name(ValueTypeInfo(value_type_of<T>(), false));
  std::vector<T> items;
  for (const Poco::XML::Node* child = node->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE && child->namespaceURI() == XMLDA_NAMESPACE &&
        child->localName() == item_name) {
      items.push_back(from_xml_string<T>(child->innerText()));
    }
  }
  return make_array<T>(std::move(items));
}

// Explicit instantiations of the writer for each held type, so other files can link to convert.
#define KX_OPC_WRITER(T)                                                                                    \
  template void convert<T>(Poco::AutoPtr<Poco::XML::Document>, Poco::AutoPtr<Poco::XML::Element>, const Value&);
KX_OPC_WRITER(bool)
KX_OPC_WRITER(signed char)
KX_OPC_WRITER(unsigned char)
KX_OPC_WRITER(short)
KX_OPC_WRITER(unsigned short)
KX_OPC_WRITER(int)
KX_OPC_WRITER(unsigned int)
KX_OPC_WRITER(long)
KX_OPC_WRITER(unsigned long)
KX_OPC_WRITER(float)
KX_OPC_WRITER(double)
KX_OPC_WRITER(std::string)
KX_OPC_WRITER(Duration)
KX_OPC_WRITER(TimePointType)
KX_OPC_WRITER(Path)
KX_OPC_WRITER(AbsolutePath)
KX_OPC_WRITER(SymbolInfo)
#undef KX_OPC_WRITER

#define KX_OPC_READER(T)                                                                                    \
  template Value convert<T>(const Poco::XML::Node*, bool);                                                  \
  template T from_xml_string<T>(const std::string&);
KX_OPC_READER(bool)
KX_OPC_READER(std::string)
KX_OPC_READER(float)
KX_OPC_READER(double)
KX_OPC_READER(long)
KX_OPC_READER(int)
KX_OPC_READER(short)
KX_OPC_READER(signed char)
KX_OPC_READER(unsigned long)
KX_OPC_READER(unsigned int)
KX_OPC_READER(unsigned short)
KX_OPC_READER(TimePointType)
KX_OPC_READER(Duration)
#undef KX_OPC_READER
template unsigned char from_xml_string<unsigned char>(const std::string&);

namespace {

template <typename T>
struct TypeTag {
  using type = T;
};

// Calls visit with the TypeTag of the held type that writes values of this type.
template <typename Visit>
void with_held_type(VALUE_TYPE type, Visit&& visit) {
  // Maps each value type to the C++ type its values hold; paths, absolute paths, symbol lists,
  // dates and durations each have their own.
  switch (type) {
    case VALUE_TYPE::BOOLEAN: return visit(TypeTag<bool>());
    case VALUE_TYPE::STRING: return visit(TypeTag<std::string>());
    case VALUE_TYPE::DOUBLE: return visit(TypeTag<double>());
    case VALUE_TYPE::FLOAT: return visit(TypeTag<float>());
    case VALUE_TYPE::LONG: return visit(TypeTag<long>());
    case VALUE_TYPE::INT: return visit(TypeTag<int>());
    case VALUE_TYPE::SHORT: return visit(TypeTag<short>());
    case VALUE_TYPE::BYTE: return visit(TypeTag<signed char>());
    case VALUE_TYPE::UNSIGNED_LONG: return visit(TypeTag<unsigned long>());
    case VALUE_TYPE::UNSIGNED_INT: return visit(TypeTag<unsigned int>());
    case VALUE_TYPE::UNSIGNED_SHORT: return visit(TypeTag<unsigned short>());
    case VALUE_TYPE::UNSIGNED_BYTE: return visit(TypeTag<unsigned char>());
    case VALUE_TYPE::DATE_TIME: return visit(TypeTag<TimePointType>());
    case VALUE_TYPE::DURATION: return visit(TypeTag<Duration>());
    case VALUE_TYPE::PATH: return visit(TypeTag<Path>());
    case VALUE_TYPE::ABSOLUTE_PATH: return visit(TypeTag<AbsolutePath>());
    case VALUE_TYPE::SYMBOL_LIST: return visit(TypeTag<SymbolInfo>());
    // Types without a held type, such as decimal and attachment, leave through the
    // invalid_argument that base_type_name throws for them.
    default: base_type_name(type); throw std::invalid_argument("Unknown value type.");
  }
}

// The text of a scalar or of an array item as element text; numbers have nothing to escape.
template <typename T, typename Out, typename Item>
void append_item_text(Out& out, const Item& item, bool in_array) {
  // Floating values skip escaping and are formatted straight into out.
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    append_float_text(out, static_cast<double>(item));
  } else {
    append_escaped(out, in_array ? array_item_text<T>(item) : item_text(item), false);
  }
}

template <typename T, typename Out>
void append_value_content(Out& out, const Value& value) {
  // Continues a Value start tag whose attributes are already written but whose closing bracket is
  // not.
  if (!value.get_type_info().is_array()) {
    out += '>';
    append_item_text<T>(out, held_scalar<T>(value), false);
    out += "</Value>";
    return;
  }
  const auto& items = held_array<T>(value);
  // An empty array closes the Value tag itself, as in <Value xsi:type="ArrayOfInt"/>.
  if (items.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  const std::string item_name = get_type_name(value.get_type_info());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += '<';
    out += item_name;
    if constexpr (std::is_same_v<T, Duration>) {
      append_attribute(out, names::XSI_TYPE, "xsd:duration");
    }
    out += '>';
    append_item_text<T>(out, items[i], true);
    out += "</";
    out += item_name;
    out += '>';
  }
  out += "</Value>";
}

}  // namespace

namespace {

// `<Value xsi:type="xsd:name">` of each scalar type, empty for the types no value holds.
const std::array<std::string, VALUE_TYPE_COUNT>& scalar_start_tags() {
  // Built once and indexed by the numeric VALUE_TYPE; a type for which base_type_name throws keeps
  // an empty entry.
  static const std::array<std::string, VALUE_TYPE_COUNT> tags = [] {
    std::array<std::string, VALUE_TYPE_COUNT> made;
    for (std::uint32_t type = 0; type < VALUE_TYPE_COUNT; ++type) {
      try {
        made[type] = std::string("<Value xsi:type=\"xsd:") + base_type_name(static_cast<VALUE_TYPE>(type)) + "\">";
      } catch (const std::invalid_argument&) {
      }
    }
    return made;
  }();
  return tags;
}

}  // namespace

template <typename Out>
void append_value(Out& out, const Value& value) {
  // Example: an int array {1, 2} becomes <Value
  // xsi:type="ArrayOfInt"><int>1</int><int>2</int></Value>.
  with_held_type(value.get_type_info().get_type(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Type names have nothing to escape.
    const ValueTypeInfo& type_info = value.get_type_info();
    if (!type_info.is_array()) {
      // Scalars use the cached start tag, so no type name is built for each value.
      out += scalar_start_tags()[static_cast<std::uint32_t>(type_info.get_type())];
      append_item_text<T>(out, held_scalar<T>(value), false);
      out += "</Value>";
      return;
    }
    out += "<Value xsi:type=\"";
    if (type_info.is_array()) {
      out += get_xsi_type_name(type_info);
    } else {
      out += "xsd:";
      out += base_type_name(type_info.get_type());
    }
    out += '"';
    append_value_content<T>(out, value);
  });
}

// Instantiations for the two output kinds, plain strings and TextBuffer.
template void append_value(std::string&, const Value&);
template void append_value(utility::TextBuffer&, const Value&);

// DOM counterpart of append_value: the Value element gets its content from convert, then its
// xsi:type from get_xsi_type_name.
Poco::AutoPtr<Poco::XML::Element> AMessage::create_value(const Value& value) const {
  if (document.isNull()) {
    throw Poco::NullPointerException();
  }
  Poco::AutoPtr<Poco::XML::Element> element;
  // The element is created inside the visitor, so a type with no held type throws before any
  // element exists.
  with_held_type(value.get_type_info().get_type(), [&](auto tag) {
    element = document->createElement(names::VALUE);
    convert<typename decltype(tag)::type>(document, element, value);
  });
  element->setAttribute(names::XSI_TYPE, get_xsi_type_name(value.get_type_info()));
  return element;
}

} // namespace kx::information_model::opc
