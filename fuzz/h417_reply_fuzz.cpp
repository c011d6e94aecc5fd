// H417 HTTP reply bodies as the client reads them: the strict reading gives an object or the
// family's CommunicationError; the nesting and comment guards agree with it, and the client
// library's own (lenient) reader reads every accepted body to the same value.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "h417_records.hpp"
#include "kx/device/incubator/exceptions.hpp"

namespace h417_reply_fuzz {

namespace incubator = kx::device::incubator;
namespace h417 = incubator::h417;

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
  kx::fuzz::check(lenient->parse(text.data(), text.data() + text.size(), &again, &errors) && again == value,
                  "a lenient reader reads the same value");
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
