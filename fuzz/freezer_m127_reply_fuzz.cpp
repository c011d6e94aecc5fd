// The Modbus freezer's reply reader: the bytes of a reply as they arrive in chunks. The verdict
// does not depend on how the bytes were chunked; a whole frame is taken only with nothing behind
// it and decodes as the codec's frame of the request; no more than one frame is waited for.
//
// Input: byte 0 the register count, byte 1 bit 0 a write (else a read) and bits 1 to 4 the chunk
// size less one, the rest the bytes received.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/freezer/m127_reply.hpp"
#include "kx/device/serial/modbus_rtu.hpp"

namespace freezer_m127_reply_fuzz {

namespace rtu = kx::device::rtu;
using kx::device::freezer::M127::ReplyReader;

constexpr std::uint16_t kAddress = 0x4002;
/// The longest frame a reply may be: a read of 125 registers holds 255 bytes of data.
constexpr std::size_t kLongestFrame = 3 + 255 + 2;

/// The same verdict: a refused reply's length is only where the judge stopped reading.
bool same(const rtu::FrameResult& a, const rtu::FrameResult& b) {
  return a.status == b.status && a.exception_code == b.exception_code &&
         (a.status != rtu::FrameStatus::ok || a.length == b.length);
}

KX_FUZZ_TARGET(freezer_m127_reply) {
  if (size < 2) return 0;
  const bool write = (data[1] & 1) != 0;
  const auto count = static_cast<std::uint16_t>(data[0] % (write ? rtu::max_write_count : rtu::max_read_count) + 1);
  const std::size_t chunk = static_cast<std::size_t>((data[1] >> 1) & 0x0F) + 1;
  const std::uint8_t* stream = data + 2;
  const std::size_t length = size - 2;
  std::vector<std::uint16_t> values(count);
  const auto judge = [&](const std::uint8_t* bytes, std::size_t n) {
    return write ? rtu::decode_write_response(bytes, n, 1, kAddress, count)
                 : rtu::decode_read_response(bytes, n, 1, count, values.data());
  };

  ReplyReader whole(judge);
  const rtu::FrameResult all = whole.add(stream, length);
  ReplyReader chunked(judge);
  std::size_t fed = 0;
  while (fed < length) {
    const std::size_t n = std::min(chunk, length - fed);
    const bool was_whole = chunked.verdict().status == rtu::FrameStatus::ok;
    chunked.add(stream + fed, n);
    kx::fuzz::check(!was_whole || chunked.verdict().status == rtu::FrameStatus::bad_data,
                    "bytes behind a whole frame refuse it");
    fed += n;
  }
  kx::fuzz::check(same(chunked.verdict(), all), "the verdict does not depend on the chunks");
  if (all.status == rtu::FrameStatus::incomplete) {
    kx::fuzz::check(length < kLongestFrame, "no more than one frame is waited for");
  }
  if (all.status == rtu::FrameStatus::ok) {
    kx::fuzz::check(all.length == length, "a whole frame has nothing behind it");
    std::vector<std::uint16_t> decoded(count);
    const rtu::FrameResult again =
        write ? rtu::decode_write_response(stream, length, 1, kAddress, count)
              : rtu::decode_read_response(stream, length, 1, count, decoded.data());
    kx::fuzz::check(again.status == rtu::FrameStatus::ok, "a whole frame is the codec's frame");
    for (std::uint16_t i = 0; !write && i < count; ++i) {
      const auto value = static_cast<std::uint16_t>(stream[3 + 2 * i] << 8 | stream[4 + 2 * i]);
      kx::fuzz::check(values[i] == value && decoded[i] == value, "read values are the frame's registers");
    }
  }
  return 0;
}

}  // namespace freezer_m127_reply_fuzz
