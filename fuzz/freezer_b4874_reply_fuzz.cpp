// Telegram freezer replies against the telegram layout and a bit-by-bit CRC-16/CCITT-FALSE
// (polynomial 0x1021, initial value 0xFFFF, not reflected) of this target's own: the reply check
// accepts exactly "#", address, the command, a text without CR or LF, CR (at most 256 characters)
// and gives the text and address; a checksummed reply passes exactly with the CRC of its
// characters before the CR, high byte first (one leading 0x00 or 0xFF dropped); a request is
// address | 0x80, command, text, CR and with a checksum its CRC. The texts of integer, fault,
// yes/no, control-mode and status replies are read without a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/freezer/b4874_protocol.hpp"

namespace freezer_b4874_reply_fuzz {

namespace B4874 = kx::device::freezer::B4874;
using kx::device::freezer::DeviceConnectionError;
using kx::fuzz::check;

namespace {

// CRC-16/CCITT-FALSE of the first length characters.
std::uint16_t crc16_bitwise(const std::string& text, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (static_cast<unsigned char>(text[i]) << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// The two wire bytes of the CRC of all characters but the last, high byte first.
std::string checksum_of(const std::string& text) {
  const std::uint16_t crc = crc16_bitwise(text, text.empty() ? 0 : text.size() - 1);
  return {static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
}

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
    check(status.number <= 127, "status number above 127");
  } catch (const DeviceConnectionError&) {
  }
}

// Whether the reply has the layout of one; the command character is checked apart.
bool reply_layout(const std::string& reply) {
  if (reply.size() < 4 || reply.front() != '#' || reply.back() != '\r') {
    return false;
  }
  for (std::size_t at = 1; at + 1 < reply.size(); ++at) {
    if (reply[at] == '\r' || reply[at] == '\n') return false;
  }
  return true;
}

// The reply's verdict: empty when accepted, else the text of the exception (up to a NUL).
std::string verdict(char command, const std::string& reply, B4874::Reply& result) {
  try {
    result = B4874::check_reply(command, reply);
    return {};
  } catch (const DeviceConnectionError& e) {
    return e.what();
  }
}

}  // namespace

KX_FUZZ_TARGET(freezer_b4874_reply) {
  if (size == 0) return 0;
  // The first byte is the command asked for, the rest the reply.
  const char command = static_cast<char>(data[0]);
  const std::string reply = kx::fuzz::text_of(data + 1, size - 1);
  texts_of(reply);

  const std::string wire = checksum_of(reply);
  const std::uint16_t swapped = B4874::calculateCRC(reply);
  check(static_cast<char>(swapped & 0xFF) == wire[0] && static_cast<char>(swapped >> 8) == wire[1],
        "calculateCRC: the bit-by-bit CRC, byte-swapped");

  B4874::Reply checked;
  const std::string refusal = verdict(command, reply, checked);
  if (!reply_layout(reply)) {
    check(refusal == std::string(("Wrong reply format: " + reply).c_str()), "a reply of another layout is refused");
  } else if (reply[2] != command) {
    check(refusal == std::string((std::string("Reply command not expected: ") + reply[2]).c_str()),
          "another command is refused");
  } else {
    check(refusal.empty(), "a reply of the layout is accepted");
    check(checked.data == reply.substr(3, reply.size() - 4), "the reply's text");
    check(checked.address == static_cast<std::uint8_t>(static_cast<unsigned char>(reply[1]) - 0x80), "the address");
    texts_of(checked.data);
  }

  // The reply's last two bytes as its checksum, and the right checksum.
  const bool noise = !reply.empty() && (reply[0] == '\0' || static_cast<unsigned char>(reply[0]) == 0xFF);
  const std::string body = noise ? reply.substr(1) : reply;
  check(B4874::strip_checked_reply(reply, checksum_of(body)) == body, "the right checksum passes");
  if (reply.size() >= 2) {
    const std::string head = reply.substr(0, reply.size() - 2);
    const std::string tail = reply.substr(reply.size() - 2);
    const bool head_noise = !head.empty() && (head[0] == '\0' || static_cast<unsigned char>(head[0]) == 0xFF);
    const std::string head_body = head_noise ? head.substr(1) : head;
    bool passed = true;
    try {
      check(B4874::strip_checked_reply(head, tail) == head_body, "a passing reply without its noise byte");
    } catch (const DeviceConnectionError&) {
      passed = false;
    }
    check(passed == (tail == checksum_of(head_body)), "a checksum passes exactly when it is the CRC");
  }
  for (const std::string& wrong_length : {std::string(), std::string(1, wire[0]), wire + wire[1]}) {
    try {
      (void)B4874::strip_checked_reply(reply, wrong_length);
      check(false, "a checksum of another length is refused");
    } catch (const DeviceConnectionError&) {
    }
  }

  // A request with the reply's text as its data.
  const unsigned char address = static_cast<unsigned char>(command) & 0x7F;
  const std::string plain = std::string(1, static_cast<char>(address | 0x80)) + command + reply + "\r";
  const auto code = static_cast<B4874::COMMAND>(static_cast<std::uint8_t>(command));
  check(B4874::request_telegram(address, code, reply, false) == plain, "request layout");
  check(B4874::request_telegram(address, code, reply, true) == plain + checksum_of(plain), "request with its CRC");
  return 0;
}

}  // namespace freezer_b4874_reply_fuzz
