#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kx/device/serial/modbus_rtu.hpp"

namespace kx::device::freezer::M127 {

/// The reply awaited for one request, put together from the bytes as they arrive; no I/O. The
/// verdict depends only on all bytes added so far: incomplete until the judge finds a whole frame,
/// then the judge's, except that a whole frame with any byte behind it is bad_data (a reply that
/// was not this request's, or another one right behind it). Once final it stays final, and no
/// more than one frame (at most 260 bytes) is ever kept.
class ReplyReader {
 public:
  /// Judges the bytes received so far as the reply awaited (rtu::decode_read_response and the like).
  using Judge = std::function<rtu::FrameResult(const std::uint8_t* data, std::size_t size)>;

  explicit ReplyReader(Judge judge);

  /// The verdict on everything received, these bytes included.
  const rtu::FrameResult& add(const std::uint8_t* data, std::size_t size);
  const rtu::FrameResult& verdict() const { return result; }

 private:
  Judge judge;
  std::vector<std::uint8_t> bytes;
  rtu::FrameResult result;
};

}  // namespace kx::device::freezer::M127
