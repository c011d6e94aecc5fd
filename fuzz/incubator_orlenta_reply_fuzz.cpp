// Orlenta reply decoders: any bytes give a value or an exception of the family.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/incubator/orlenta_protocol.hpp"

namespace incubator_orlenta_reply_fuzz {

namespace orlenta = kx::device::incubator::orlenta;

template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const kx::device::incubator::IncubatorException&) {
  } catch (const std::out_of_range&) {
  }
}

KX_FUZZ_TARGET(incubator_orlenta_reply) {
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
  // A value read writes back (one decimal) to text that reads as the value rounded.
  try {
    const double value = orlenta::parse_float(text);
    if (std::isfinite(value) && std::fabs(value) < 99.9) {
      const double again = orlenta::parse_float(orlenta::format_value(value));
      kx::fuzz::check(std::fabs(again - value) <= 0.05 + 1e-9, "a written value reads back");
    }
  } catch (const kx::device::incubator::IncubatorException&) {
  } catch (const std::out_of_range&) {
  }
  // The encoder's word answered with the text (a line without CR LF, within the pattern bound)
  // gives back the text.
  if (text.find_first_of("\r\n") == std::string::npos && !text.empty() && text.front() != ' ' &&
      word.size() + 1 + text.size() + 2 <= orlenta::max_pattern_text) {
    kx::fuzz::check(orlenta::parse_numbered_reply(word + " " + text + "\r\n", word) == text,
                    "a numbered reply of the encoder's word is read");
  }
  (void)orlenta::is_ok(text);
  (void)orlenta::is_setter_reply(text);
  (void)orlenta::is_blank_line(text);
  (void)orlenta::is_event_line(text);
  return 0;
}

}  // namespace incubator_orlenta_reply_fuzz
