// H417 HTTP reply bodies as the client reads them: the strict reading gives an object or the
// family's CommunicationError; the nesting and comment guards agree with it, and the client
// library's own (lenient) reader reads every accepted body, its numbers out of range marked, to
// the same value; each marker holds a number that lies beyond the double's range.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "h417_records.hpp"
#include "kx/device/incubator/exceptions.hpp"

namespace h417_reply_fuzz {

namespace incubator = kx::device::incubator;
namespace h417 = incubator::h417;

namespace {

// Whether every out-of-range marker in the value holds the text of a number beyond the double's range.
bool markers_out_of_range(const Json::Value& value) {
  if (h417::out_of_range_number(value)) {
    const Json::Value& text = *value.begin();
    if (!text.isString()) return false;
    const std::string number = text.asString();
    char* end = nullptr;
    errno = 0;
    const double read = std::strtod(number.c_str(), &end);
    return !number.empty() && end == number.c_str() + number.size() && errno == ERANGE && std::isinf(read);
  }
  if (value.isObject() || value.isArray()) {
    for (const Json::Value& element : value)
      if (!markers_out_of_range(element)) return false;
  }
  return true;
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
  const std::string readable = h417::out_of_range_marked(text);
  kx::fuzz::check(lenient->parse(readable.data(), readable.data() + readable.size(), &again, &errors) &&
                      again == value,
                  "a lenient reader reads the same value");
  kx::fuzz::check(markers_out_of_range(value), "a marker that holds no number out of range");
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
