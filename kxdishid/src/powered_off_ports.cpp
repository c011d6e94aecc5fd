/*
 * Persists the switched-off hub ports, each a bus with a port path, as a JSON array such as
 * [{"bus":1,"ports":[1,2]}]. load replaces the in-memory entries with the file's contents, and a
 * missing file gives an empty list. add and remove change the entries, then store writes the whole
 * file atomically, creating its directory first. parse_switched_ports and make_switched_ports_text
 * convert between entries and text. Parsing refuses oversized text, malformed entries and
 * out-of-range numbers.
 */
#include "kx/kxdishid/powered_off_ports.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kx/gateway/system_path.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::gateway {

namespace {

using nlohmann::json;

// Far more than a box has hub ports; a longer file is no file of ours.
constexpr std::size_t MAX_FILE_SIZE = 64 * 1024;

// Only unsigned JSON integers from lowest up to 255 pass; negatives, fractions and strings throw.
// For example, 0 is a valid bus but not a valid port number.
std::uint8_t read_number(const json& value, int lowest, const char* what) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() < static_cast<std::uint64_t>(lowest) ||
      value.get<std::uint64_t>() > 255) {
    throw std::invalid_argument(std::string("switched-off port: invalid ") + what);
  }
  return static_cast<std::uint8_t>(value.get<std::uint64_t>());
}

}  // namespace

std::vector<SwitchedPort> parse_switched_ports(const std::string& text) {
  // The size is checked before any parsing.
  if (text.size() > MAX_FILE_SIZE) {
    throw std::invalid_argument("switched-off ports: file too long");
  }
  json document;
  try {
    // A json::exception is swallowed here, leaving document null, so malformed text ends in the
    // same "no JSON array" error as valid non-array JSON.
    document = kx::utils::json::parse(text);
  } catch (const json::exception&) {
  }
  if (!document.is_array()) {
    throw std::invalid_argument("switched-off ports: no JSON array");
  }
  std::vector<SwitchedPort> ports;
  for (const auto& element : document) {
    if (!element.is_object() || !element.contains("bus") || !element.contains("ports") ||
        !element["ports"].is_array()) {
      throw std::invalid_argument("switched-off port: no object with \"bus\" and \"ports\"");
    }
    const auto& numbers = element["ports"];
    // A path must have at least two numbers and at most MAX_PORT_NUMBERS: [1] is refused, [1,2] is
    // accepted.
    if (numbers.size() < 2 || numbers.size() > MAX_PORT_NUMBERS) {
      throw std::invalid_argument("switched-off port: invalid port path length");
    }
    SwitchedPort port;
    port.bus = read_number(element["bus"], 0, "bus");
    for (const auto& number : numbers) {
      port.port_numbers.push_back(read_number(number, 1, "port number"));
    }
    // Duplicate entries are dropped, keeping the first occurrence and the file's order.
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
      ports.push_back(std::move(port));
    }
  }
  return ports;
}

std::string make_switched_ports_text(const std::vector<SwitchedPort>& ports) {
  json document = json::array();
  for (const auto& port : ports) {
    document.push_back({{"bus", port.bus}, {"ports", port.port_numbers}});
  }
  return document.dump() + "\n";
}

PoweredOffPorts::PoweredOffPorts(std::string file_path) : path(std::move(file_path)) {}

void PoweredOffPorts::load() {
  entries.clear();
  std::ifstream file(path);
  if (!file) {
    // Only a missing file counts as empty. Since entries was already cleared, any throw leaves the
    // list empty.
    if (errno == ENOENT) {
      return;
    }
    throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  }
  // Read one byte past the limit, so that an over-long file is refused rather than cut.
  std::string text(MAX_FILE_SIZE + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount is the number of bytes actually read. A file over the limit keeps 65537 bytes, which
  // parse_switched_ports refuses. Reaching end of file early is not bad(), so short files pass.
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (file.bad()) {
    throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  }
  entries = parse_switched_ports(text);
}

void PoweredOffPorts::add(const SwitchedPort& port) {
  if (std::find(entries.begin(), entries.end(), port) == entries.end()) {
    entries.push_back(port);
  }
  // The file is rewritten even when the port was already listed.
  store();
}

void PoweredOffPorts::remove(const SwitchedPort& port) {
  const auto position = std::find(entries.begin(), entries.end(), port);
  // Removing an absent port changes nothing and writes nothing.
  if (position == entries.end()) {
    return;
  }
  entries.erase(position);
  store();
}

void PoweredOffPorts::store() const {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) {
    throw std::system_error(error, "cannot create the directory of " + path);
  }
  kx::utils::write_file_atomically(path, make_switched_ports_text(entries));
}

std::string powered_off_ports_path() { return system_path("/run/kxdishid/powered_off.json"); }

}  // namespace kx::gateway
