// Direct-USB reply frames and variable headers: any bytes give data or a ProtocolErrorException.
#include <cstddef>
#include <cstdint>

#include <algorithm>

#include "fuzz_check.hpp"
#include "kx/device/centrifuge/direct_usb_protocol.hpp"

namespace centrifuge_direct_usb_frame_fuzz {

namespace centrifuge = kx::device::centrifuge;

KX_FUZZ_TARGET(centrifuge_direct_usb_frame) {
  try {
    centrifuge::direct_usb::check_reply_start(data, size, 0xA3);
    if (size < 4) return 0;
    const std::size_t length = data[2] | (std::size_t{data[3]} << 8);
    if (size - 4 < length + 2) return 0;  // the line would wait for more
    centrifuge::DirectUSBPayload tail(data + 4, data + 4 + length + 2);
    auto rest = centrifuge::direct_usb::reply_data(data[1], tail);
    // CR LF and the acknowledge come off the end, nothing else.
    kx::fuzz::check(rest.size() == length - 1 && std::equal(rest.begin(), rest.end(), data + 4),
                    "the reply data is what precedes acknowledge, CR and LF");
    const auto value = rest.pop_value(size % 5);
    (void)value;
    centrifuge::direct_usb::check_frame(rest, {3, 0, 0, 0}, 1);
  } catch (const centrifuge::ProtocolErrorException&) {
  }
  return 0;
}

}  // namespace centrifuge_direct_usb_frame_fuzz
