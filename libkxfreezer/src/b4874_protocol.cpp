/*
 * Builds and checks frames for the text protocol. A request is the address byte with bit 7 set,
 * the command byte, the data, a CR and an optional two-byte CRC; a reply is '#', the address, the
 * command, the text and a CR. A table-driven CRC-16 (polynomial 0x1021, start 0xFFFF, MSB first)
 * covers each frame except its last character. The parse_ functions turn reply text into integers,
 * flags, fault codes or a Status, and throw on text they do not accept. Regex checks go through
 * matches, which refuses texts longer than max_checked_text before the regex runs.
 */
#include "kx/device/freezer/b4874_protocol.hpp"

#include <algorithm>
#include <array>
#include <regex>
#include <stdexcept>

#include "kx/device/freezer/exceptions.hpp"

namespace kx::device::freezer::B4874 {

namespace {

const std::array<std::uint16_t, 256>& crc_table() {
  // Entry i is byte i shifted through eight MSB-first steps. As a function-local static, the table
  // is built once, on first use, with thread-safe initialisation.
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
      t[i] = crc;
    }
    return t;
  }();
  return table;
}

/// The CRC as a number (not swapped) over the first length characters.
std::uint16_t crc_of(const std::string& text, std::size_t length) {
  const auto& table = crc_table();
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ static_cast<unsigned char>(text[i])) & 0xFF]);
  return crc;
}

/// A whole-text match of a short text; longer texts never match.
bool matches(const std::string& text, const std::regex& expression, std::smatch* groups = nullptr) {
  if (text.size() > max_checked_text) return false;
  std::smatch ignored;
  return std::regex_match(text, groups != nullptr ? *groups : ignored, expression);
}

}  // namespace

std::uint16_t calculateCRC(const std::string& text) {
  // Empty text gives 0xFFFF. The value is returned byte-swapped, so a CRC of 0x1234 comes back as
  // 0x3412.
  const std::uint16_t crc = text.empty() ? 0xFFFF : crc_of(text, text.size() - 1);
  return static_cast<std::uint16_t>((crc >> 8) | (crc << 8));
}

std::string request_telegram(unsigned char address, COMMAND command, const std::string& data, bool with_checksum) {
  std::string telegram;
  // Bit 7 marks the address byte, so address 5 goes out as 0x85; reply_of subtracts 0x80 again.
  telegram += static_cast<char>(address | 0x80);
  telegram += static_cast<char>(command);
  telegram += data;
  telegram += '\r';
  if (with_checksum) {
    // The CRC covers everything before the CR just appended and is sent high byte first.
    const std::uint16_t crc = crc_of(telegram, telegram.size() - 1);
    telegram += static_cast<char>(crc >> 8);
    telegram += static_cast<char>(crc & 0xFF);
  }
  return telegram;
}

Reply check_reply(char command, const std::string& reply) {
  const ReplyTelegram telegram = reply_of(reply);
  if (telegram.command != command)
    throw DeviceConnectionError("Reply command not expected: " + std::string(1, telegram.command));
  return telegram.reply;
}

ReplyTelegram reply_of(const std::string& reply) {
  // "#", address, command, text, CR; neither CR nor LF before the CR. Checked by hand, so that a
  // reply of any length is judged in one pass and its text reaches the decoder's own bound.
  const auto frame_byte = [](char c) { return c != '\r' && c != '\n'; };
  // At least four characters are needed: '#', address, command and CR, so the text may be empty;
  // CR or LF inside the frame is rejected.
  const bool well_formed = reply.size() >= 4 && reply.front() == '#' && reply.back() == '\r' &&
                           std::all_of(reply.begin() + 1, reply.end() - 1, frame_byte);
  if (!well_formed) throw DeviceConnectionError("Wrong reply format: " + reply);
  ReplyTelegram result;
  result.command = reply[2];
  // The data is everything between the command byte and the final CR.
  result.reply.data = reply.substr(3, reply.size() - 4);
  result.reply.address = static_cast<std::uint8_t>(static_cast<unsigned char>(reply[1]) - 0x80);
  return result;
}

std::string strip_checked_reply(std::string reply, const std::string& checksum) {
  // One leading NUL or 0xFF byte is dropped before the check. The checksum must then be exactly
  // two bytes, matching the high and low bytes of the CRC over all but the last character.
  if (!reply.empty() && (reply[0] == '\0' || static_cast<unsigned char>(reply[0]) == 0xFF)) reply.erase(0, 1);
  const std::uint16_t crc = reply.empty() ? 0xFFFF : crc_of(reply, reply.size() - 1);
  if (checksum.size() != 2 || static_cast<unsigned char>(checksum[0]) != (crc >> 8) ||
      static_cast<unsigned char>(checksum[1]) != (crc & 0xFF))
    throw DeviceConnectionError("Checksums are not identical.");
  return reply;
}

int parse_integer(const std::string& text) {
  try {
    // Only the leading integer counts, so "12x" gives 12. Text without digits, or a value outside
    // the int range, becomes DeviceValueError.
    return std::stoi(text, nullptr, 10);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  throw DeviceValueError("Unknown reply: " + text);
}

std::uint8_t parse_fault_code(const std::string& text) {
  // Only the low 8 bits are kept, so 258 becomes 2; codes 0 through 12 pass, and any other code
  // throws logic_error.
  const auto code = static_cast<std::uint8_t>(static_cast<unsigned>(parse_integer(text)) & 0xFFU);
  if (code > 12) throw std::logic_error("Unknown fault code: " + text);
  return code;
}

bool parse_yes_no(const std::string& text) {
  static const std::regex form("(Y|N)", std::regex::ECMAScript);
  if (!matches(text, form)) throw DeviceValueError("Unknown reply: " + text);
  return text == "Y";
}

bool parse_control_mode(const std::string& text) {
  static const std::regex form("(0|1)", std::regex::ECMAScript);
  if (!matches(text, form)) throw DeviceValueError("Unknown reply: " + text);
  return text == "1";
}

Status parse_status(const std::string& text) {
  // The text must be three comma-separated fields: 0 or 1, A or B, and 0 to 127 without leading
  // zeros. For example, "1,B,42" gives first_is_one true, second_is_b true and number 42.
  static const std::regex form("(0|1),(A|B),(12[0-7]|1[01][0-9]|[1-9]?[0-9])", std::regex::ECMAScript);
  std::smatch groups;
  if (!matches(text, form, &groups)) throw DeviceValueError("Wrong format: " + text);
  Status status;
  status.number = static_cast<std::uint8_t>(std::stoi(groups[3].str()));
  status.second_is_b = groups[2].str() == "B";
  status.first_is_one = groups[1].str() == "1";
  return status;
}

}  // namespace kx::device::freezer::B4874
