// Serial-line bytes into the firmware installer's line splitter and version-line matcher.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "version_text.hpp"

KX_FUZZ_TARGET(firmware_version_line) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kx::btfirmware::LineSplitter splitter;
  // Two feeds, so that lines cut between reads are exercised as well.
  const std::size_t half = size / 2;
  for (const auto piece : {bytes.substr(0, half), bytes.substr(half)}) {
    for (const auto& line : splitter.feed(piece)) {
      if (line.size() > kx::btfirmware::LineSplitter::MAX_LINE) __builtin_trap();
      if (!kx::btfirmware::is_valid_utf8(line)) continue;
      const auto version = kx::btfirmware::parse_version_line(line);
      if (version && (version->empty() || version->size() >= line.size())) __builtin_trap();
    }
  }
  (void)kx::btfirmware::first_line(bytes);
  return 0;
}
