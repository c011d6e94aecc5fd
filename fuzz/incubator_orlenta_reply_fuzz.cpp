// Orlenta reply decoders: any bytes give a value or an exception of the family; a number is read
// only when whole, with "," as a decimal point.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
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

/// The value f reads, or nullopt when it refuses the text.
template <typename F>
auto reading(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const kx::device::incubator::IncubatorException&) {
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

/// Whether text is a number read whole: white space around an optional sign, digits and at most
/// one separator ("." or ",").
bool whole_number(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\n\v\f\r");
  if (begin == std::string::npos) return false;
  const std::size_t end = text.find_last_not_of(" \t\n\v\f\r") + 1;
  if (text[begin] == '-' || text[begin] == '+') ++begin;
  int separators = 0;
  bool digit = false;
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isdigit(c) != 0) {
      digit = true;
    } else if (c == '.' || c == ',') {
      ++separators;
    } else {
      return false;
    }
  }
  return digit && separators <= 1;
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
  // A number is read only when whole, "," reading as ".".
  const auto value = reading([&] { return orlenta::parse_float(text); });
  if (value) {
    kx::fuzz::check(whole_number(text), "a number is read only when whole");
    std::string comma = text;
    for (char& c : comma) c = c == '.' ? ',' : c;
    const auto again = reading([&] { return orlenta::parse_float(comma); });
    kx::fuzz::check(again && *again == *value, "a comma reads as a point");
  }
  if (reading([&] { return orlenta::parse_int(text); })) {
    kx::fuzz::check(whole_number(text), "an integer is read only when whole");
  }
  // Of two numbers, each is read on its own: the pair exactly when both are.
  const auto pair = reading([&] { return orlenta::parse_two_numbers(text); });
  const auto first = reading([&] { return orlenta::parse_one_of_two_numbers(text, 0); });
  const auto second = reading([&] { return orlenta::parse_one_of_two_numbers(text, 1); });
  kx::fuzz::check(pair.has_value() == (first && second), "the pair is read exactly when both numbers are");
  if (pair) kx::fuzz::check(pair->first == *first && pair->second == *second, "the pair holds both numbers");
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
