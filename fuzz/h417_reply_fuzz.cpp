// H417 HTTP reply bodies as the client reads them: the strict reading gives an object or the
// family's CommunicationError; the nesting and comment guards agree with it, and the client
// library's own (lenient) reader reads every accepted body, its bare values marked, to the same
// value. Every number in the value was a JSON number in the reply, read whole; every mark names a
// value of its kind (out of range: a JSON number beyond the double's range; malformed: no JSON
// number); every member reads as its number, or bad as out of range only where it was marked so.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "h417_records.hpp"
#include "kx/device/incubator/exceptions.hpp"

namespace h417_reply_fuzz {

namespace incubator = kx::device::incubator;
namespace h417 = incubator::h417;

namespace {

// The JSON number grammar as a state machine: sign, integer (0 alone or no leading zero),
// fraction, exponent; each part that is begun needs its digits.
bool is_json_number(const std::string& text) {
  enum State { start, minus, zero, integer, point, fraction, exponent, exponent_sign, exponent_digits };
  State state = start;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    switch (state) {
      case start:
        if (c == '-') {
          state = minus;
        } else if (digit) {
          state = c == '0' ? zero : integer;
        } else {
          return false;
        }
        break;
      case minus:
        if (!digit) return false;
        state = c == '0' ? zero : integer;
        break;
      case zero:
      case integer:
      case fraction:
        if (digit && state != zero) break;
        if (c == '.' && state != fraction) {
          state = point;
        } else if (c == 'e' || c == 'E') {
          state = exponent;
        } else {
          return false;
        }
        break;
      case point:
        if (!digit) return false;
        state = fraction;
        break;
      case exponent:
        if (c == '+' || c == '-') {
          state = exponent_sign;
          break;
        }
        if (!digit) return false;
        state = exponent_digits;
        break;
      case exponent_sign:
      case exponent_digits:
        if (!digit) return false;
        state = exponent_digits;
        break;
    }
  }
  return state == zero || state == integer || state == fraction || state == exponent_digits;
}

// The double strtod reads from all of the text, and whether it overflowed.
bool read_double(const std::string& text, double& read, bool& overflowed) {
  char* end = nullptr;
  errno = 0;
  read = std::strtod(text.c_str(), &end);
  overflowed = errno == ERANGE && std::isinf(read);
  return !text.empty() && end == text.c_str() + text.size();
}

void check_values(const Json::Value& value, const std::string& readable) {
  std::string named;
  double read = 0.0;
  bool overflowed = false;
  switch (h417::mark_of(value, &named)) {
    case h417::Mark::out_of_range:
      kx::fuzz::check(is_json_number(named) && read_double(named, read, overflowed) && overflowed,
                      "a mark out of range names a JSON number beyond the double's range");
      return;
    case h417::Mark::malformed:
      kx::fuzz::check(!is_json_number(named), "a mark of a malformed value names no JSON number");
      return;
    case h417::Mark::none:
      break;
  }
  if (value.isNumeric()) {
    const std::size_t start = static_cast<std::size_t>(value.getOffsetStart());
    const std::size_t limit = static_cast<std::size_t>(value.getOffsetLimit());
    kx::fuzz::check(start < limit && limit <= readable.size(), "a number has its place in the text");
    const std::string text = readable.substr(start, limit - start);
    kx::fuzz::check(is_json_number(text), "a number is read only from a JSON number");
    kx::fuzz::check(read_double(text, read, overflowed) && !overflowed && read == value.asDouble(),
                    "a number is read whole, within the double's range");
  }
  if (!value.isObject() && !value.isArray()) return;
  for (auto element = value.begin(); element != value.end(); ++element) {
    check_values(*element, readable);
    if (!value.isObject()) continue;
    const std::string name = element.name();
    if (name.find('\0') != std::string::npos) continue;
    std::string problem;
    try {
      const double number = h417::member_double(value, name.c_str(), value);
      kx::fuzz::check(element->isNumeric() && number == element->asDouble(), "a member reads as its number");
      continue;
    } catch (const incubator::BadValueError& e) {
      problem = e.what();
    }
    const std::string expected = h417::out_of_range_number(*element) ? " is a number out of range" : " is not a number";
    kx::fuzz::check(problem == "Invalid response: member " + name + expected, "a bad member names its cause");
  }
}

}  // namespace

KX_FUZZ_TARGET(h417_reply) {
  const std::string text = kx::fuzz::text_of(data, size);
  Json::Value value;
  try {
    value = h417::read_object(text);
  } catch (const incubator::CommunicationError&) {
    return 0;
  }
  kx::fuzz::check(value.isObject(), "an accepted reply is an object");
  kx::fuzz::check(!h417::nested_too_deeply(text) && !h417::holds_comment(text), "the guards let it pass");
  // Lenient: comments allowed, as the client library reads.
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> lenient(builder.newCharReader());
  Json::Value again;
  std::string errors;
  const std::string readable = h417::values_marked(text);
  kx::fuzz::check(lenient->parse(readable.data(), readable.data() + readable.size(), &again, &errors) &&
                      again == value,
                  "a lenient reader reads the same value");
  check_values(value, readable);
  for (const char* member : {"result", "Value"}) {
    if (value.isMember(member)) {
      try {
        (void)h417::event_from(value[member]);
      } catch (const incubator::IncubatorException&) {
      }
    }
  }
  try {
    (void)h417::event_from(value);
  } catch (const incubator::IncubatorException&) {
  }
  return 0;
}

}  // namespace h417_reply_fuzz
