// Legacy telegram checks and reply field readers: any bytes give a value or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_target.hpp"
#include "kx/device/centrifuge/legacy_protocol.hpp"
#include "kx/device/centrifuge/proto_def.hpp"

namespace centrifuge_legacy_reply_fuzz {

namespace legacy = kx::device::centrifuge::legacy;

KX_FUZZ_TARGET(centrifuge_legacy_reply) {
  const legacy::Bytes reply(data, data + size);
  (void)legacy::verify_data(reply);
  (void)legacy::accepted(reply);
  for (std::size_t at = 0; at < 40; ++at) {
    (void)legacy::byte_at(reply, at);
    (void)legacy::be16_at(reply, at);
    (void)legacy::be32_at(reply, at);
    (void)legacy::text_at(reply, at, 12);
  }
  legacy::Bytes request = reply;
  legacy::add_checksum_and_length(request);
  if (!legacy::verify_data(request)) __builtin_trap();
  const kx::device::centrifuge::C9267 table;
  if (size > 0) (void)table.getLengthOfTelegram(data[0]);
  return 0;
}

}  // namespace centrifuge_legacy_reply_fuzz
