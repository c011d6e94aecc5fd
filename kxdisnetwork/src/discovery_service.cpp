/*
 * Keeps one list per device kind of network devices that answer echo requests, and publishes each
 * changed list over MQTT. Commands on the resources command topic are queued by the subscription
 * callback and handled in order on a worker thread. Meanwhile run() cycles on the calling thread:
 * it pings each registered entry, deregisters entries that stay silent, and reprobes stored and
 * deregistered entries that answer. A probe tries the cycler, spectrometer and incubator protocols
 * in that order, and the first whose reported type is in the tables registers the device and adds
 * it to the persistent store. The active and removed maps are shared by both threads under their
 * own mutexes, and change_mutex keeps each change and its publication together so lists go out in
 * the order they changed.
 */
#include "kx/kxdisnetwork/discovery_service.hpp"

#include <arpa/inet.h>

#include <Poco/Exception.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

#include "kx/device/cycler/cycler_device.hpp"
#include "kx/device/cycler/exceptions.hpp"
#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/incubator/incubator_device.hpp"
#include "kx/device/spectrometer/exceptions.hpp"
#include "kx/device/spectrometer/spectrometer_device.hpp"
#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/numbers.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/resources.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/kxdisnetwork/echo_request.hpp"

namespace kx::gateway {

namespace {

// Model codes taken as cyclers: get_kind_from_serial_number compares them with the first four
// characters of a serial number, and probe_cycler compares them with the type a listed cycler
// reports.
constexpr std::array<const char*, 8> CYCLER_TYPES = {"3664", "3666", "3669", "3663",
                                                     "3661", "3665", "3629", "3623"};
constexpr std::array<const char*, 4> SPECTROMETER_TYPES = {"3466", "3469", "3463", "3461"};
constexpr std::array<const char*, 2> INCUBATOR_TYPES = {"3164", "T24K"};

// Echo request: one request of 48 data bytes, TTL 128, 0.1 s for the reply.
constexpr int PING_DATA_SIZE = 48;
constexpr int PING_TTL = 128;
constexpr std::chrono::microseconds PING_TIMEOUT{100000};
// Time-out of the incubator library's serial form (the network forms do not use it).
constexpr std::chrono::milliseconds INCUBATOR_PROBE_TIMEOUT{100};

// Compares by text, since each const char* is compared with the std::string: "3664" matches, and
// "3664 " or "3664A" do not.
template <std::size_t N>
bool in_table(const std::array<const char*, N>& table, const std::string& type) {
  return std::find(table.begin(), table.end(), type) != table.end();
}

// The port of an XML-RPC probe: a text of decimal digits only, at most 65535.
std::optional<std::uint16_t> decimal_port(const std::string& text) {
  // Rejects, before any conversion, a sign, spaces, an empty text and more than five digits, so
  // "+11" and "" fail here. "65536" passes this check and is left to to_port, and any exception
  // from it becomes nullopt.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  try {
    return to_port(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A host the probes may contact: an IPv4 address, or a host name of dot-separated labels of
// letters, digits and hyphens (1 to 63 characters, no hyphen first or last, 253 in all). Anything
// else, a device path among it, names no device on the network.
bool is_network_host(const std::string& host) {
  in_addr address{};
  // A dotted IPv4 address is accepted as it is; inet_pton returns 1 only for the full four-part
  // decimal form.
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
    return true;
  }
  if (host.empty() || host.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  // Walks the labels between dots, and the last label ends at host.size(). Example: "a.b" gives
  // "a" (start 0, dot 1), then "b" (start 2, no dot, so the end is 3), and start 4 ends the loop.
  // "a." leaves an empty last label and fails.
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label(host.data() + start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        })) {
      return false;
    }
    start = dot + 1;
  }
  return true;
}

// A resource the discovery handles: a network host and a decimal port from 1 to 65535.
bool is_network_resource(const std::string& host, const std::string& port) {
  // Port "0" parses but is refused here, while "1" passes.
  const auto number = decimal_port(port);
  return is_network_host(host) && number && *number != 0;
}

// Builds the published payload, an array of each entry's to_json object, so an empty list
// publishes [].
nlohmann::json list_json(const std::vector<ResourceEntry>& list) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& entry : list) {
    array.push_back(entry.to_json());
  }
  return array;
}

}  // namespace

DiscoveryService::DiscoveryService(const std::string& data_directory, std::shared_ptr<kx::utils::Clock> clock,
                                   std::chrono::milliseconds xmlrpc_call_timeout)
    : store(data_directory), clock(std::move(clock)), xmlrpc_call_timeout(xmlrpc_call_timeout) {
  // The worker starts here, before run() has subscribed, and waits in queue.pop() until commands
  // are queued.
  worker = std::thread(MqttLogger::log_unhandled_exceptions(
      "network discovery worker", [this] { process_commands(); }, true));
}

DiscoveryService::~DiscoveryService() {
  // Order matters. Ending the status stops both loops, and the subscription is removed before the
  // queue is destroyed. Destroying the queue makes the worker's pop throw QueueDestroyedException,
  // so join can return.
  ProgramStatus::get_instance().end();
  if (subscribed) {
    Connection::get_instance("", system_path(MQTT_CONFIG_PATH)).remove_subscription(std::string(TOPIC_RESOURCES_CMD));
  }
  queue.destroy();
  if (worker.joinable()) {
    worker.join();
  }
}

// Blocks until ProgramStatus stops running. Liveness is checked first in each cycle, so an entry
// deregistered in this cycle is already among the removed entries reprobed below.
void DiscoveryService::run() {
  Connection& connection = Connection::get_instance("", system_path(MQTT_CONFIG_PATH));
  // The callback only queues the message; all probing and list changes happen on the worker
  // thread.
  subscribed = connection.add_subscription(std::string(TOPIC_RESOURCES_CMD),
                                           [this](const std::string& topic, const nlohmann::json& message) {
                                             queue.push({topic, message});
                                           });
  ProgramStatus& status = ProgramStatus::get_instance();
  // Readiness is reported only after subscribing, so a command sent once the program is ready
  // reaches the queue.
  status.notify_readiness();
  while (status.is_running()) {
    check_registered_resources();
    reprobe_resources(store.get_resources());
    reprobe_resources(get_removed_resources());
    clock->sleep_for(CYCLE_PAUSE);
  }
}

void DiscoveryService::process_commands() {
  // Handles one command at a time in arrival order, which keeps the published lists in the order
  // of the commands.
  while (ProgramStatus::get_instance().is_running()) {
    std::pair<std::string, nlohmann::json> item;
    try {
      item = queue.pop();
    } catch (const QueueDestroyedException&) {
      return;
    }
    try {
      handle_command(item.second);
    } catch (...) {
      // A command that cannot be read or handled is dropped.
    }
  }
}

void DiscoveryService::handle_command(const nlohmann::json& message) {
  const NetworkCommand command = read_network_command(message);
  // remove_resource deregisters the live entry, which stays in the store and in the removed map so
  // later cycles reprobe it. deselect_resource only drops it from the store, and it stays
  // registered until its pings fail or a remove arrives.
  if (command.verb == RESOURCE_COMMAND_REMOVE) {
    deregister_resource(command.parameter);
  } else if (command.verb == RESOURCE_COMMAND_DESELECT) {
    store.remove(command.parameter);
  } else if (command.verb == RESOURCE_COMMAND_ADD) {
    if (!is_network_resource(command.host, command.port)) {
      MqttLogger::get()->warn("refused add_resource for {}:{}: not a network host and port",
                              nlohmann::json(command.host).dump(), nlohmann::json(command.port).dump());
      return;
    }
    // With a serial number the device is registered without any probe and without being stored.
    // The kind comes from the first four characters: "3664ABCDEFGH" gives CYCLER, while
    // "9999ABCDEFGH" gives an empty kind and the command does nothing.
    if (!command.serial_number.empty()) {
      const std::string kind = get_kind_from_serial_number(command.serial_number);
      if (!kind.empty()) {
        register_resource(command.host, command.port, kind, command.serial_number);
      }
      return;
    }
    // Without a serial number, a successful probe registers and stores the device itself, so
    // nothing more is done here.
    if (!probe(command.host, command.port)) {
      MqttLogger::get()->trace("no device found for {}:{}", command.host, command.port);
    }
  }
}

bool DiscoveryService::probe(const std::string& host, const std::string& port) {
  // Stored entries are probed as well: what names no network device is never opened.
  if (!is_network_resource(host, port)) {
    return false;
  }
  // Short-circuits: the spectrometer probe runs only after the cycler probe failed, and the
  // incubator probe only after both failed.
  return probe_cycler(host, port) || probe_spectrometer(host, port) || probe_incubator(host, port);
}

// Returns false, publishing nothing, when the same host, port and serial number are already
// listed. A listed entry with the same serial number but another host or port is replaced: its
// removal is announced first, then the new list is published, so one entry gives [old], [], [new].
// Lock order is change_mutex, active_mutex, then removed_mutex, and publishing happens after
// active_mutex is released but while change_mutex is held.
bool DiscoveryService::register_resource(const std::string& host, const std::string& port, const std::string& kind,
                                         const std::string& serial_number) {
  const ResourceEntry entry{host, port, serial_number};
  std::lock_guard<std::mutex> changes(change_mutex);
  std::optional<ResourceEntry> replaced;
  std::vector<ResourceEntry> without_replaced;
  std::vector<ResourceEntry> with_entry;
  {
    std::lock_guard<std::mutex> lock(active_mutex);
    auto& list = active[kind];
    if (std::find(list.begin(), list.end(), entry) != list.end()) {
      return false;
    }
    const auto same_serial = std::find_if(list.begin(), list.end(), [&](const ResourceEntry& known) {
      return known.serial_number == serial_number;
    });
    if (same_serial != list.end()) {
      replaced = *same_serial;
      list.erase(same_serial);
      // Copied while the old entry is gone and the new one not yet added, for the removal
      // announcement.
      without_replaced = list;
    }
    {
      std::lock_guard<std::mutex> removed_lock(removed_mutex);
      auto& gone = removed[kind];
      // A live entry leaves the removed map, so cycles stop reprobing it from there.
      gone.erase(std::remove(gone.begin(), gone.end(), entry), gone.end());
    }
    list.push_back(entry);
    with_entry = list;
  }
  if (replaced) {
    announce_removal(kind, *replaced, without_replaced);
  }
  MqttLogger::get()->info("new {} resource detected: {} ({})", kind, serial_number, host);
  update_status(STATUS::device_connected);
  // The result is that of the publication; the registration has already happened.
  return publish_list(kind, with_entry);
}

// Uses find rather than operator[], so a query never adds an empty kind to active.
bool DiscoveryService::is_registered(const std::string& kind, const ResourceEntry& entry) const {
  std::lock_guard<std::mutex> lock(active_mutex);
  const auto list = active.find(kind);
  return list != active.end() && std::find(list->second.begin(), list->second.end(), entry) != list->second.end();
}

// Unlike deregister_resource, the dropped entry is not put in the removed map. Returns false when
// no entry of that kind has the serial number.
bool DiscoveryService::deregister_serial_number(const std::string& kind, const std::string& serial_number) {
  std::lock_guard<std::mutex> changes(change_mutex);
  ResourceEntry dropped;
  std::vector<ResourceEntry> rest;
  {
    std::lock_guard<std::mutex> lock(active_mutex);
    auto& list = active[kind];
    const auto found = std::find_if(list.begin(), list.end(), [&](const ResourceEntry& known) {
      return known.serial_number == serial_number;
    });
    if (found == list.end()) {
      return false;
    }
    dropped = *found;
    list.erase(found);
    rest = list;
  }
  announce_removal(kind, dropped, rest);
  return true;
}

// Compares the command's parameter with each entry's two-element [host, port] resource(), so a
// parameter with a third element never matches. Only the first kind with a match changes. The
// entry moves to the removed map so reprobe_resources can find it once it answers. Returns false,
// publishing nothing, when nothing matches.
bool DiscoveryService::deregister_resource(const nlohmann::json& resource) {
  std::lock_guard<std::mutex> changes(change_mutex);
  std::string kind;
  ResourceEntry moved;
  std::vector<ResourceEntry> rest;
  {
    std::lock_guard<std::mutex> lock(active_mutex);
    for (auto& [list_kind, list] : active) {
      const auto found = std::find_if(list.begin(), list.end(),
                                      [&](const ResourceEntry& known) { return known.resource() == resource; });
      if (found == list.end()) {
        continue;
      }
      kind = list_kind;
      moved = *found;
      // Erases every equal copy in the list, not only the one found.
      list.erase(std::remove(list.begin(), list.end(), moved), list.end());
      {
        std::lock_guard<std::mutex> removed_lock(removed_mutex);
        removed[kind].push_back(moved);
      }
      rest = list;
      break;
    }
  }
  if (kind.empty()) {
    return false;
  }
  announce_removal(kind, moved, rest);
  return true;
}

// Callers pass a copy of the list taken under active_mutex, so publishing needs no lock on the
// live map.
void DiscoveryService::announce_removal(const std::string& kind, const ResourceEntry& entry,
                                        const std::vector<ResourceEntry>& list) const {
  MqttLogger::get()->info("{} resource removed {}:{}", kind, entry.host, entry.port);
  update_status(STATUS::device_disconnected);
  publish_list(kind, list);
}

bool DiscoveryService::publish_resources(const std::string& kind) {
  std::lock_guard<std::mutex> changes(change_mutex);
  std::vector<ResourceEntry> list;
  {
    std::lock_guard<std::mutex> lock(active_mutex);
    // operator[] inserts an empty list for an unknown kind, which then publishes [].
    list = active[kind];
  }
  return publish_list(kind, list);
}

bool DiscoveryService::publish_list(const std::string& kind, const std::vector<ResourceEntry>& list) const {
  const std::string topic = resource_list_topic(kind);
  return MqttLogger::check_published(
      Connection::get_instance("", system_path(MQTT_CONFIG_PATH)).publish(topic, list_json(list)), topic);
}

// Registers the device under the master's serial number as soon as a listed cycler reports a type
// in CYCLER_TYPES. Cyclers of other types are skipped. Example: for a list 3000SEC, 3664SEC with
// types 3000 and 3664, both types are queried, then the serial number, and nothing more.
bool DiscoveryService::probe_cycler(const std::string& host, const std::string& port) {
  const auto number = decimal_port(port);
  if (!number) {
    return false;
  }
  try {
    device::cycler::CyclerDevice device(device::cycler::open_cycler(host, *number, xmlrpc_call_timeout));
    for (const auto& listed : device.get_cycler_list()) {
      if (!is_cycler_type(device.get_device_type(listed.first))) {
        continue;
      }
      const std::string serial_number = device.get_serial_number();
      // Registered, and so published, before it is stored.
      register_resource(host, port, CYCLER, serial_number);
      store.add(host, port, CYCLER, serial_number);
      return true;
    }
    return false;
  } catch (const device::cycler::CyclerException&) {
    return false;
  }
}

bool DiscoveryService::probe_spectrometer(const std::string& host, const std::string& port) {
  const auto number = decimal_port(port);
  if (!number) {
    return false;
  }
  try {
    device::spectrometer::SpectrometerDevice device(
        device::spectrometer::open_spectrometer(host, *number, xmlrpc_call_timeout));
    // The device's own reported type decides. A SpectrometerException counts as no spectrometer,
    // so probe() goes on to the incubator probe.
    if (!is_spectrometer_type(device.get_device_type())) {
      return false;
    }
    const std::string serial_number = device.get_serial_number();
    register_resource(host, port, SPECTROMETER, serial_number);
    store.add(host, port, SPECTROMETER, serial_number);
    return true;
  } catch (const device::spectrometer::SpectrometerException&) {
    return false;
  }
}

bool DiscoveryService::probe_incubator(const std::string& host, const std::string& port) {
  // The library takes some argument lists for serial lines: only a network resource reaches it.
  if (!is_network_resource(host, port)) {
    return false;
  }
  try {
    device::incubator::IncubatorDevice device({host, port}, INCUBATOR_PROBE_TIMEOUT);
    // The reported type, not a serial-number prefix, must be in INCUBATOR_TYPES, which covers
    // "T24K" as well as "3164".
    if (!is_incubator_type(device.get_type())) {
      return false;
    }
    const std::string serial_number = device.get_serial_number();
    register_resource(host, port, INCUBATOR, serial_number);
    store.add(host, port, INCUBATOR, serial_number);
    return true;
  } catch (const device::incubator::IncubatorException&) {
    return false;
  }
}

int DiscoveryService::ping(const std::string& host) {
  // 1 when a matching reply came within PING_TIMEOUT, 0 otherwise. Failures to resolve the host or
  // open the socket reach the caller as Poco exceptions.
  return send_echo_request(host, PING_DATA_SIZE, PING_TTL, PING_TIMEOUT) ? 1 : 0;
}

void DiscoveryService::check_registered_resources() {
  // Iterates a copy of the active map, so deregister_resource can change the live map during the
  // loop. Each entry gets up to PING_ATTEMPTS echo requests and is deregistered only if none is
  // answered; entries on one host are pinged separately.
  for (const auto& [kind, list] : get_active_resources()) {
    for (const auto& entry : list) {
      bool answered = false;
      try {
        for (int attempt = 0; attempt < PING_ATTEMPTS && !answered; ++attempt) {
          answered = ping(entry.host) == 1;
        }
      } catch (const Poco::Exception&) {
        continue;  // no request could be sent (for example an unknown host name): kept this cycle
      }
      if (!answered) {
        deregister_resource(entry.resource());
      }
    }
  }
}

void DiscoveryService::reprobe_resources(const ResourceMap& snapshot) {
  // Each entry gets a single ping, and only a host that answers is probed. A probe of an entry
  // already registered publishes nothing new, while an answering entry from the removed map is
  // registered again and leaves that map.
  for (const auto& [kind, list] : snapshot) {
    for (const auto& entry : list) {
      try {
        if (ping(entry.host) != 1) {
          continue;
        }
      } catch (const Poco::Exception&) {
        continue;
      }
      probe(entry.host, entry.port);
    }
  }
}

// Returns a copy made under the lock, so callers iterate without holding it.
ResourceMap DiscoveryService::get_active_resources() const {
  std::lock_guard<std::mutex> lock(active_mutex);
  return active;
}

ResourceMap DiscoveryService::get_removed_resources() const {
  std::lock_guard<std::mutex> lock(removed_mutex);
  return removed;
}

std::string DiscoveryService::get_kind_from_serial_number(const std::string& serial_number) {
  // An empty result, for a serial number under four characters or with an unknown prefix, makes
  // handle_command ignore the command.
  if (serial_number.size() < 4) {
    return {};
  }
  const std::string model = serial_number.substr(0, 4);
  if (is_cycler_type(model)) {
    return CYCLER;
  }
  if (is_spectrometer_type(model)) {
    return SPECTROMETER;
  }
  if (is_incubator_type(model)) {
    return INCUBATOR;
  }
  return {};
}

bool DiscoveryService::is_cycler_type(const std::string& type) { return in_table(CYCLER_TYPES, type); }
bool DiscoveryService::is_spectrometer_type(const std::string& type) { return in_table(SPECTROMETER_TYPES, type); }
bool DiscoveryService::is_incubator_type(const std::string& type) { return in_table(INCUBATOR_TYPES, type); }

}  // namespace kx::gateway
