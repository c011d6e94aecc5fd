/*
 * Parses JSON text with a limit on how deeply arrays and objects may nest, and checks the types of
 * values and object members. Each parse makes two passes over the same text. First a SAX pass with
 * DepthCheck only counts nesting and throws NestingTooDeep. Then nlohmann builds the value and
 * reports any malformed text. parse_first runs the depth pass non-strictly, so text after the
 * first value is accepted. is_type_compatible decides which value kinds count as matching, and
 * check_value_type, check_member and has_member report its answer by throwing
 * ConfigurationException or by returning false.
 */
#include "kx/gateway/utils/json.hpp"

#include <istream>
#include <iterator>
#include <sstream>

#include "kx/gateway/exceptions.hpp"

namespace kx::utils::json {

using value_t = nlohmann::json::value_t;

namespace {

// Counts the levels of one value as the parser meets them; the parse that builds the value reports
// malformed text. A parse with a callback instead would look over the whole enclosing array or
// object after every object it ends (quadratic in the number of elements).
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Returning false makes sax_parse stop at the first malformed text without throwing, so the
  // depth pass stays silent on syntax and the building parse raises the real error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    // depth counts the arrays and objects open at this point. If MAX_DEPTH were 2, then "[[["
    // throws at the third "[". The exception leaves sax_parse and reaches the caller of
    // check_depth.
    if (++depth > MAX_DEPTH) {
      throw NestingTooDeep();
    }
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
  int depth = 0;
};

// Throws NestingTooDeep when the value nests deeper than MAX_DEPTH before any malformed text; what
// the parser refuses is left to the parse that builds the value.
void check_depth(std::string_view text, bool strict) {
  DepthCheck check;
  // With strict true the whole text must be one value. With false, sax_parse stops after the first
  // complete value, which matches what parse_first's stream read accepts.
  nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, strict);
}

}  // namespace

// The error id is 0, and the message states the limit taken from MAX_DEPTH.
NestingTooDeep::NestingTooDeep()
    : nlohmann::json::exception(0, ("JSON document nested deeper than " + std::to_string(MAX_DEPTH) +
                                    " levels").c_str()) {}

nlohmann::json parse(std::string_view text) {
  check_depth(text, true);
  // No callback, allow_exceptions true so malformed text throws parse_error, and ignore_comments
  // false so comments count as malformed.
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
}

nlohmann::json parse(std::istream& input) {
  // Reads the stream to its end into memory, because the text is scanned twice: once for depth and
  // once to build the value.
  const std::string text(std::istreambuf_iterator<char>(input), {});
  return parse(text);
}

nlohmann::json parse_first(std::istream& input) {
  const std::string text(std::istreambuf_iterator<char>(input), {});
  check_depth(text, false);
  std::istringstream stream(text);
  nlohmann::json value;
  // Reads only the first value and leaves any text after it unread and unchecked.
  stream >> value;
  return value;
}

// Short names used in the mismatch messages below. Signed, unsigned and floating numbers become
// "int", "uint" and "real".
std::string value_type_to_string(value_t kind) {
  switch (kind) {
    case value_t::null:
      return "null";
    case value_t::object:
      return "object";
    case value_t::array:
      return "array";
    case value_t::string:
      return "string";
    case value_t::boolean:
      return "boolean";
    case value_t::number_integer:
      return "int";
    case value_t::number_unsigned:
      return "uint";
    case value_t::number_float:
      return "real";
    case value_t::binary:
      return "binary";
    case value_t::discarded:
      return "discarded";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// Widens numbers only. An expected number_integer also accepts number_unsigned, which nlohmann
// uses for non-negative integers such as 5. An expected number_float accepts both integer kinds,
// so 3 passes where a real is wanted. An expected number_unsigned accepts only itself.
bool is_type_compatible(value_t expected, const nlohmann::json& value) {
  const value_t actual = value.type();
  if (actual == expected) {
    return true;
  }
  switch (expected) {
    case value_t::number_integer:
      return actual == value_t::number_unsigned;
    case value_t::number_float:
      return actual == value_t::number_integer || actual == value_t::number_unsigned;
    default:
      return false;
  }
}

void check_value_type(value_t expected, const nlohmann::json& value) {
  if (!is_type_compatible(expected, value)) {
    throw kx::gateway::ConfigurationException("type mismatch for json value (expecting '" +
                                              value_type_to_string(expected) + "', found '" +
                                              value_type_to_string(value.type()) + "')");
  }
}

// A value that is not an object and an object without the member both end in the same "missing
// member" error. A member with the wrong kind gets the mismatch message instead.
void check_member(const std::string& name, value_t expected, const nlohmann::json& value) {
  if (value.is_object()) {
    const auto member = value.find(name);
    if (member != value.end()) {
      if (is_type_compatible(expected, *member)) {
        return;
      }
      throw kx::gateway::ConfigurationException("type mismatch for member '" + name + "' (expecting '" +
                                                value_type_to_string(expected) + "', found '" +
                                                value_type_to_string(member->type()) + "')");
    }
  }
  throw kx::gateway::ConfigurationException("missing member '" + name + "'");
}

// Non-throwing counterpart of check_member. It is false for a non-object, an absent member, or a
// member of an incompatible kind.
bool has_member(const std::string& name, value_t expected, const nlohmann::json& value) {
  if (!value.is_object()) {
    return false;
  }
  const auto member = value.find(name);
  return member != value.end() && is_type_compatible(expected, *member);
}

std::string to_string(const nlohmann::json& value, bool pretty) {
  if (value.is_null()) {
    // A null value prints as "{}" without the trailing newline that the other path adds.
    return "{}";
  }
  // pretty indents with one tab per level, and -1 gives one compact line. ensure_ascii false keeps
  // non-ASCII text as UTF-8, and replace substitutes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(pretty ? 1 : -1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace kx::utils::json
