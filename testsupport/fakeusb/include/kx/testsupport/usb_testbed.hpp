#pragma once

// A udev testbed holding USB devices as libusb sees them: a sysfs directory per device with its
// bus and device numbers, its descriptors and a device node.

#include <umockdev.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kx::gateway::test {

/// The testbed of this process (libumockdev); needs the preload library (umockdev-wrapper).
/// Programs the test starts see it as well.
class UsbTestbed {
 public:
  UsbTestbed() : bed(umockdev_testbed_new()) {
    root = add("usb1", "", 1, 1, descriptors(0x1d6b, 0x0002, true));
  }
  ~UsbTestbed() { g_object_unref(bed); }
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  static bool preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr;
  }

  /// A device named as the kernel does ("1-1.2") below the given parent's sysfs path (the root
  /// hub when empty) on bus 1; returns its sysfs path.
  std::string add_device(const std::string& name, const std::string& parent, int address, std::uint16_t vendor,
                         std::uint16_t product, bool hub = false) {
    return add(name, parent.empty() ? root : parent, 1, address, descriptors(vendor, product, hub));
  }
  void remove(const std::string& sysfs_path) { umockdev_testbed_remove_device(bed, sysfs_path.c_str()); }

 private:
  // A device descriptor followed by one configuration with one interface (a hub's with its
  // interrupt endpoint).
  static std::vector<std::uint8_t> descriptors(std::uint16_t vendor, std::uint16_t product, bool hub) {
    std::vector<std::uint8_t> bytes{18, 1, 0x00, 0x02, static_cast<std::uint8_t>(hub ? 9 : 0), 0, 0, 64,
                                    static_cast<std::uint8_t>(vendor & 0xff), static_cast<std::uint8_t>(vendor >> 8),
                                    static_cast<std::uint8_t>(product & 0xff),
                                    static_cast<std::uint8_t>(product >> 8), 0x00, 0x02, 0, 0, 0, 1};
    if (hub) {
      bytes.insert(bytes.end(), {9, 2, 25, 0, 1, 1, 0, 0xe0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 4, 0, 12});
    } else {
      bytes.insert(bytes.end(), {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 3, 0, 0, 0});
    }
    return bytes;
  }

  std::string add(const std::string& name, const std::string& parent, int bus, int address,
                  std::vector<std::uint8_t> bytes) {
    const std::string busnum = std::to_string(bus) + "\n";
    const std::string devnum = std::to_string(address) + "\n";
    const std::string node = fmt::format("/dev/bus/usb/{:03}/{:03}", bus, address);
    gchar* path = umockdev_testbed_add_device(bed, "usb", name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                              "busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed", "480\n",
                                              nullptr, "DEVTYPE", "usb_device", "DEVNAME", node.c_str(), nullptr);
    const std::string result = path != nullptr ? path : "";
    if (path != nullptr) {
      umockdev_testbed_set_attribute_binary(bed, path, "descriptors", bytes.data(), static_cast<gint>(bytes.size()));
      g_free(path);
    }
    return result;
  }

  UMockdevTestbed* bed;
  std::string root;
};

}  // namespace kx::gateway::test
