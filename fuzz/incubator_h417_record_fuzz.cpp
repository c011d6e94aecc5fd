// H417 reply envelopes and records: any bytes give a record or an exception of the family; a
// text the guards refuse is always refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/incubator/h417_codec.hpp"

namespace incubator_h417_record_fuzz {

namespace h417 = kx::device::incubator::h417;

template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const kx::device::incubator::IncubatorException&) {
  }
}

KX_FUZZ_TARGET(incubator_h417_record) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The guards' verdicts hold: a reply they refuse never decodes.
  if (h417::nested_too_deeply(text) || h417::holds_comment(text)) {
    bool refused = false;
    try {
      h417::decode_event(text);
    } catch (const kx::device::incubator::CommunicationError&) {
      refused = true;
    }
    kx::fuzz::check(refused, "a reply the guards refuse is a communication error");
  }
  guarded([&] { h417::decode_event(text); });
  guarded([&] { h417::decode_qualification_states(text); });
  guarded([&] { h417::decode_poll_double(text, "TemperatureValue"); });
  return 0;
}

}  // namespace incubator_h417_record_fuzz
