// Telegram freezer replies: the reply check, the checksum, and the texts of integer, fault,
// yes/no, control-mode and status replies. A reply that passes reads back the same when built
// again, with and without its checksum.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/freezer/b4874_protocol.hpp"

namespace freezer_b4874_reply_fuzz {

namespace B4874 = kx::device::freezer::B4874;
using kx::device::freezer::DeviceConnectionError;

namespace {

void texts_of(const std::string& text) {
  try {
    (void)B4874::parse_integer(text);
  } catch (const DeviceConnectionError&) {
  }
  try {
    (void)B4874::parse_fault_code(text);
  } catch (const DeviceConnectionError&) {
  } catch (const std::logic_error&) {
  }
  for (const auto parse : {&B4874::parse_yes_no, &B4874::parse_control_mode}) {
    try {
      (void)parse(text);
    } catch (const DeviceConnectionError&) {
    }
  }
  try {
    const B4874::Status status = B4874::parse_status(text);
    kx::fuzz::check(status.number <= 127, "status number above 127");
  } catch (const DeviceConnectionError&) {
  }
}

}  // namespace

KX_FUZZ_TARGET(freezer_b4874_reply) {
  if (size == 0) return 0;
  // The first byte is the command asked for, the rest the reply.
  const char command = static_cast<char>(data[0]);
  const std::string reply = kx::fuzz::text_of(data + 1, size - 1);
  (void)B4874::calculateCRC(reply);
  texts_of(reply);
  try {
    const B4874::Reply checked = B4874::check_reply(command, reply);
    texts_of(checked.data);
    const std::string again = std::string("#") + reply[1] + command + checked.data + "\r";
    const B4874::Reply rebuilt = B4874::check_reply(command, again);
    kx::fuzz::check(rebuilt.data == checked.data && rebuilt.address == checked.address, "reply round trip");
    const std::uint16_t crc = B4874::calculateCRC(reply);
    const std::string checksum{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
    kx::fuzz::check(B4874::strip_checked_reply(reply, checksum) == reply, "checksum round trip");
  } catch (const DeviceConnectionError&) {
  }
  if (reply.size() >= 2) {
    try {
      (void)B4874::strip_checked_reply(reply.substr(0, reply.size() - 2), reply.substr(reply.size() - 2));
    } catch (const DeviceConnectionError&) {
    }
  }
  return 0;
}

}  // namespace freezer_b4874_reply_fuzz
