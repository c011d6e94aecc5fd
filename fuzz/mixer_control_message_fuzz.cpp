// The link's 16-byte control message read from any bytes, and written back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "kx/oxa/multistream.hpp"

KX_FUZZ_TARGET(mixer_control_message) {
  using kx::fuzz::check;
  using namespace kx::oxa;
  CIEEE8023CRC32 crc;
  CMultiStreamControlMessage message;
  message.Create(&crc);
  unsigned char input[32] = {};
  const int length = size > sizeof input ? static_cast<int>(sizeof input) : static_cast<int>(size);
  std::memcpy(input, data, static_cast<std::size_t>(length));
  const std::uint32_t code = CArchive::DeserializeFromBuffer(message, input, length);
  if (length < 16) {
    check(code != 0, "a short message is refused");
  }
  if (code == 0) {
    unsigned char output[16];
    int written = 0;
    check(CArchive::SerializeToBuffer(message, output, 16, &written) == 0 && written == 16, "written again");
    check(std::memcmp(output, input, 16) == 0, "round trip");
  }
  return 0;
}
