/*
 * Reads the broker host, port and keepalive from top-level keys of an INI file and reports any
 * failure as one ConfigurationException naming the file.
 */
#include "kx/gateway/mqtt_settings.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "kx/gateway/exceptions.hpp"

namespace kx::gateway {

namespace {

std::uint16_t parse_port(const std::string& text) {
  // Digits only, at most five, so stoul never sees a sign, spaces or an overflowing value; "70000"
  // passes here and is refused by the range check.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("port");
  }
  const unsigned long value = std::stoul(text);
  if (value > 65535) {
    throw std::invalid_argument("port");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

MqttSettings read_mqtt_settings(const std::string& config_path) {
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(config_path, tree);
    MqttSettings settings;
    settings.host = tree.get<std::string>("host");
    settings.port = parse_port(tree.get<std::string>("port"));
    settings.keepalive = tree.get<std::int32_t>("keepalive");
    return settings;
  } catch (const std::exception&) {
    throw ConfigurationException("could not parse mqtt config file '" + config_path + "'");
  }
}

}  // namespace kx::gateway
