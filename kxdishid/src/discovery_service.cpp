/*
 * Finds mixers by vendor and product id on each poll pass and publishes them as a resource list,
 * and runs a power cycle on the hub port of any mixer named in a suspension notice. The notice
 * handler and the poll loop share suspended_mixers under the mutex: the handler adds entries, and
 * the loop steps them and erases the finished ones. Each port about to be switched off is first
 * recorded in the PoweredOffPorts file, and is removed once it is switched on again. The
 * constructor switches on any ports still listed in that file before it subscribes to notices.
 */
#include "kx/kxdishid/discovery_service.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/resources.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

namespace {

using nlohmann::json;

constexpr const char* RESOURCE_TYPE = "mixer";
// Port power is a class feature on a hub, so the request targets the hub one level up, and wIndex
// names the port on that hub.
constexpr std::uint8_t PORT_REQUEST_TYPE = 0x23;  // host to device, class request, recipient port
constexpr std::uint8_t CLEAR_FEATURE = 1;
constexpr std::uint8_t SET_FEATURE = 3;
constexpr std::uint16_t PORT_POWER = 8;
constexpr unsigned int HUB_REQUEST_TIMEOUT_MS = 5000;

// Decimal text as std::stoi reads it, cut to the low 8 bits.
std::uint8_t read_byte(const json& text) {
  // Example: "300" gives 300, which is kept as 44. A value such as "abc" makes std::stoi throw,
  // and the throw reaches the caller.
  return static_cast<std::uint8_t>(std::stoi(text.get<std::string>()));
}

}  // namespace

MixerAddress parse_suspension_notice(const json& payload) {
  // The array order is bus first, then address, matching the order in which
  // publish_mixer_resources writes them.
  const json& resource = payload.at("resource");
  MixerAddress mixer;
  mixer.bus = read_byte(resource.at(0));
  mixer.address = read_byte(resource.at(1));
  return mixer;
}

// Only the first device with the same bus and address counts. A fresh listing is taken on each
// call, so the result shows the bus as it is now.
PortPath find_port_numbers(UsbBus& usb, std::uint8_t bus, std::uint8_t address) {
  for (const auto& device : usb.list_devices()) {
    if (device.bus == bus && device.address == address) {
      return device.port_numbers;
    }
  }
  return {};
}

bool set_port_power(UsbBus& usb, std::uint8_t bus, const PortPath& port_numbers, bool on) {
  // A path such as {4} sits directly on the root hub, so no hub request is made for it.
  if (port_numbers.size() < 2) {
    return false;
  }
  // Example: path {1,2,3} gives hub {1,2}, and the request goes to port 3 of that hub.
  const PortPath hub(port_numbers.begin(), port_numbers.end() - 1);
  ControlRequest request;
  request.request_type = PORT_REQUEST_TYPE;
  request.request = on ? SET_FEATURE : CLEAR_FEATURE;
  request.value = PORT_POWER;
  request.index = port_numbers.back();
  request.timeout_ms = HUB_REQUEST_TIMEOUT_MS;
  return usb.send_hub_request(bus, hub, request) >= 0;
}

SuspendedMixer::SuspendedMixer(const MixerAddress& mixer, UsbBus& usb_bus, PoweredOffPorts& store,
                               std::shared_ptr<spdlog::logger> log)
    : SuspendedMixer(mixer, usb_bus, store, std::move(log), Clock::now()) {}

SuspendedMixer::SuspendedMixer(const MixerAddress& mixer, UsbBus& usb_bus, PoweredOffPorts& store,
                               std::shared_ptr<spdlog::logger> log, Clock::time_point now)
    : bus(mixer.bus),
      since(now),
      state(PENDING),
      port_numbers(find_port_numbers(usb_bus, mixer.bus, mixer.address)),
      usb(&usb_bus),
      powered_off(&store),
      logger(std::move(log)) {
  // An absent device has no path to switch, so the entry ends at once and the next poll pass
  // erases it.
  if (port_numbers.empty()) {
    set_state(DONE, now);
  }
}

bool SuspendedMixer::matches(const MixerAddress& mixer) const {
  // The port path is compared rather than the address, so a mixer that re-enumerated behind the
  // same port still matches this entry.
  return mixer.bus == bus && find_port_numbers(*usb, mixer.bus, mixer.address) == port_numbers;
}

void SuspendedMixer::step() { step(Clock::now()); }

void SuspendedMixer::step(Clock::time_point now) {
  switch (state) {
    case PENDING:
      switch_off(now);
      break;
    case POWERED_OFF:
      // The comparison is strict: with a one-second poll, a port switched off at t=0 is switched
      // on at the first pass after t=30s.
      if (now - since > POWER_CYCLE_WAIT) {
        switch_on(now);
      }
      break;
    case POWERED_ON:
      if (now - since > POWER_CYCLE_WAIT) {
        set_state(DONE, now);
      }
      break;
    case DONE:
      break;
  }
}

void SuspendedMixer::switch_off(Clock::time_point now) {
  const SwitchedPort port{bus, port_numbers};
  // Listed before the request: a program ended in between switches the port on at its next start,
  // which is harmless for a port that is still on.
  const bool direct = port_numbers.size() < 2;
  if (!direct) {
    try {
      powered_off->add(port);
    } catch (const std::exception& error) {
      logger->warn("could not store switched-off USB port {}: {}", port_path_text(bus, port_numbers), error.what());
    }
  }
  if (set_port_power(*usb, bus, port_numbers, false)) {
    logger->info("turned off USB port {}", port_numbers.back());
    set_state(POWERED_OFF, now);
    return;
  }
  // Any path that reaches this line is non-empty, since the constructor marks an empty path DONE
  // and step does nothing in DONE.
  logger->warn("can not turn off USB port {}", port_numbers.back());
  if (!direct) {
    try {
      powered_off->remove(port);
    } catch (const std::exception& error) {
      logger->warn("could not store switched-off USB port {}: {}", port_path_text(bus, port_numbers), error.what());
    }
  }
  // POWERED_ON is used here to hold the entry for the normal wait, so the mixer stays hidden from
  // the scans until that wait ends.
  set_state(POWERED_ON, now);
}

void SuspendedMixer::switch_on(Clock::time_point now) {
  if (set_port_power(*usb, bus, port_numbers, true)) {
    try {
      powered_off->remove(SwitchedPort{bus, port_numbers});
    } catch (const std::exception& error) {
      logger->warn("could not store switched-off USB port {}: {}", port_path_text(bus, port_numbers), error.what());
    }
    logger->info("turned on USB port {}", port_numbers.back());
    set_state(POWERED_ON, now);
    return;
  }
  logger->warn("can not turn on USB port {}", port_numbers.back());
  // The port stays listed, so that the next start of the program tries again.
  if (++switch_on_failures >= SWITCH_ON_ATTEMPTS) {
    set_state(DONE, now);
  }
}

void SuspendedMixer::set_state(POWER_CYCLE_STATE new_state) { set_state(new_state, Clock::now()); }

void SuspendedMixer::set_state(POWER_CYCLE_STATE new_state, Clock::time_point now) {
  state = new_state;
  since = now;
}

DiscoveryService::DiscoveryService(std::unique_ptr<UsbBus> bus, std::shared_ptr<kx::utils::Clock> poll_clock)
    : connection(&Connection::get_instance("", system_path(MQTT_CONFIG_PATH))),
      usb(std::move(bus)),
      powered_off(powered_off_ports_path()),
      logger(MqttLogger::get()),
      clock(std::move(poll_clock)) {
  // This runs before the subscription is added, so no notice can start a cycle while the ports
  // left from the last run are being restored.
  restore_port_power();
  connection->add_subscription(suspended_resource_topic(RESOURCE_TYPE),
                               [this](const std::string&, const json& payload) { handle_suspended(payload); });
}

// This unsubscribes so the handler, which captures this, is not called after destruction.
DiscoveryService::~DiscoveryService() { connection->remove_subscription(suspended_resource_topic(RESOURCE_TYPE)); }

void DiscoveryService::restore_port_power() {
  std::lock_guard<std::mutex> lock(mutex);
  try {
    powered_off.load();
  } catch (const std::exception& error) {
    logger->warn("could not read switched-off USB ports: {}", error.what());
    return;
  }
  // A copy is taken because remove changes the stored list while the loop is still walking it.
  const auto ports = powered_off.ports();
  for (const auto& port : ports) {
    if (!set_port_power(*usb, port.bus, port.port_numbers, true)) {
      logger->warn("can not turn on USB port {}", port.port_numbers.back());
      continue;
    }
    try {
      powered_off.remove(port);
    } catch (const std::exception& error) {
      logger->warn("could not store switched-off USB port {}: {}", port_path_text(port.bus, port.port_numbers),
                   error.what());
    }
    logger->info("turned on USB port {}", port.port_numbers.back());
  }
}

std::vector<MixerAddress> DiscoveryService::find_mixers() {
  std::vector<MixerAddress> result;
  for (const auto& device : usb->list_devices()) {
    if (!device.has_descriptor || device.vendor_id != vendor_id || device.product_id != product_id) {
      continue;
    }
    // The aggregate takes the address first and the bus second, in the order MixerAddress declares
    // them.
    const MixerAddress mixer{device.address, device.bus};
    // The lock is held for one device at a time, and matches lists the bus again for each entry.
    std::lock_guard<std::mutex> lock(mutex);
    const bool suspended = std::any_of(suspended_mixers.begin(), suspended_mixers.end(),
                                       [&](const SuspendedMixer& entry) { return entry.matches(mixer); });
    if (!suspended) {
      result.push_back(mixer);
    }
  }
  return result;
}

void DiscoveryService::publish_mixer_resources() {
  std::vector<Resource> resources;
  for (const auto& mixer : mixers) {
    resources.push_back({std::to_string(mixer.bus), std::to_string(mixer.address)});
  }
  connection->publish(resource_list_topic(RESOURCE_TYPE), make_resource_list(resources));
}

void DiscoveryService::poll_devices() {
  auto& status = ProgramStatus::get_instance();
  status.notify_readiness();
  while (status.is_running()) {
    auto scan = find_mixers();
    if (scan != mixers) {
      // The status is only updated when the count changes. A swap that keeps the count the same
      // still republishes, without a status change.
      if (mixers.size() < scan.size()) {
        logger->info("new HID resource detected");
        update_status(STATUS::device_connected);
      } else if (mixers.size() > scan.size()) {
        logger->info("HID resource removed");
        update_status(STATUS::device_disconnected);
      }
      mixers = std::move(scan);
      publish_mixer_resources();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& entry : suspended_mixers) {
        // All entries in one pass share the same clock reading, so steady_now is called once for
        // each entry within the pass.
        entry.step(clock->steady_now());
      }
      suspended_mixers.erase(std::remove_if(suspended_mixers.begin(), suspended_mixers.end(),
                                            [](const SuspendedMixer& entry) { return entry.is_done(); }),
                             suspended_mixers.end());
    }
    // The real clock continues after a signal with the remaining time.
    clock->sleep_for(POLL_PERIOD);
  }
}

void DiscoveryService::handle_suspended(const json& payload) {
  // The lock makes the check and the emplace atomic with respect to the poll loop, so two notices
  // for the same mixer cannot both add an entry.
  std::lock_guard<std::mutex> lock(mutex);
  try {
    const MixerAddress mixer = parse_suspension_notice(payload);
    // Only a mixer's port is ever switched: a notice naming another present device is refused.
    const auto devices = usb->list_devices();
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const UsbDeviceEntry& entry) {
      return entry.bus == mixer.bus && entry.address == mixer.address;
    });
    // A device that is not listed passes this check, and the new entry then finds no path and ends
    // as DONE.
    if (device != devices.end() &&
        !(device->has_descriptor && device->vendor_id == vendor_id && device->product_id == product_id)) {
      throw std::invalid_argument(fmt::format("no mixer at bus {} address {}", mixer.bus, mixer.address));
    }
    for (const auto& entry : suspended_mixers) {
      if (entry.matches(mixer)) {
        // A duplicate notice during a cycle is ignored, so the cycle is not restarted.
        return;
      }
    }
    suspended_mixers.emplace_back(mixer, *usb, powered_off, logger, clock->steady_now());
  } catch (const std::exception& error) {
    logger->warn("could not process suspend signal: {}", error.what());
  }
}

int run_mixer_discovery(std::unique_ptr<UsbBus> usb) {
  try {
    auto logger = MqttLogger::create("mixer_discovery");
    logger->info("starting mixer discovery");
    {
      DiscoveryService service(std::move(usb), kx::utils::Clock::real());
      service.poll_devices();
    }
  } catch (...) {
    return MqttLogger::log_main_failure();
  }
  return 0;
}

}  // namespace kx::gateway
