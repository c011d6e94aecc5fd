#include "kxltbox/utf8.hpp"

namespace kxltbox::utf8 {

namespace {

// Length of the well-formed sequence at the start of bytes, or 0 when it is ill-formed; then
// subpart holds the length of its maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t& subpart) {
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  subpart = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
      subpart = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(bytes, subpart);
    if (length == 0) {
      return false;
    }
    bytes.remove_prefix(length);
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(bytes, subpart);
    if (length == 0) {
      text.append("\xEF\xBF\xBD");
      bytes.remove_prefix(subpart);
    } else {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return text;
}

std::size_t boundary_at_or_before(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) {
    return text.size();
  }
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (at most three) to the start of a sequence.
  for (int step = 0; step < 3 && cut > 0 &&
                     (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++step) {
    --cut;
  }
  return cut;
}

}  // namespace kxltbox::utf8
