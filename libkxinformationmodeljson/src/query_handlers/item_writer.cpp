/*
 * Writes an item and its subtree as JSON text straight into a TextBuffer, in the layout of a
 * library dump with one tab per level. write_item starts at level 0 with no parent address.
 * write_item_at dispatches on the item type to write_domain or write_variable. write_domain
 * recurses into its children with one depth less and passes its own address, so that a child's
 * address is built by appending its name rather than asking the model. Strings pass a fast
 * plain-ASCII check and otherwise go to the JSON library for escaping; numbers, times and scalar
 * values have their own writers, and other value kinds fall back to the library.
 */
#include "item_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kx/information_model/json/item_json.hpp"
#include "kx/information_model/serialization/value_json.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/text_buffer.hpp"

namespace kx::information_model::json::detail {

namespace {

using Json = nlohmann::json;

using Text = utility::TextBuffer;

// Thirty-two tabs, so indentation up to that depth is one copy of a prefix of this array.
constexpr char TABS[32] = {'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t',
                          '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'};

void indent(Text& out, std::size_t level) {
  // Levels up to 32 copy a prefix of TABS; deeper levels append repeated tabs one by one.
  if (level <= sizeof(TABS)) {
    out.append_first(TABS, level);
  } else {
    out.append(level, '\t');
  }
}

// Bytes a JSON string takes as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> PLAIN_BYTES = [] {
  std::array<bool, 256> plain{};
  // Only bytes 0x20 to 0x7E can be plain; all other entries stay false from the value-initialised
  // array.
  for (int byte = 0x20; byte < 0x7F; ++byte) {
    plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
  }
  return plain;
}();

// Whether one of the eight bytes is no plain byte: below 0x20, above 0x7E, '"' or '\\'.
bool has_special_byte(std::uint64_t word) {
  // Tests all eight bytes at once. A borrow or carry only spreads out of a byte that already
  // counts as special, so the overall answer stays exact.
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t HIGHS = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t x) { return ((x - ONES) & ~x & HIGHS) != 0; };
  // Subtracting 0x20 from each byte borrows into the high bit only for bytes below 0x20 whose own
  // high bit was clear; e.g. 0x1F becomes 0xFF.
  const bool below = ((word - ONES * 0x20) & ~word & HIGHS) != 0;
  // Adding 1 to each byte sets the high bit of 0x7F, and OR-ing the word catches bytes that
  // already have it (0x80 and up).
  const bool above = (((word + ONES * (127 - 0x7E)) | word) & HIGHS) != 0;
  // XOR with a repeated quote or backslash turns matching bytes into zero, which has_zero then
  // detects.
  return below || above || has_zero(word ^ (ONES * '"')) || has_zero(word ^ (ONES * '\\'));
}

bool is_plain(std::string_view text) {
  std::size_t at = 0;
  // Reads eight bytes at a time through memcpy, then checks the rest one by one with the table; a
  // 13-byte text takes one word and five single bytes.
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (has_special_byte(word)) {
      return false;
    }
  }
  for (; at < text.size(); ++at) {
    if (!PLAIN_BYTES[static_cast<unsigned char>(text[at])]) {
      return false;
    }
  }
  return true;
}

// Plain ASCII without escapes is copied; anything else is written by the JSON library.
void write_string(Text& out, std::string_view text) {
  if (!is_plain(text)) {
    // The library escapes control characters, quotes and backslashes, keeps other UTF-8 unescaped
    // because ensure_ascii is false, and replaces invalid UTF-8.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out.append(text.data(), text.size());
  out += '"';
}

void write_double(Text& out, double value) {
  // NaN and infinities become null, as a dump of the library writes them.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer{};
  // Uses the library's own number formatting, so the digits match what a dump would produce; 64
  // bytes is ample room.
  char* const end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

template <typename T>
void write_integer(Text& out, T value) {
  // 24 bytes holds any 64-bit integer: at most 20 digits and a sign.
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

// Any JSON value, in the layout of a dump with one tab per level.
void write_json(Text& out, const Json& value, std::size_t level) {
  switch (value.type()) {
  case Json::value_t::object: {
    // An empty object or array is written closed on the same line, with no newline inside.
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    // items() follows the object's sorted keys, which gives the byte order a dump uses.
    for (const auto& [key, member] : value.items()) {
      if (!first) {
        out += ",\n";
      }
      first = false;
      indent(out, level + 1);
      write_string(out, key);
      out += ": ";
      write_json(out, member, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += '}';
    return;
  }
  case Json::value_t::array: {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) {
        out += ",\n";
      }
      indent(out, level + 1);
      write_json(out, value[i], level + 1);
    }
    out += '\n';
    indent(out, level);
    out += ']';
    return;
  }
  case Json::value_t::string:
    write_string(out, value.get_ref<const std::string&>());
    return;
  case Json::value_t::boolean:
    out += value.get<bool>() ? "true" : "false";
    return;
  case Json::value_t::number_integer:
    write_integer(out, value.get<std::int64_t>());
    return;
  case Json::value_t::number_unsigned:
    write_integer(out, value.get<std::uint64_t>());
    return;
  case Json::value_t::number_float:
    write_double(out, value.get<double>());
    return;
  // Null and any other kind are left to the library's dump.
  default:
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
}

// Writes the members of one object in the order given, which is their byte order.
class ObjectWriter {
public:
  // The opening brace is written at construction, and close() must write the closing brace; the
  // destructor writes nothing. Every use here writes at least one member before close(), and
  // callers must add members in byte order of their keys.
  ObjectWriter(Text& out, std::size_t level) : out(out), level(level) { out += "{\n"; }
  ~ObjectWriter() = default;

  // The separator, the indentation, the key and the colon, written straight into the text.
  Text& member(std::string_view key) {
    const bool separator = !first;
    first = false;
    // Beyond 32 levels the buffer is appended to piece by piece. Keys are written without
    // escaping, and every key passed here is a plain literal.
    if (level + 1 > sizeof(TABS)) {
      out += separator ? ",\n" : "";
      indent(out, level + 1);
      out += '"';
      out += key;
      out += "\": ";
      return out;
    }
    // Reserves room for the longest case: separator, all 32 tabs, the quote, the key and the three
    // closing bytes. All tabs are copied, but next moves by level + 1 only, so the surplus is
    // overwritten and advance commits just the bytes written.
    char* next = out.tail(2 + sizeof(TABS) + 1 + key.size() + 3);
    if (separator) {
      *next++ = ',';
      *next++ = '\n';
    }
    std::memcpy(next, TABS, sizeof(TABS));
    next += level + 1;
    *next++ = '"';
    std::memcpy(next, key.data(), key.size());
    next += key.size();
    std::memcpy(next, "\": ", 3);
    out.advance(next + 3);
    return out;
  }
  // The level at which member values are written.
  std::size_t inner() const { return level + 1; }
  void close() {
    out += '\n';
    indent(out, level);
    out += '}';
  }

private:
  Text& out;
  std::size_t level;
  bool first = true;
};

// Expects a value below 100.
void two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// The text of to_iso8601_string, quoted; written here for the years 1970 to 9999.
void write_time(Text& out, TimePoint time_point) {
  constexpr std::int64_t NANOSECONDS = 1000000000;
  constexpr std::int64_t LAST_SECOND = 253402300799;  // 9999-12-31T23:59:59Z
  // The count is taken as nanoseconds since the epoch.
  const std::int64_t ticks = time_point.time_since_epoch().count();
  const std::int64_t seconds = ticks / NANOSECONDS;
  // Times before 1970 or after 9999 are left to to_iso8601_string, since the fast path assumes a
  // four-digit year and a non-negative count.
  if (ticks < 0 || seconds > LAST_SECOND) {
    write_string(out, to_iso8601_string(time_point));
    return;
  }
  // Milliseconds are truncated, not rounded: 1999999 ns gives 001.
  const auto milliseconds = static_cast<unsigned>((ticks % NANOSECONDS) / 1000000);
  const std::int64_t day_seconds = seconds % 86400;
  // Days since 1970-01-01 to the civil date (proleptic Gregorian calendar).
  const std::int64_t z = seconds / 86400 + 719468;
  const std::int64_t era = z / 146097;
  const auto day_of_era = static_cast<unsigned>(z - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const auto year = static_cast<unsigned>(static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0));

  // The template fixes every separator. The digits go at offsets 1, 6, 9, 12, 15, 18 and 21, and
  // sizeof - 1 leaves out the terminating NUL.
  char text[] = "\"YYYY-MM-DDThh:mm:ss.mmmZ\"";
  two_digits(text + 1, year / 100);
  two_digits(text + 3, year % 100);
  two_digits(text + 6, month);
  two_digits(text + 9, day);
  two_digits(text + 12, static_cast<unsigned>(day_seconds / 3600));
  two_digits(text + 15, static_cast<unsigned>(day_seconds % 3600 / 60));
  two_digits(text + 18, static_cast<unsigned>(day_seconds % 60));
  // The first millisecond digit stands alone, then the last two: 45 ms gives 045.
  text[21] = static_cast<char>('0' + milliseconds / 100);
  two_digits(text + 22, milliseconds % 100);
  out.append(text, sizeof(text) - 1);
}

void write_value(Text& out, const Value& value, std::size_t level) {
  const ValueTypeInfo& info = value.get_type_info();
  // Scalar booleans, doubles and strings are written directly; arrays and other types go through
  // to_json and write_json.
  if (!info.is_array()) {
    switch (info.get_type()) {
    case VALUE_TYPE::BOOLEAN: out += value.get<bool>() ? "true" : "false"; return;
    case VALUE_TYPE::DOUBLE: write_double(out, value.get<double>()); return;
    case VALUE_TYPE::STRING: write_string(out, value.get<std::string>()); return;
    default: break;
    }
  }
  write_json(out, json::to_json(value), level);
}

void write_item_at(Text& out, const Item& item, std::size_t depth, std::size_t level,
                   const std::string* parent_address);

// The address text of an item below an item whose address is known: the same identified domain,
// one name more (an identified domain's own address ends with "/"). Identified domains and the
// top item get theirs from the model.
std::string address_of(const Item& item, const std::string* parent_address) {
  // Example: parent "a/b" and name "c" give "a/b/c"; a parent ending in "/" gets no second slash.
  const bool identified =
      item.get_item_type() == ITEM_TYPE::DOMAIN && static_cast<const Domain&>(item).get_identity().has_value();
  if (parent_address == nullptr || identified) {
    return item.get_absolute_path().as_string();
  }
  const std::string& name = item.get_name().as_string();
  std::string address;
  address.reserve(parent_address->size() + 1 + name.size());
  address += *parent_address;
  if (address.empty() || address.back() != '/') {
    address += '/';
  }
  address += name;
  return address;
}

void write_variable(Text& out, const Variable& variable, std::size_t level, const std::string& address) {
  // Members are written in the byte order of their keys (absolutePath, description, metadata,
  // type, value, valueType), as a dump would order them.
  ObjectWriter object(out, level);
  write_string(object.member("absolutePath"), address);
  write_string(object.member("description"), variable.get_description());
  {
    // The nested writer writes into the same buffer after the key; it must be closed before the
    // next member of the outer object.
    ObjectWriter metadata(object.member("metadata"), object.inner());
    if (const auto& default_value = variable.get_default_value()) {
      write_value(metadata.member("defaultValue"), *default_value, metadata.inner());
    }
    if (const auto& delta = variable.get_delta()) {
      // The delta is an array holding small, then medium and large when present.
      Json deltas = Json::array({json::to_json(delta->small)});
      if (delta->medium) {
        deltas.push_back(json::to_json(*delta->medium));
      }
      if (delta->large) {
        deltas.push_back(json::to_json(*delta->large));
      }
      write_json(metadata.member("delta"), deltas, metadata.inner());
    }
    write_string(metadata.member("eu"), variable.get_engineering_unit());
    // Metadata keys are likewise kept in byte order, from defaultValue through writable.
    if (variable.get_fractional_digits()) {
      write_integer(metadata.member("fractionalDigits"), static_cast<std::int64_t>(*variable.get_fractional_digits()));
    }
    if (variable.get_history_kind()) {
      write_string(metadata.member("historyKind"), SymbolInfo(*variable.get_history_kind()).get_name());
    }
    if (const auto& range = variable.get_range()) {
      ObjectWriter bounds(metadata.member("range"), metadata.inner());
      // max precedes min because that is their byte order.
      write_value(bounds.member("max"), range->maximum, bounds.inner());
      write_value(bounds.member("min"), range->minimum, bounds.inner());
      bounds.close();
    }
    if (variable.get_writable()) {
      metadata.member("writable") += *variable.get_writable() ? "true" : "false";
    }
    metadata.close();
  }
  write_string(object.member("type"), "variable");
  {
    ObjectWriter value(object.member("value"), object.inner());
    write_string(value.member("limit"), SymbolInfo(variable.get_limit()).get_name());
    write_string(value.member("quality"), SymbolInfo(variable.get_quality()).get_name());
    write_time(value.member("timestamp"), variable.get_timestamp());
    write_value(value.member("value"), variable.get_value(), value.inner());
    value.close();
  }
  write_string(object.member("valueType"), serialization::value_type_text(variable.get_value()));
  object.close();
}

void write_domain(Text& out, const Domain& domain, std::size_t depth, std::size_t level,
                  const std::string& address) {
  ObjectWriter object(out, level);
  write_string(object.member("absolutePath"), address);
  // Children are left out at depth 0 or for an empty domain. Their key sorts between absolutePath
  // and description, so it is written here.
  if (depth != 0 && !domain.is_empty()) {
    Text& children = object.member("children");
    children += "[\n";
    bool first = true;
    for (const ChildEntry& child : domain.get_children()) {
      if (!first) {
        children += ",\n";
      }
      first = false;
      indent(children, object.inner() + 1);
      // Array elements sit one level deeper than the member; each child gets one depth less and
      // this domain's address to extend.
      write_item_at(children, static_cast<const Item&>(*child.tree), depth - 1, object.inner() + 1, &address);
    }
    children += '\n';
    indent(children, object.inner());
    children += ']';
  }
  write_string(object.member("description"), domain.get_description());
  if (domain.get_identity()) {
    write_string(object.member("identity"), domain.get_identity()->as_string());
  }
  write_string(object.member("patternType"), domain.get_pattern_type().get_name());
  write_string(object.member("type"), "domain");
  object.close();
}

void write_item_at(Text& out, const Item& item, std::size_t depth, std::size_t level,
                   const std::string* parent_address) {
  switch (item.get_item_type()) {
  case ITEM_TYPE::DOMAIN:
    write_domain(out, static_cast<const Domain&>(item), depth, level, address_of(item, parent_address));
    return;
  case ITEM_TYPE::VARIABLE:
    write_variable(out, static_cast<const Variable&>(item), level, address_of(item, parent_address));
    return;
  default:
    // Any other item type is refused.
    throw std::invalid_argument("Unknown item type");
  }
}

} // namespace

std::string write_item(const Item& item, std::size_t depth) {
  // Room for this thread's previous reply and an eighth more: replies of a client tend to repeat,
  // and growing a long one copies it.
  thread_local std::size_t previous = 0;
  // Starts at 64 KiB, or an eighth above this thread's previous reply: a previous reply of 800000
  // bytes gives a buffer of 900000.
  Text out(std::max<std::size_t>(64 * 1024, previous + previous / 8));
  write_item_at(out, item, depth, 0, nullptr);
  previous = out.size();
  // The finished text is handed over from the buffer as the result.
  return out.take();
}

} // namespace kx::information_model::json::detail
