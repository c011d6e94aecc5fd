/*
 * Gathers the appliance's identity and serves it. The constructor reads the first word of the
 * version file and the device model, then the board record for the detected generation. It
 * publishes the result retained on the system info topic and stores it as the "/v1/system" HTTP
 * document. It sets "/v1/services" to null, then subscribes to the available-devices topic, so
 * that each message rebuilds that document through build_services_document. The HTTP server is
 * started last, after both documents are set and the subscription is in place; a failed
 * subscription throws before the server starts. The destructor removes the subscription, because
 * its callback uses this object.
 */
#include "kx/kxsysteminfo/system_information.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/hardware.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/gateway/utils/json.hpp"
#include "kx/restserver/simple_rest_server.hpp"

namespace kx::gateway {

namespace systeminfo {

namespace {

// The two error texts a BoardReading can carry. They are logged as they stand.
const std::string INVALID_FORMAT = "invalid eeprom data format";
const std::string INCONSISTENT = "inconsistent eeprom data";
const std::string SERVICES_PATH = "/v1/services";
const std::string SYSTEM_PATH = "/v1/system";
// "/version" holds one line; anything this long is not it.
constexpr std::size_t MAX_VERSION_BYTES = 64 * 1024;

// The first lines of a board file's content (newlines excluded; a missing line is empty), or
// nothing when the first line does not end within the bytes read.
std::optional<std::pair<std::string_view, std::string_view>> first_lines(std::string_view content) {
  // For example, "a\nb\nc" gives ("a","b"), and "abc" with no newline gives ("abc",""). 4096 bytes
  // without a newline give nothing, because the read stops at MAX_EEPROM_BYTES and the line may go
  // on.
  const auto end1 = content.find('\n');
  if (end1 == std::string_view::npos) {
    if (content.size() >= MAX_EEPROM_BYTES) {
      return std::nullopt;
    }
    return std::make_pair(content, std::string_view());
  }
  // The second line runs to the next newline or to the end of the content.
  std::string_view rest = content.substr(end1 + 1);
  return std::make_pair(content.substr(0, end1), rest.substr(0, rest.find('\n')));
}

// The process-wide Connection, built from the MQTT configuration file found through system_path.
Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

}  // namespace

std::string md5_hex(std::string_view text) {
  Poco::MD5Engine engine;
  engine.update(text.data(), static_cast<unsigned>(text.size()));
  // digestToHex renders the 16-byte MD5 digest as 32 lower-case hex digits.
  return Poco::DigestEngine::digestToHex(engine.digest());
}

// Trace for "m;s;x;y;d" (size 9): the separators are found at 7, 5, 3 and 1, the digest is "d",
// and the hash covers "m;s;x;y;". With "a;b;s;x;y;d" the separators are taken from the right, so
// field 1 becomes "a;b".
BoardReading parse_eeprom_ltbox1(std::string_view content) {
  const auto lines = first_lines(content);
  if (!lines) {
    return {std::nullopt, INVALID_FORMAT};
  }
  const std::string_view line = lines->first;
  // "." matches neither line terminator.
  if (line.find('\r') != std::string_view::npos) {
    return {std::nullopt, INVALID_FORMAT};
  }
  // The greedy groups put each separator as far right as the fields after it allow: from the
  // right, the last ";" that leaves at least one character to the field after it.
  std::size_t separators[4];
  // Starting at size-2 keeps at least one character for the digest.
  long limit = static_cast<long>(line.size()) - 2;  // last position the next separator may take
  for (int index = 3; index >= 0; --index) {
    const auto position = limit < 1 ? std::string_view::npos : line.rfind(';', static_cast<std::size_t>(limit));
    // Position 0 would leave field 1 empty, and a missing ";" means there are fewer than five
    // fields.
    if (position == std::string_view::npos || position < 1) {
      return {std::nullopt, INVALID_FORMAT};
    }
    separators[index] = position;
    // Subtracting 2 keeps at least one character between this separator and the one before it.
    limit = static_cast<long>(position) - 2;
  }
  const std::string_view digest = line.substr(separators[3] + 1);
  // The digest covers the line up to and including the last separator.
  if (md5_hex(line.substr(0, line.size() - digest.size())) != digest) {
    return {std::nullopt, INCONSISTENT};
  }
  BoardIdentity identity;
  // Only the first two fields are kept; the third and fourth are validated but unused.
  identity.mac_address_ethernet = std::string(line.substr(0, separators[0]));
  identity.serial_number = std::string(line.substr(separators[0] + 1, separators[1] - separators[0] - 1));
  return {std::move(identity), ""};
}

// The digest is checked before the JSON is parsed, so a record without a second line fails as
// inconsistent, since the empty line never matches. "mac_wlan" may be absent, but when present it
// must be a string.
BoardReading parse_eeprom_ltbox2(std::string_view content) {
  const auto lines = first_lines(content);
  if (!lines) {
    return {std::nullopt, INVALID_FORMAT};
  }
  const std::string line1(lines->first);
  if (md5_hex(line1 + "\n") != lines->second) {
    return {std::nullopt, INCONSISTENT};
  }
  nlohmann::json record;
  try {
    record = utils::json::parse(line1);
  } catch (const nlohmann::json::exception&) {
    return {std::nullopt, INVALID_FORMAT};
  }
  using kind = nlohmann::json::value_t;
  if (!utils::json::has_member("mac_ethernet", kind::string, record) ||
      !utils::json::has_member("serial_number", kind::string, record) ||
      (record.contains("mac_wlan") && !record.at("mac_wlan").is_string())) {
    return {std::nullopt, INVALID_FORMAT};
  }
  BoardIdentity identity;
  identity.mac_address_ethernet = record.at("mac_ethernet").get<std::string>();
  identity.serial_number = record.at("serial_number").get<std::string>();
  identity.mac_address_wlan = record.value("mac_wlan", std::string());
  return {std::move(identity), ""};
}

namespace {

// The exceptions thrown here end build_services_document's loop and become its error text.
const nlohmann::json& required(const nlohmann::json& entry, const std::string& name) {
  const auto member = entry.find(name);
  if (member == entry.end()) {
    throw std::runtime_error("missing member '" + name + "'");
  }
  return *member;
}

const std::string& required_text(const nlohmann::json& entry, const std::string& name) {
  const auto& value = required(entry, name);
  if (!value.is_string()) {
    throw std::runtime_error("member '" + name + "' is not a string");
  }
  return value.get_ref<const std::string&>();
}

nlohmann::json service(const char* name, const nlohmann::json& port) {
  return {{"service", name}, {"port", port}};
}

}  // namespace

// A message that is neither an object nor an array gives an empty "systems" list and no error. For
// an object, the values are iterated. Entries whose state is not "running" are skipped, but every
// entry must have a state. An empty nickname is replaced by a fixed prefix plus "name". The ports
// are copied with whatever JSON type they have.
ServicesDocument build_services_document(const nlohmann::json& message) {
  ServicesDocument result{{{"systems", nlohmann::json::array()}}, std::nullopt};
  if (!message.is_object() && !message.is_array()) {
    return result;
  }
  auto& systems = result.document["systems"];
  try {
    for (const auto& entry : message) {
      if (!entry.is_object()) {
        throw std::runtime_error("entry is not an object");
      }
      const auto& state = required(entry, "state");
      // A non-string state never equals "running", so such an entry is skipped rather than
      // refused.
      if (state != "running") {
        continue;
      }
      std::string name = required_text(entry, "nickname");
      if (name.empty()) {
        name = "Korvalune " + required_text(entry, "name");
      }
      nlohmann::json services = nlohmann::json::array(
          {service("ai-json", required(entry, "rest_port")), service("ai-opcxml", required(entry, "opc_port"))});
      systems.push_back({{"name", std::move(name)}, {"services", std::move(services)}});
    }
  } catch (const std::exception& e) {
    // The loop stops at the failing entry, and the systems pushed before it stay in the document.
    result.error = e.what();
  }
  return result;
}

}  // namespace systeminfo

using namespace systeminfo;

// The server is constructed here, bound to all interfaces on HTTP_PORT with no documents, but only
// started at the end of the constructor.
SystemInformation::SystemInformation()
    : rest_server(std::make_unique<restserver::SimpleRestServer>("0.0.0.0", HTTP_PORT,
                                                                   restserver::SimpleRestServer::Documents{})) {
  auto logger = MqttLogger::create("system_information");
  const bool version_loaded = load_software_version();
  device_model = get_device_model();
  logger->info("starting system information service ({} on {})", software_version, device_model);
  if (!version_loaded) {
    logger->error("could not load version information");
  }
  bool eeprom_loaded = false;
  // On a model that is neither generation, nothing is read. The error is logged and the empty
  // identity fields are still published.
  if (is_ltbox1()) {
    eeprom_loaded = load_eeprom_ltbox1();
  } else if (is_ltbox2()) {
    eeprom_loaded = load_eeprom_ltbox2();
  }
  if (!eeprom_loaded) {
    logger->error("could not load eeprom data");
  }
  publish_system_info();
  set_system_document();
  // "/v1/services" is null until the first available-devices message arrives.
  rest_server->set_data(SERVICES_PATH, nullptr);
  subscribed = connection().add_subscription(
      std::string(TOPIC_DEVICES_AVAILABLE),
      [this](const std::string& topic, const nlohmann::json& message) { update_services_document(topic, message); });
  // The exception escapes to main, where it is logged as the program's failure.
  if (!subscribed) {
    throw std::runtime_error("could not subscribe to " + std::string(TOPIC_DEVICES_AVAILABLE));
  }
  rest_server->start();
}

SystemInformation::~SystemInformation() {
  // The callback refers to this object: no message may reach it once the members are gone.
  if (subscribed) {
    connection().remove_subscription(std::string(TOPIC_DEVICES_AVAILABLE));
  }
}

// Keeps the first whitespace-delimited word: "  1.2.3 build\n" gives "1.2.3". A read that throws
// returns false and leaves the version empty. An empty file returns true with an empty version.
bool SystemInformation::load_software_version() {
  std::string text;
  try {
    text = utils::read_file(system_path(VERSION_PATH), MAX_VERSION_BYTES);
  } catch (const std::exception&) {
    return false;
  }
  const auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  const auto end = std::find_if(begin, text.end(), [](unsigned char c) { return std::isspace(c); });
  software_version.assign(begin, end);
  return true;
}

bool SystemInformation::load_eeprom(std::string_view path, BoardReading (*parse)(std::string_view)) {
  std::ifstream file(system_path(path), std::ios::binary);
  if (!file) {
    MqttLogger::get()->error("could not open eeprom");
    return false;
  }
  // At most MAX_EEPROM_BYTES are read, and gcount trims the buffer to what actually arrived.
  std::string content(MAX_EEPROM_BYTES, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  const BoardReading reading = parse(content);
  if (!reading.identity) {
    // The specific cause is logged here, and the constructor adds its general error on top.
    MqttLogger::get()->error(reading.error);
    return false;
  }
  mac_address_ethernet = reading.identity->mac_address_ethernet;
  serial_number = reading.identity->serial_number;
  mac_address_wlan = reading.identity->mac_address_wlan;
  return true;
}

bool SystemInformation::load_eeprom_ltbox1() { return load_eeprom(EEPROM_PATH_LTBOX1, parse_eeprom_ltbox1); }

bool SystemInformation::load_eeprom_ltbox2() { return load_eeprom(EEPROM_PATH_LTBOX2, parse_eeprom_ltbox2); }

void SystemInformation::publish_system_info() const {
  // An empty WLAN address is left out of the record instead of being sent as an empty string.
  const messages::system::Info info(device_model, serial_number, software_version, mac_address_ethernet,
                                    mac_address_wlan.empty() ? std::nullopt : std::optional<std::string>(mac_address_wlan));
  // Every reader of the system depends on this record: a refusal is logged.
  const std::string topic = messages::system::Info::get_static_topic();
  // check_published logs the topic when the retained publish is refused.
  MqttLogger::check_published(connection().publish_retained(topic, info.to_json()), topic);
}

void SystemInformation::set_system_document() {
  nlohmann::json document = {{"model_name", device_model},
                             {"serial_number", serial_number},
                             {"software_version", software_version},
                             {"mac_address_ethernet", mac_address_ethernet}};
  // The key is present only when the board record gave a WLAN address.
  if (!mac_address_wlan.empty()) {
    document["mac_address_wlan"] = mac_address_wlan;
  }
  rest_server->set_data(SYSTEM_PATH, document);
}

void SystemInformation::update_services_document(const std::string& /*topic*/, const nlohmann::json& message) {
  const ServicesDocument built = build_services_document(message);
  // The error is logged, but the partial document still replaces the previous one.
  if (built.error) {
    MqttLogger::get()->error("malformed available message {}", *built.error);
  }
  rest_server->set_data(SERVICES_PATH, built.document);
}

}  // namespace kx::gateway
