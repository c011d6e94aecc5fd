#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kx/gateway/messages/usb/usb_device.hpp"

namespace kx::gateway {

/// Write access to a USB stick lent by the stick mounter under a client name: asks on
/// TOPIC_USB_ACQUIRE + client, waits for the grant on TOPIC_USB_AVAILABLE + client (the owner
/// subscribes to grant_topic() and hands each payload to on_grant) and gives it back on
/// TOPIC_USB_RELEASE + client. One request at a time per object.
class UsbWriteGrant {
 public:
  using Sticks = std::vector<messages::usb::usb_device>;

  UsbWriteGrant(std::string client, std::chrono::milliseconds timeout);
  UsbWriteGrant(const UsbWriteGrant&) = delete;
  UsbWriteGrant& operator=(const UsbWriteGrant&) = delete;

  /// TOPIC_USB_AVAILABLE + client.
  std::string grant_topic() const;

  /// A grant payload. One that comes while no request waits (after its time-out) is given back
  /// at once.
  void on_grant(const nlohmann::json& payload);

  /// Asks for write access to the stick and waits up to the time-out. With a usable grant (at
  /// least one stick, at most most_sticks), runs work with the granted sticks and then gives them
  /// back, also when work throws (the exception passes on). False, and work is not run, when no
  /// grant came in time or it was unusable; an unusable grant is not given back.
  bool with_grant(const messages::usb::usb_device& stick, const std::function<void(const Sticks&)>& work,
                  std::size_t most_sticks = static_cast<std::size_t>(-1));

 private:
  const std::string client;
  const std::chrono::milliseconds timeout;
  std::mutex request_mutex;  // one request at a time
  std::mutex mutex;
  std::condition_variable granted;
  bool waiting = false;
  std::optional<Sticks> grant;
};

}  // namespace kx::gateway
