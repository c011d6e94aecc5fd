/*
 * Identifies the board and reads its factory record. The model file decides the hardware
 * generation, and the generation picks which record file to read, how many lines to take and which
 * parser to use. read_lines and read_device_model both read in fixed blocks, stop past a size cap
 * and reject text that is not UTF-8. The second generation stores a JSON object line followed by
 * its MD5 line, and the first stores one semicolon-separated line that ends in its MD5. Either
 * result must then carry a serial number made of ASCII letters and digits.
 */
#include "kxbridgeconfigurator/board_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "kxltbox/json_keys.hpp"
#include "kxltbox/system_path.hpp"
#include "kxltbox/utf8.hpp"

namespace kxbridgeconfigurator {

using kxltbox::Error;
using kxltbox::Result;

namespace {

// Compared byte for byte and case-sensitively against the start of the model text.
constexpr std::string_view MAKER_PREFIX = "Korvalune ";
constexpr std::size_t BLOCK_SIZE = 8192;
// Far above any EEPROM; keeps a file without line feeds from filling the memory.
constexpr std::size_t MAX_LINE_LENGTH = 1024 * 1024;
// is_safe_serial_number accepts from 1 up to this many characters.
constexpr std::size_t MAX_SERIAL_LENGTH = 64;
const std::string UTF8_ERROR = "stream did not contain valid UTF-8";
const std::string JSON_ERROR = "Invalid EEPROM data format: Error parsing json data: ";

Error os_error(int error) { return Error(std::strerror(error)); }

// Strips ASCII whitespace at both ends, and empty or all-blank input gives "". Only the stored
// digest is trimmed, so whitespace around it is tolerated while the record bytes are digested
// exactly as they stand.
std::string trim(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) {
    return "";
  }
  const auto end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

// Expects lines[0] to be a JSON object and lines[1] the lowercase MD5 of lines[0] plus a line
// feed. The checks run in a fixed order: line count, digest, JSON syntax, duplicate top-level
// names, object type, then fields. A record therefore reports only the first failure in that
// order.
Result<EepromData> parse_second(const std::vector<std::string>& lines) {
  if (lines.size() < 2) {
    return Error("EEPROM data empty");
  }
  // read_lines removed the line feed, so it is added back before digesting. A carriage return
  // before it stayed in lines[0] and is digested too. The comparison is exact, so an uppercase
  // digest fails.
  if (md5_hex(lines[0] + "\n") != trim(lines[1])) {
    return Error("EEPROM data corrupted (invalid hash).");
  }
  // Top-level member names, to refuse one that occurs twice.
  std::set<std::string> names;
  std::string duplicate;
  for (const std::string& name : kxltbox::top_level_keys(lines[0])) {
    if (!names.insert(name).second) {
      duplicate = name;
      break;
    }
  }
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(lines[0]);
  } catch (const nlohmann::json::exception& error) {
    return Error(JSON_ERROR + error.what());
  }
  // Checked only after parsing, so a syntax error is reported ahead of a duplicate name.
  if (!duplicate.empty()) {
    return Error(JSON_ERROR + "duplicate field `" + duplicate + "`");
  }
  if (!record.is_object()) {
    return Error(JSON_ERROR + "expected an object, found " + record.type_name());
  }
  EepromData data;
  const std::pair<const char*, std::string*> required[] = {
      {"serial_number", &data.serial_number},
      {"part_number", &data.part_number},
      {"manufacturing_date", &data.manufacturing_date},
      {"mac_ethernet", &data.mac_ethernet}};
  // Fields are checked in the order of the array, so when several are missing only the first of
  // them is named.
  for (const auto& [name, field] : required) {
    const auto member = record.find(name);
    if (member == record.end()) {
      return Error(JSON_ERROR + "missing field `" + name + "`");
    }
    if (!member->is_string()) {
      return Error(JSON_ERROR + "invalid type: " + member->type_name() + ", expected a string for `" +
                   name + "`");
    }
    *field = member->get<std::string>();
  }
  const std::pair<const char*, std::optional<std::string>*> optional[] = {
      {"mac_wlan", &data.mac_wlan}, {"mac_bt_5783", &data.mac_bt_5783}, {"mac_bt_4107", &data.mac_bt_4107}};
  for (const auto& [name, field] : optional) {
    const auto member = record.find(name);
    // An absent or null optional field leaves its member unset, while any other non-string type is
    // an error.
    if (member == record.end() || member->is_null()) {
      continue;
    }
    if (!member->is_string()) {
      return Error(JSON_ERROR + "invalid type: " + member->type_name() + ", expected a string for `" +
                   name + "`");
    }
    *field = member->get<std::string>();
  }
  return data;
}

// Expects one line of the form "mac;serial;part;date;digest", where the digest is the MD5 of
// everything up to and including the fourth semicolon. For example "E;S;P;D;<md5 of E;S;P;D;>"
// splits into five fields. "E;S;P;D;X;<md5>" gives six fields and fails. Only the digest is
// trimmed; the other fields keep their spaces.
Result<EepromData> parse_first(const std::vector<std::string>& lines) {
  if (lines.empty()) {
    return Error("EEPROM data empty");
  }
  std::vector<std::string> fields;
  const std::string& line = lines[0];
  std::size_t start = 0;
  for (;;) {
    const auto end = line.find(';', start);
    // The last piece runs to the end of the line, so a line with no ';' still yields one field.
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  if (fields.size() != 5) {
    return Error("Invalid EEPROM data format");
  }
  if (md5_hex(fields[0] + ";" + fields[1] + ";" + fields[2] + ";" + fields[3] + ";") != trim(fields[4])) {
    return Error("EEPROM data corrupted (invalid hash).");
  }
  EepromData data;
  data.mac_ethernet = fields[0];
  data.serial_number = fields[1];
  data.part_number = fields[2];
  data.manufacturing_date = fields[3];
  return data;
}

}  // namespace

// Lowercase hexadecimal, two characters per digest byte, which makes 32 characters for MD5.
std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0x0f];
  }
  return text;
}

// Any byte outside the ASCII letter and digit ranges fails, including every non-ASCII byte.
bool is_safe_serial_number(std::string_view serial) {
  if (serial.empty() || serial.size() > MAX_SERIAL_LENGTH) {
    return false;
  }
  for (const char c : serial) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

// Splits the file at line feeds into at most max_count lines and keeps any carriage return.
// Reading stops once max_count lines exist, so bytes after them are never read or UTF-8 checked.
// Text after the last line feed counts as a line only at end of file. An empty file gives no
// lines, and a file that cannot be opened gives the system's message.
Result<std::vector<std::string>> read_lines(const std::string& path, std::size_t max_count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return os_error(errno);
  }
  std::vector<std::string> lines;
  std::string pending;
  bool at_end = false;
  char block[BLOCK_SIZE];
  while (lines.size() < max_count && !at_end) {
    const ssize_t count = ::read(fd, block, sizeof block);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      return os_error(error);
    }
    if (count == 0) {
      at_end = true;
      break;
    }
    pending.append(block, static_cast<std::size_t>(count));
    std::size_t start = 0;
    // Stops at max_count even when pending still holds more line feeds; the leftover text is
    // discarded when the outer loop ends.
    for (auto feed = pending.find('\n'); feed != std::string::npos && lines.size() < max_count;
         feed = pending.find('\n', start)) {
      lines.push_back(pending.substr(start, feed - start));
      start = feed + 1;
    }
    // Only an unterminated tail remains here, and if it grows past the cap without a line feed the
    // read fails.
    pending.erase(0, start);
    if (pending.size() > MAX_LINE_LENGTH) {
      ::close(fd);
      return Error("line too long");
    }
  }
  ::close(fd);
  if (at_end && !pending.empty() && lines.size() < max_count) {
    lines.push_back(std::move(pending));
  }
  // Only the lines being returned are checked, after the descriptor has been closed.
  for (const auto& line : lines) {
    if (!kxltbox::utf8::is_valid(line)) {
      return Error(UTF8_ERROR);
    }
  }
  return lines;
}

// Requires the exact prefix, then only "Solvanta box 1" (First) or "Solvanta box 2" (Second) may
// follow. Example: "Korvalune Solvanta box 2" followed by NUL bytes gives Second. With a trailing
// line feed the rest is "Solvanta box 2\n", which is an unknown model.
Result<HardwareGeneration> parse_device_model(std::string_view text) {
  if (text.size() < MAKER_PREFIX.size() || text.substr(0, MAKER_PREFIX.size()) != MAKER_PREFIX) {
    return Error("Unexpected device model");
  }
  std::string_view rest = text.substr(MAKER_PREFIX.size());
  // Only NUL bytes are stripped, any number of them; other trailing characters stay and make the
  // comparison fail.
  while (!rest.empty() && rest.back() == '\0') {
    rest.remove_suffix(1);
  }
  if (rest == "Solvanta box 1") {
    return HardwareGeneration::First;
  }
  if (rest == "Solvanta box 2") {
    return HardwareGeneration::Second;
  }
  return Error("Unknown device model.");
}

// Reads the whole model file up to the line cap, and a longer file reports an unknown model. UTF-8
// is checked before the text is matched.
Result<HardwareGeneration> read_device_model() {
  const std::string path = kxltbox::system_path(DEVICE_MODEL_FILE);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return os_error(errno);
  }
  std::string text;
  char block[BLOCK_SIZE];
  for (;;) {
    const ssize_t count = ::read(fd, block, sizeof block);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      return os_error(error);
    }
    if (count == 0) {
      break;
    }
    text.append(block, static_cast<std::size_t>(count));
    if (text.size() > MAX_LINE_LENGTH) {
      ::close(fd);
      return Error("Unknown device model.");
    }
  }
  ::close(fd);
  if (!kxltbox::utf8::is_valid(text)) {
    return Error(UTF8_ERROR);
  }
  return parse_device_model(text);
}

// Any generation other than Second uses the first-generation parser. The serial check runs only
// after a successful parse, so format errors take precedence over it.
Result<EepromData> parse_eeprom_lines(HardwareGeneration generation, const std::vector<std::string>& lines) {
  Result<EepromData> data = generation == HardwareGeneration::Second ? parse_second(lines) : parse_first(lines);
  if (data.ok() && !is_safe_serial_number(data.value().serial_number)) {
    return Error("Invalid EEPROM data format: invalid serial number");
  }
  return data;
}

Result<EepromData> read_eeprom_data(HardwareGeneration generation) {
  const bool second = generation == HardwareGeneration::Second;
  // The second generation needs the JSON line and its digest line; the first needs only its single
  // line.
  auto lines = read_lines(kxltbox::system_path(second ? EEPROM_FILE_SECOND : EEPROM_FILE_FIRST), second ? 2 : 1);
  if (!lines.ok()) {
    return lines.error();
  }
  return parse_eeprom_lines(generation, lines.value());
}

}  // namespace kxbridgeconfigurator
