#pragma once

#include <libusb.h>

#include "kx/kxdishid/usb_bus.hpp"

namespace kx::gateway {

/// The device's port path; empty when libusb reports an error.
PortPath get_port_numbers(libusb_device* device);

}  // namespace kx::gateway
