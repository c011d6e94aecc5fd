// Object pools: any bytes, gzip'd or plain XML text, give parameters or a ProtocolErrorException
// (any other exception escapes and is a finding). A pool built from the bytes, gzip'd, inflates
// to its text, and every variable's look-up gives what the pool says: the id as offset, the index
// of the nearest element that has one, the length of a string, the array size, or the refusal for
// a missing or malformed attribute.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "gzip.hpp"
#include "kx/device/centrifuge/direct_usb_protocol.hpp"

namespace centrifuge_object_pool_fuzz {

namespace {

namespace centrifuge = kx::device::centrifuge;
using kx::fuzz::check;

void look_up_raw(const std::uint8_t* data, std::size_t size) {
  std::string xml;
  try {
    xml = centrifuge::direct_usb::inflate_object_pool(std::vector<std::uint8_t>(data, data + size));
  } catch (const centrifuge::ProtocolErrorException&) {
    xml.assign(reinterpret_cast<const char*>(data), size);
  }
  try {
    const centrifuge::direct_usb::ObjectPool pool(xml);
    const centrifuge::DirectUSBPath paths[] = {
        {"DeviceState", "bState", "", "Running"}, {"DeviceInfo", "CefuName"}, {"DeviceInfo", "Cycles", "", "Cycles"},
        {"Lid", "Struct", "bStates", "Open"}, {"A", "", "B", "c"}};
    for (const auto& path : paths) {
      try {
        (void)pool.lookup(path);
      } catch (const centrifuge::ProtocolErrorException&) {
      }
    }
  } catch (const centrifuge::ProtocolErrorException&) {
  }
}

// The fuzz bytes one at a time, zeros when they run out.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  unsigned next() { return at < size ? data[at++] : 0u; }
};

// An attribute: absent, a number (with leading zeros at times) or a text that is none.
std::optional<std::string> attribute(Bytes& bytes) {
  const unsigned choice = bytes.next();
  const unsigned value = bytes.next() | bytes.next() << 8;
  switch (choice % 8) {
    case 0:
      return std::nullopt;
    case 1:
      return "0" + std::to_string(value % 1000);
    case 2:
      return std::string(choice % 3 == 0 ? "65536" : choice % 3 == 1 ? "1x" : "");
    case 3:
      return std::string("123456");
    default:
      return std::to_string(value);
  }
}

std::string xml_attribute(const char* name, const std::optional<std::string>& value) {
  return value ? std::string(" ") + name + "='" + *value + "'" : std::string();
}

// The number the pool's rules read from an attribute, or the refusal's text.
std::optional<std::uint16_t> number(const std::string& text, std::string& refusal) {
  const bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(text) > 0xFFFF) {
    refusal = "XML node attribute is no number: " + text.substr(0, 16);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoul(text));
}

struct Level {
  std::string name;
  std::optional<std::string> index;
};

struct Variable {
  std::vector<Level> records;  // from the top-level record down
  std::optional<std::string> index, id, typ, length, array;
};

// What the look-up of the variable gives: parameters, or the refusal's text.
std::string expected_lookup(const Variable& variable, centrifuge::DirectUSBVariableParameters& parameters) {
  if (!variable.id) return "XML node has no attribute id";
  if (!variable.typ) return "XML node has no attribute typ";
  std::optional<std::string> index = variable.index;
  for (auto level = variable.records.rbegin(); !index && level != variable.records.rend(); ++level) {
    index = level->index;
  }
  if (!index) return "XML root record node not found";
  std::string refusal;
  const auto index_number = number(*index, refusal);
  if (!index_number) return refusal;
  const auto offset = number(*variable.id, refusal);
  if (!offset) return refusal;
  parameters = {};
  parameters.index = *index_number;
  parameters.offset = *offset;
  if (*variable.typ == "string") {
    if (!variable.length) return "XML node with type string has no attribute length";
    const auto length = number(*variable.length, refusal);
    if (!length) return refusal;
    parameters.length = *length;
  }
  if (variable.array) {
    const auto array = number(*variable.array, refusal);
    if (!array) return refusal;
    parameters.array_size = *array;
  }
  return "";
}

void look_up_built(const std::uint8_t* data, std::size_t size) {
  Bytes bytes{data, size};
  std::vector<Variable> variables;
  std::string xml = "<cefu>";
  const unsigned records = 1 + bytes.next() % 4;
  // Names with characters that the text escapes, unique by their number.
  const char* const suffixes[] = {"", "&amp;x", "&lt;", "&quot;y"};
  const char* const names[] = {"", "&x", "<", "\"y"};
  for (unsigned r = 0; r < records; ++r) {
    const unsigned shape = bytes.next();
    const unsigned depth = 1 + shape % 3;
    std::vector<Level> levels;
    for (unsigned d = 0; d < depth; ++d) {
      const unsigned suffix = (shape >> (2 + 2 * d)) % 4;
      Level level{std::string(1, static_cast<char>('R' + d)) + std::to_string(r) + names[suffix], attribute(bytes)};
      xml += "<record name='" + std::string(1, static_cast<char>('R' + d)) + std::to_string(r) + suffixes[suffix] +
             "'" + xml_attribute("index", level.index) + ">";
      levels.push_back(level);
      Variable variable;
      variable.records = levels;
      variable.index = bytes.next() % 5 == 0 ? attribute(bytes) : std::nullopt;
      variable.id = attribute(bytes);
      const unsigned typ = bytes.next() % 4;
      variable.typ = typ == 0 ? std::nullopt : std::optional<std::string>(typ == 1 ? "string" : typ == 2 ? "bool" : "int");
      variable.length = attribute(bytes);
      variable.array = attribute(bytes);
      xml += "<variable name='V'" + xml_attribute("index", variable.index) + xml_attribute("id", variable.id) +
             xml_attribute("typ", variable.typ) + xml_attribute("length", variable.length) +
             xml_attribute("array", variable.array) + "/>";
      variables.push_back(variable);
    }
    for (unsigned d = 0; d < depth; ++d) xml += "</record>";
  }
  xml += "</cefu>";

  const std::string packed = kx::fuzz::gzip(xml);
  check(centrifuge::direct_usb::inflate_object_pool(std::vector<std::uint8_t>(packed.begin(), packed.end())) == xml,
        "the gzip'd pool inflates to its text");
  const centrifuge::direct_usb::ObjectPool pool(xml);
  for (const Variable& variable : variables) {
    const auto& levels = variable.records;
    const centrifuge::DirectUSBPath path(levels[0].name, levels.size() > 1 ? levels[1].name : "",
                                         levels.size() > 2 ? levels[2].name : "", "V");
    centrifuge::DirectUSBVariableParameters expected;
    const std::string refusal = expected_lookup(variable, expected);
    try {
      const auto found = pool.lookup(path);
      check(refusal.empty(), "a look-up the pool's rules refuse");
      check(found.index == expected.index && found.offset == expected.offset && found.length == expected.length &&
                found.array_size == expected.array_size,
            "the parameters the pool gives");
    } catch (const centrifuge::ProtocolErrorException& e) {
      check(!refusal.empty() && std::string(e.what()).find(refusal) != std::string::npos, "the refusal of the rules");
    }
  }
}

}  // namespace

KX_FUZZ_TARGET(centrifuge_object_pool) {
  look_up_raw(data, size);
  look_up_built(data, size);
  return 0;
}

}  // namespace centrifuge_object_pool_fuzz
