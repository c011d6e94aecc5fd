#include "h417_records.hpp"

#include <limits>
#include <memory>
#include <sstream>

#include "kx/device/incubator/exceptions.hpp"

namespace kx {
namespace device {
namespace incubator {
namespace h417 {

namespace {

// Seconds whose nanoseconds still fit into a signed 64-bit count.
constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1000000000;

const Json::Value* member(const Json::Value& value, const char* name, const Json::Value& reply) {
  if (!value.isObject()) invalid_response(reply);
  return value.find(name, name + std::char_traits<char>::length(name));
}

}  // namespace

Json::Value read_object(const std::string& text) {
  const CommunicationError refused("Invalid response:\n" + text.substr(0, 256));
  // Strict: without comments the nesting guard sees the strings the reader sees. The reader's
  // strict mode still takes a comment after a value, so the guard refuses every one.
  if (text.size() > max_reply_size || holds_comment(text) || nested_too_deeply(text)) throw refused;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // The only comments the reader sees are the marks, which it keeps with their values.
  builder.settings_["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    const std::string readable = values_marked(text);
    if (!reader->parse(readable.data(), readable.data() + readable.size(), &value, &errors) || !value.isObject())
      throw refused;
  } catch (const Json::Exception&) {
    throw refused;
  }
  return value;
}

void invalid_response(const Json::Value& reply) {
  throw CommunicationError("Invalid response:\n" + reply.toStyledString());
}

// A member missing or of the wrong kind: that value is bad, the reply is read on. The text names
// the member, not the reply, so that a lasting fault is one cause however the other members change.
[[noreturn]] static void bad_member(const char* name, const char* problem) {
  throw BadValueError(std::string("Invalid response: member ") + name + " " + problem);
}

namespace {

// Calls visit(c, at) for every character c outside the strings of a JSON text, at its index,
// until it returns true; visit may move at on to the last character it has taken.
template <typename Visit>
bool any_outside_strings(const std::string& text, Visit&& visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (visit(c, i)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool nested_too_deeply(const std::string& text) {
  int depth = 0;
  return any_outside_strings(text, [&depth](char c, std::size_t&) {
    if (c == '[' || c == '{') return ++depth > max_nesting;
    if (c == ']' || c == '}') --depth;
    return false;
  });
}

bool holds_comment(const std::string& text) {
  return any_outside_strings(text, [](char c, std::size_t&) { return c == '/'; });
}

namespace {

// The marks' comments up to the value's text, and their end.
constexpr char out_of_range_mark[] = "/*number out of range: ";
constexpr char malformed_mark[] = "/*malformed value: ";
constexpr char mark_end[] = "*/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters a bare value (a literal or a number) runs on with: all but the white space, the
// structure and the quote of JSON, and "/", which no reply holds outside strings (it would end a mark).
bool in_bare_value(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
    case '/':
      return false;
    default:
      return true;
  }
}

// Whether the text is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(const std::string& text) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at - from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  const std::size_t first = at;
  const std::size_t integer = digits();
  if (integer == 0 || (integer > 1 && text[first] == '0')) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// Of a JSON number: whether its value lies beyond the double's range (one that only rounds to zero
// is in it).
bool beyond_double(const std::string& number) {
  std::istringstream stream(number);
  stream.imbue(std::locale::classic());
  double value = 0.0;
  stream >> value;
  return stream.fail();
}

// The mark a bare value needs, if any.
const char* mark_for(const std::string& token) {
  if (token == "true" || token == "false" || token == "null") return nullptr;
  if (!json_number(token)) return malformed_mark;
  return beyond_double(token) ? out_of_range_mark : nullptr;
}

}  // namespace

std::string values_marked(const std::string& text) {
  std::string marked;
  std::size_t copied = 0;
  int depth = 0;
  any_outside_strings(text, [&](char c, std::size_t& at) {
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (in_bare_value(c)) {
      std::size_t end = at;
      while (end < text.size() && in_bare_value(text[end])) ++end;
      const std::string token = text.substr(at, end - at);
      // Only a value inside the reply: a bare one stays what it is, no object.
      const char* mark = depth > 0 ? mark_for(token) : nullptr;
      if (mark != nullptr) {
        marked.append(text, copied, at - copied);
        marked += "null";
        marked += mark;
        marked += token;
        marked += mark_end;
        copied = end;
      }
      at = end - 1;
    }
    return false;
  });
  if (copied == 0) return text;
  marked.append(text, copied, std::string::npos);
  return marked;
}

Mark mark_of(const Json::Value& value, std::string* text) {
  if (!value.isNull() || !value.hasComment(Json::commentAfterOnSameLine)) return Mark::none;
  const std::string comment = value.getComment(Json::commentAfterOnSameLine);
  const std::size_t end_size = sizeof mark_end - 1;
  const struct {
    const char* start;
    Mark kind;
  } marks[] = {{out_of_range_mark, Mark::out_of_range}, {malformed_mark, Mark::malformed}};
  for (const auto& mark : marks) {
    const std::size_t start_size = std::char_traits<char>::length(mark.start);
    if (comment.size() < start_size + end_size || comment.compare(0, start_size, mark.start) != 0 ||
        comment.compare(comment.size() - end_size, end_size, mark_end) != 0)
      continue;
    if (text != nullptr) *text = comment.substr(start_size, comment.size() - start_size - end_size);
    return mark.kind;
  }
  return Mark::none;
}

bool out_of_range_number(const Json::Value& value) { return mark_of(value) == Mark::out_of_range; }

Json::Value extract_value(const Json::Value& reply) {
  if (!reply.isObject() || !reply.isMember("ErrorCode") || !reply.isMember("Value")) invalid_response(reply);
  if (as_int(reply["ErrorCode"], reply) != 0)
    throw IncubatorException("Value is considered faulty by the device :\n" + reply.toStyledString());
  return reply["Value"];
}

int as_int(const Json::Value& value, const Json::Value& reply) {
  if (!value.isInt()) invalid_response(reply);
  return value.asInt();
}

std::string as_text(const Json::Value& value, const Json::Value& reply) {
  if (!value.isString()) invalid_response(reply);
  return value.asString();
}

std::int64_t as_seconds(const Json::Value& value, const Json::Value& reply) {
  if (!value.isUInt64() || value.asUInt64() > static_cast<std::uint64_t>(max_seconds)) invalid_response(reply);
  return static_cast<std::int64_t>(value.asUInt64());
}

static const Json::Value& required_member(const Json::Value& value, const char* name, const Json::Value& reply) {
  const Json::Value* m = member(value, name, reply);
  if (m == nullptr) bad_member(name, "is missing");
  if (out_of_range_number(*m)) bad_member(name, "is a number out of range");
  return *m;
}

double member_double(const Json::Value& value, const char* name, const Json::Value& reply) {
  const Json::Value& m = required_member(value, name, reply);
  if (!m.isNumeric()) bad_member(name, "is not a number");
  return m.asDouble();
}

int member_int(const Json::Value& value, const char* name, const Json::Value& reply) {
  const Json::Value& m = required_member(value, name, reply);
  if (!m.isInt()) bad_member(name, "is not an integer");
  return m.asInt();
}

bool member_bool(const Json::Value& value, const char* name, const Json::Value& reply) {
  const Json::Value& m = required_member(value, name, reply);
  if (!m.isBool() && !m.isNumeric()) bad_member(name, "is not a truth value");
  return m.asBool();
}

std::uint32_t member_uint(const Json::Value& value, const char* name, const Json::Value& reply) {
  const Json::Value* m = member(value, name, reply);
  if (m == nullptr) return 0;
  if (out_of_range_number(*m)) bad_member(name, "is a number out of range");
  if (!m->isUInt()) bad_member(name, "is not an unsigned integer");
  return m->asUInt();
}

std::string member_string(const Json::Value& value, const char* name, const Json::Value& reply) {
  const Json::Value* m = member(value, name, reply);
  return m == nullptr ? std::string() : as_text(*m, reply);
}

EventRecord event_from(const Json::Value& reply) {
  const Json::Value value = extract_value(reply);
  EventRecord event;
  event.facility = member_uint(value, "ErrorFacility", reply);
  event.severity = member_uint(value, "ErrorSeverity", reply);
  event.timestamp_seconds = member_uint(value, "TimeStamp", reply);
  event.text = member_string(value, "ErrorText", reply);
  while (!event.text.empty() && event.text.back() == '\n') event.text.pop_back();
  event.number = member_uint(value, "ErrorNumber", reply);
  event.id = member_uint(value, "ID", reply);
  return event;
}

std::vector<QualificationRecord> qualification_states_from(const Json::Value& value, const Json::Value& reply) {
  static const char* const names[] = {"TemperatureVerification", "Co2Verification", "RHVerification", "HTD",
                                      "Selftest"};
  std::vector<QualificationRecord> states;
  for (int type = 0; type < 5; ++type) {
    const Json::Value* entry = member(value, names[type], reply);
    if (entry == nullptr || !entry->isObject() || !entry->isMember("State") || !entry->isMember("Timestamp"))
      throw CommunicationError();
    QualificationRecord record;
    record.type = type;
    if (!(*entry)["State"].isBool()) invalid_response(reply);
    record.state = (*entry)["State"].asBool();
    record.timestamp_seconds = as_seconds((*entry)["Timestamp"], reply);
    states.push_back(record);
  }
  return states;
}

EventRecord decode_event(const std::string& result_json) { return event_from(read_object(result_json)); }

std::vector<QualificationRecord> decode_qualification_states(const std::string& result_json) {
  const Json::Value reply = read_object(result_json);
  return qualification_states_from(extract_value(reply), reply);
}

double decode_poll_double(const std::string& result_json, const std::string& name) {
  const Json::Value reply = read_object(result_json);
  return member_double(extract_value(reply), name.c_str(), reply);
}

}  // namespace h417
}  // namespace incubator
}  // namespace device
}  // namespace kx
