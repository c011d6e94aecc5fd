// sysfs paths of block devices, as udev reports them, into the USB stick matcher.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "kx/kxdevicemounter/usb_monitor.hpp"

KX_FUZZ_TARGET(usb_block_device) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto parsed = kx::gateway::USBMonitor::parse_block_device(path);
  if (parsed && (parsed->second.empty() || parsed->first.string().compare(0, 7, "/dev/sd") != 0)) {
    __builtin_trap();
  }
  return 0;
}
