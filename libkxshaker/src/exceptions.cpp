/*
 * Defines DeviceConnectionClosed as a std::runtime_error with one fixed message, thrown for lost,
 * unopened or timed-out lines.
 */
#include "kx/device/shaker/exceptions.hpp"

namespace kx::device::shaker {

DeviceConnectionClosed::DeviceConnectionClosed()
    : std::runtime_error("device disconnected or couldn't be opened") {}

DeviceConnectionClosed::~DeviceConnectionClosed() = default;

}  // namespace kx::device::shaker
