// Orlenta reply decoders: any bytes give a value or an exception of the family.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kx/device/incubator/orlenta_protocol.hpp"

namespace orlenta = kx::device::incubator::orlenta;

template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const kx::device::incubator::IncubatorException&) {
  } catch (const std::out_of_range&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string word = orlenta::command_word(12);
  guarded([&] { orlenta::parse_numbered_reply(text, word); });
  guarded([&] { orlenta::parse_two_numbers(text); });
  guarded([&] { orlenta::parse_three_ints(text); });
  guarded([&] { orlenta::parse_two_flags(text); });
  guarded([&] { orlenta::parse_float(text); });
  guarded([&] { orlenta::parse_int(text); });
  guarded([&] { orlenta::parse_status_line(text); });
  guarded([&] { orlenta::parse_element_temperatures(text); });
  guarded([&] { orlenta::parse_software_version(text); });
  (void)orlenta::is_ok(text);
  (void)orlenta::is_setter_reply(text);
  (void)orlenta::is_blank_line(text);
  (void)orlenta::is_event_line(text);
  return 0;
}
