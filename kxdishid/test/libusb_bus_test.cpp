// The libusb bus on a udev testbed: listing with bus, address, ids and port path.

#include <libusb.h>

#include <gtest/gtest.h>

#include "kx/kxdishid/discovery_service.hpp"
#include "kx/testsupport/usb_testbed.hpp"

namespace kx::gateway {
namespace {

TEST(LibusbBusTest, ListsDevicesWithIdsAndPortPaths) {
  // Skips the test when the testbed library is not preloaded.
  if (!test::UsbTestbed::preloaded()) {
    GTEST_SKIP() << "not running under umockdev-wrapper";
  }
  test::UsbTestbed testbed;
  const std::string hub = testbed.add_device("1-1", "", 2, 0x05e3, 0x0608, true);
  const std::string mixer = testbed.add_device("1-1.2", hub, 3, MIXER_VENDOR_ID, MIXER_PRODUCT_ID);
  testbed.add_device("1-1.3", hub, 4, 0x0403, 0x6001);
  testbed.add_device("1-1.2.4", mixer, 7, 0x1234, 0x5678);

  auto usb = make_libusb_bus();
  auto devices = usb->list_devices();
  // Five devices: the four added plus a root hub at address 1 with an empty port path.
  ASSERT_EQ(devices.size(), 5u);
  // Sorted by address because the order libusb lists devices in is not relied on.
  std::sort(devices.begin(), devices.end(),
            [](const UsbDeviceEntry& a, const UsbDeviceEntry& b) { return a.address < b.address; });
  struct Expected {
    std::uint8_t address;
    PortPath ports;
    std::uint16_t vendor;
    std::uint16_t product;
  };
  const std::vector<Expected> expected{{1, {}, 0x1d6b, 0x0002},
                                       {2, {1}, 0x05e3, 0x0608},
                                       {3, {1, 2}, MIXER_VENDOR_ID, MIXER_PRODUCT_ID},
                                       {4, {1, 3}, 0x0403, 0x6001},
                                       {7, {1, 2, 4}, 0x1234, 0x5678}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(devices[i].bus, 1);
    EXPECT_EQ(devices[i].address, expected[i].address);
    EXPECT_EQ(devices[i].port_numbers, expected[i].ports);
    EXPECT_TRUE(devices[i].has_descriptor);
    EXPECT_EQ(devices[i].vendor_id, expected[i].vendor);
    EXPECT_EQ(devices[i].product_id, expected[i].product);
  }
  // The mixer at bus 1 address 3 is found with path {1,2}; the same address on bus 2 is not.
  EXPECT_EQ(find_port_numbers(*usb, 1, 3), (PortPath{1, 2}));
  EXPECT_TRUE(find_port_numbers(*usb, 2, 3).empty());

  // A hub that is not attached is not found (opening one cannot be emulated here).
  EXPECT_EQ(usb->send_hub_request(1, {5}, ControlRequest{0x23, 1, 8, 2, 5000}), LIBUSB_ERROR_NOT_FOUND);
  // No hub at {9} is attached, so switching power there reports failure.
  EXPECT_FALSE(set_port_power(*usb, 1, {9, 2}, false));

  testbed.remove(mixer);
  // Removing the mixer also drops the device at 1-1.2.4 behind it, leaving three of the five.
  EXPECT_EQ(usb->list_devices().size(), 3u);
}

}  // namespace
}  // namespace kx::gateway
