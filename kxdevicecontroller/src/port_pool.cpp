/*
 * Assigns each device serial a pair of neighbouring ports, OPC first and REST second, from a
 * configured range, and keeps serial, pair and last request time in a JSON map file. The
 * constructor reads the configuration and then the map, and writes nothing. get_ports holds the
 * pool mutex for a whole request. A known serial keeps its pair. A new serial may first trigger
 * eviction of the least recently requested entries, and then takes the lowest free pair. Every
 * request refreshes the entry's time and saves the whole map. The pair is returned packed into one
 * 32-bit value.
 */
#include "kx/kxdevicecontroller/port_pool.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::gateway {

using nlohmann::json;
namespace pt = boost::posix_time;

namespace {

constexpr std::uint32_t DEFAULT_RANGE_START = 9100;
// This counts ports, not pairs: the default of 20 gives 10 pairs and a capacity of 10 map entries.
constexpr std::uint32_t DEFAULT_PORT_COUNT = 20;
constexpr std::uint32_t MAX_PORT = 65535;
// A larger map file is not read; it is handled like an unparseable one and moved aside.
constexpr std::size_t MAX_PORT_MAP_SIZE = 4 * 1024 * 1024;

std::string invalid_range(const std::string& path) {
  return "invalid device port range in device controller config file " + path;
}

// A configuration number as an unsigned 32-bit value; numbers that cannot be a port are refused
// before any conversion could overflow.
std::uint32_t read_number(const json& config, const char* key, std::uint32_t fallback,
                          const std::string& path) {
  // A configuration that is not an object, such as null or an array, takes the defaults for both
  // keys.
  if (!config.is_object() || !config.contains(key)) {
    return fallback;
  }
  const json& value = config[key];
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Floats in [0, 65536) pass and are truncated by the conversion below, so 20000.7 becomes
    // 20000; 1e20 and 65536.0 are refused.
    if (!std::isfinite(number) || number < 0 || number >= MAX_PORT + 1.0) {
      throw ConfigurationException(invalid_range(path));
    }
  } else if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    throw ConfigurationException(invalid_range(path));
  } else if (value.is_number_unsigned() && value.get<std::uint64_t>() > MAX_PORT) {
    throw ConfigurationException(invalid_range(path));
  }
  // A boolean converts to 0 or 1, so false as the port count is later refused as zero, and true
  // gives one pair.
  return value.get<std::uint32_t>();  // other types raise the type error 302
}

// Throws a json exception when "ports", "opc" or "rest" is missing or "ports" is not an object;
// for example "ports":"broken" throws at at("opc").
PortPool::PortPair read_pair(const json& entry) {
  const json& ports = entry.at("ports");
  return {static_cast<std::uint16_t>(ports.at("opc").get<std::uint32_t>()),
          static_cast<std::uint16_t>(ports.at("rest").get<std::uint32_t>())};
}

// The entry's last request; a missing or unreadable time counts as the oldest of all.
pt::ptime last_request(const json& entry) {
  try {
    // A malformed string such as "yesterday" makes the boost parser throw; a special value like
    // not-a-date-time is rejected by the check that follows.
    const pt::ptime time = pt::from_iso_string(entry.at("last_request").get<std::string>());
    if (!time.is_special()) {
      return time;
    }
  } catch (const std::exception&) {
  }
  // The minimum time sorts before every real time, so such entries are evicted first.
  return pt::ptime(pt::min_date_time);
}

}  // namespace

std::string PortPool::config_path() {
  return system_path(std::string(CONFIG_PATH) + "devicecontroller.conf");
}

std::string PortPool::port_map_path() { return system_path("/data/port_map.json"); }

// Configuration errors propagate as ConfigurationException, while a broken map only logs, so the
// pool can start.
PortPool::PortPool(std::shared_ptr<spdlog::logger> pool_logger) : logger(std::move(pool_logger)) {
  load_config();
  load_port_map();
}

void PortPool::load_config() {
  const std::string path = config_path();
  std::ifstream file(path);
  if (!file) {
    throw ConfigurationException("could not open device manager config file " + path);
  }
  json config;
  try {
    config = kx::utils::json::parse_first(file);
  } catch (const json::exception&) {
    throw ConfigurationException("could not parse device controller config file " + path);
  }
  const std::uint32_t start = read_number(config, "device_port_range_start", DEFAULT_RANGE_START, path);
  const std::uint32_t count = read_number(config, "max_device_ports", DEFAULT_PORT_COUNT, path);
  // The range needs at least one pair, and its last port (the REST port of the last pair) must
  // stay a port number.
  if (count == 0 || start + (count - 1) / 2 * 2 + 1 > MAX_PORT) {
    throw ConfigurationException(invalid_range(path));
  }
  // Both values were checked to be at most 65535 above, so the narrowing casts keep them exactly.
  device_port_range_start = static_cast<std::uint16_t>(start);
  max_device_ports = static_cast<std::uint16_t>(count);
}

void PortPool::load_port_map() {
  const std::string path = port_map_path();
  std::string text;
  bool readable = true;
  try {
    // An oversized file falls through to the aside-and-empty path below.
    text = kx::utils::read_file(path, MAX_PORT_MAP_SIZE);
  } catch (const kx::utils::FileTooLarge&) {
    readable = false;
  } catch (const std::system_error&) {
    // A file that cannot be read at all, for example because none exists yet, leaves port_map
    // untouched and is neither logged nor renamed.
    return;
  }
  json map;
  if (readable) {
    try {
      std::istringstream stream(text);
      map = kx::utils::json::parse_first(stream);
      // A parsed value that is not an object, for example [1, 2], counts as broken.
      readable = map.is_object();
    } catch (const json::exception&) {
      readable = false;
    }
  }
  if (readable) {
    port_map = std::move(map);
    return;
  }
  // A broken map must not keep the controller from starting: keep it aside and start afresh.
  log()->error("could not parse device port map file {}, starting with an empty map", path);
  std::error_code error;
  // The error_code overload makes a failed rename be ignored instead of throwing.
  std::filesystem::rename(path, path + ".bad", error);
  // Null iterates as empty and has size 0, and the first operator[] with a string key turns it
  // into an object, so allocation works on it.
  port_map = nullptr;
}

std::vector<PortPool::PortPair> PortPool::get_all_port_pairs() const {
  std::vector<PortPair> pairs;
  // Pairs sit at even offsets from the start. An odd count adds a pair whose REST port is one past
  // the count: count 1 gives (start, start+1), and count 21 gives 11 pairs.
  for (std::uint32_t i = 0; i < max_device_ports; i += 2) {
    pairs.emplace_back(static_cast<std::uint16_t>(device_port_range_start + i),
                       static_cast<std::uint16_t>(device_port_range_start + i + 1));
  }
  return pairs;
}

std::vector<PortPool::PortPair> PortPool::get_bound_ports() const {
  std::vector<PortPair> pairs;
  // Entries whose pairs lie outside the range are collected too; they simply match no candidate.
  for (const auto& item : port_map.items()) {
    try {
      pairs.push_back(read_pair(item.value()));
    } catch (const json::exception& e) {
      // An unreadable entry binds nothing; the entries after it still count.
      log()->error("could not get bound ports: {}", e.what());
    }
  }
  return pairs;
}

std::vector<PortPool::PortPair> PortPool::get_free_port_pairs() const {
  std::vector<PortPair> candidates = get_all_port_pairs();
  const std::vector<PortPair> bound = get_bound_ports();
  // remove_if keeps the range order, so the front of the result is always the lowest free pair.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const PortPair& pair) {
                                    return std::find(bound.begin(), bound.end(), pair) != bound.end();
                                  }),
                   candidates.end());
  return candidates;
}

// Only sets the ports; the caller stamps the request time and saves. Throws runtime_error when
// every pair of the range is bound.
PortPool::PortPair PortPool::allocate_ports(const std::string& serial) {
  const std::vector<PortPair> free_pairs = get_free_port_pairs();
  if (free_pairs.empty()) {
    throw std::runtime_error("no free device port pair for " + serial);
  }
  const PortPair pair = free_pairs.front();
  port_map[serial]["ports"]["opc"] = static_cast<std::uint32_t>(pair.first);
  port_map[serial]["ports"]["rest"] = static_cast<std::uint32_t>(pair.second);
  return pair;
}

// When at least one entry is not spared, only unspared entries are candidates; when all entries
// are spared, all of them are. Every candidate whose time equals the earliest is removed, so ties
// go together. Keys are collected first because erasing while iterating items() would invalidate
// the iteration.
void PortPool::evict_oldest(const std::set<std::string>& spared) {
  if (!port_map.is_object() || port_map.empty()) {
    return;
  }
  bool others = false;
  for (const auto& item : port_map.items()) {
    others = others || spared.count(item.key()) == 0;
  }
  pt::ptime earliest(pt::max_date_time);
  std::vector<std::pair<std::string, pt::ptime>> times;
  for (const auto& item : port_map.items()) {
    if (others && spared.count(item.key()) > 0) {
      continue;
    }
    const pt::ptime time = last_request(item.value());
    times.emplace_back(item.key(), time);
    earliest = std::min(earliest, time);
  }
  for (const auto& [key, time] : times) {
    if (time == earliest) {
      port_map.erase(key);
    }
  }
}

std::uint32_t PortPool::get_ports(const std::string& serial, const std::set<std::string>& spared) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  PortPair pair;
  // A known serial keeps its pair even when it lies outside the current range. An unreadable entry
  // throws here, before the map is stamped or saved, so nothing changes.
  if (port_map.is_object() && port_map.contains(serial)) {
    pair = read_pair(port_map[serial]);
  } else {
    // Capacity is half the port count, rounded down: count 20 allows 10 entries, so an 11th serial
    // evicts first. Count 1 gives capacity 0, so every new serial evicts.
    if (port_map.size() >= static_cast<std::size_t>(max_device_ports / 2)) {
      evict_oldest(spared);
    }
    // Entries holding pairs of the range beyond its capacity (a lowered configuration) go too.
    while (get_free_port_pairs().empty() && port_map.is_object() && !port_map.empty()) {
      evict_oldest(spared);
    }
    pair = allocate_ports(serial);
  }
  // UTC in ISO basic form with microseconds, the form that last_request parses back.
  port_map[serial]["last_request"] = pt::to_iso_string(pt::microsec_clock::universal_time());
  // A failed save is only logged; the pair is still returned, and the map in memory keeps the
  // entry for the next save.
  save_port_map();
  // REST occupies the high 16 bits and OPC the low ones: 9101 << 16 | 9100 = 596452236.
  return static_cast<std::uint32_t>(pair.second) << 16 | pair.first;
}

// Falls back to the shared MQTT logger when the pool was built without one.
std::shared_ptr<spdlog::logger> PortPool::log() const { return logger ? logger : MqttLogger::get(); }

bool PortPool::save_port_map() const {
  const std::string path = port_map_path();
  try {
    // Indentation is one tab per level, and keys come out sorted because nlohmann's default object
    // is ordered.
    utils::write_file_atomically(path, port_map.dump(1, '\t'));
    return true;
  } catch (const std::exception&) {
    log()->error("could not open device port map file {}", path);
    return false;
  }
}

}  // namespace kx::gateway
