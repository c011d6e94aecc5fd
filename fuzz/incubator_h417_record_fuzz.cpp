// H417 reply envelopes and records: any bytes give a record or an exception of the family.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/incubator/h417_codec.hpp"

namespace h417 = kx::device::incubator::h417;

template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const kx::device::incubator::IncubatorException&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)h417::nested_too_deeply(text);
  guarded([&] { h417::decode_event(text); });
  guarded([&] { h417::decode_qualification_states(text); });
  guarded([&] { h417::decode_poll_double(text, "TemperatureValue"); });
  return 0;
}
