#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kx/device/freezer/exceptions.hpp"

/// Telegrams of the B4874 freezers and the decoders of their replies; no I/O. Every decoder
/// refuses malformed, short and over-long text with DeviceValueError (a DeviceConnectionError).
namespace kx::device::freezer::B4874 {

/// The command characters.
enum class COMMAND : std::uint8_t {
  STATUS = '!',
  IDENTIFICATION = '%',
  READ_SERIAL_CODE = '*',
  SOFTWARE_VERSION = '?',
  SET_SLAVE_ADDRESS = '@',
  READ_HIGH_ALARM_LIMIT = 'A',
  READ_LOW_ALARM_LIMIT = 'C',
  READ_FAULT_CODE = 'F',
  WRITE_SERIAL_CODE = 'I',
  SET_CONTROL_MODE = 'L',
  READ_SET_POINT = 'Q',
  WRITE_SET_POINT = 'S',
  READ_TEMPERATURE = 'T',
  READ_PROBE_2 = 'U',
  READ_PROBE_3 = 'V',
  WRITE_HIGH_ALARM_LIMIT = 'W',
  WRITE_LOW_ALARM_LIMIT = 'X',
};

/// The result of one exchange.
struct Reply {
  /// The text between the command character and the CR.
  std::string data;
  /// The reply's address byte minus 0x80.
  std::uint8_t address = 0;
};

/// A well-formed reply telegram of any command.
struct ReplyTelegram {
  /// The command character the reply repeats.
  char command = 0;
  Reply reply;
};

/// The longest reply, status, yes/no or control-mode text the decoders look at; a longer one
/// is refused as malformed.
constexpr std::size_t max_checked_text = 256;

/// CRC-16/CCITT-FALSE of all characters of text but the last, byte-swapped: its little-endian
/// memory image is the two wire bytes, high byte first. 0xFFFF for texts of 0 or 1 characters.
std::uint16_t calculateCRC(const std::string& text);

/// The request telegram: address | 0x80, command, data, CR, and with a checksum its CRC-16
/// high byte first.
std::string request_telegram(unsigned char address, COMMAND command, const std::string& data, bool with_checksum);

/// Checks a reply "#", address, command, text, CR (text without CR or LF). Throws
/// DeviceConnectionError "Wrong reply format: " + reply, or "Reply command not expected: " +
/// the reply's command character.
Reply check_reply(char command, const std::string& reply);
/// The parts of a reply of any command; throws as check_reply for another form.
ReplyTelegram reply_of(const std::string& reply);

/// A checksummed reply: drops one leading 0x00 or 0xFF, compares the CRC of the rest with
/// checksum (two bytes, high first) and returns the rest. Throws DeviceConnectionError
/// "Checksums are not identical." on a mismatch or a checksum of another length.
std::string strip_checked_reply(std::string reply, const std::string& checksum);

/// An integer reply as std::stoi reads it; throws DeviceConnectionError "Unknown reply: " + text.
int parse_integer(const std::string& text);

/// A fault code 0 to 12 (low eight bits of the integer); throws DeviceConnectionError as
/// parse_integer and std::logic_error "Unknown fault code: " + text above 12.
std::uint8_t parse_fault_code(const std::string& text);

/// "Y" true, "N" false; throws DeviceConnectionError "Unknown reply: " + text.
bool parse_yes_no(const std::string& text);

/// "1" true, "0" false; throws DeviceConnectionError "Unknown reply: " + text.
bool parse_control_mode(const std::string& text);

/// The status record: "<0|1>,<A|B>,<0..127>".
struct Status {
  /// The third field, 0 to 127.
  std::uint8_t number = 0;
  /// The second field is "B".
  bool second_is_b = false;
  /// The first field is "1".
  bool first_is_one = false;
};

/// Throws DeviceConnectionError "Wrong format: " + text for another form.
Status parse_status(const std::string& text);

}  // namespace kx::device::freezer::B4874
