#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kx/gateway/utils/clock.hpp"
#include "kx/kxdishid/powered_off_ports.hpp"
#include "kx/kxdishid/usb_bus.hpp"

namespace spdlog {
class logger;
}

namespace kx::gateway {

class Connection;

/// One attached mixer.
struct MixerAddress {
  std::uint8_t address = 0;
  std::uint8_t bus = 0;

  bool operator==(const MixerAddress& other) const { return address == other.address && bus == other.bus; }
  bool operator!=(const MixerAddress& other) const { return !(*this == other); }
};

inline constexpr std::uint16_t MIXER_VENDOR_ID = 0x0483;
inline constexpr std::uint16_t MIXER_PRODUCT_ID = 0x5750;

/// Reads a suspension notice {"resource": [bus, address, ...]}: both decimal texts, read like
/// std::stoi does and cut to their low 8 bits. Throws the std::exception of the failing step
/// (the JSON library's for a missing member or a wrong type, std::stoi's for a bad number).
MixerAddress parse_suspension_notice(const nlohmann::json& payload);

/// The port path of the device at that bus and address; empty when there is none.
PortPath find_port_numbers(UsbBus& usb, std::uint8_t bus, std::uint8_t address);

/// Switches the power of the last port of the path on its hub (SetPortFeature or
/// ClearPortFeature PORT_POWER); true on success. A path of fewer than two numbers has no hub
/// below the root hub and is never switched.
bool set_port_power(UsbBus& usb, std::uint8_t bus, const PortPath& port_numbers, bool on);

/// The stages of one power cycle of a hub port.
enum POWER_CYCLE_STATE : int {
  PENDING = 0,      ///< accepted; the port is not yet switched
  POWERED_OFF = 1,  ///< the port's power is off
  POWERED_ON = 2,   ///< the port's power is on again, or switching it off failed
  DONE = 3,         ///< the cycle is over; the entry is removed
};

/// Time a port stays off, and time given to the mixer after switching on; waited strictly longer.
inline constexpr std::chrono::seconds POWER_CYCLE_WAIT{30};
/// Attempts to switch a port on again before the cycle is given up.
inline constexpr int SWITCH_ON_ATTEMPTS = 10;
/// Pause of the poll loop after each pass.
inline constexpr std::chrono::seconds POLL_PERIOD{1};

/// The power cycle of the hub port of one suspended mixer, identified by its bus and port path
/// (the address changes when the mixer re-enumerates).
class SuspendedMixer {
 public:
  using Clock = std::chrono::steady_clock;

  /// Looks up the mixer's port path; an entry for an absent device is DONE at once. The bus, the
  /// store and the logger must outlive the entry.
  SuspendedMixer(const MixerAddress& mixer, UsbBus& usb, PoweredOffPorts& powered_off,
                 std::shared_ptr<spdlog::logger> logger);
  /// The same, accepted at the given time.
  SuspendedMixer(const MixerAddress& mixer, UsbBus& usb, PoweredOffPorts& powered_off,
                 std::shared_ptr<spdlog::logger> logger, Clock::time_point now);
  virtual ~SuspendedMixer() = default;
  SuspendedMixer(const SuspendedMixer&) = default;
  SuspendedMixer& operator=(const SuspendedMixer&) = default;

  /// True when the device at that address is on this entry's bus and port path.
  bool matches(const MixerAddress& mixer) const;
  /// Advances the cycle as far as the time since the last state change allows.
  void step();
  void step(Clock::time_point now);
  bool is_done() const { return state == DONE; }
  void set_state(POWER_CYCLE_STATE new_state);
  void set_state(POWER_CYCLE_STATE new_state, Clock::time_point now);

  POWER_CYCLE_STATE get_state() const { return state; }
  const PortPath& get_port_numbers() const { return port_numbers; }

 private:
  void switch_off(Clock::time_point now);
  void switch_on(Clock::time_point now);

  std::uint8_t bus;
  Clock::time_point since;
  POWER_CYCLE_STATE state;
  PortPath port_numbers;
  int switch_on_failures = 0;
  UsbBus* usb;
  PoweredOffPorts* powered_off;
  std::shared_ptr<spdlog::logger> logger;
};

/// Polls the USB bus once a second for mixers and publishes them as the resource list of type
/// mixer; power-cycles the hub port of a mixer named in a suspension notice.
class DiscoveryService {
 public:
  /// Gets the process connection, switches on the ports a previous run left off and subscribes
  /// to the suspension notices of type mixer. Scans nothing and publishes nothing. The poll loop
  /// and the power cycles run on the clock.
  explicit DiscoveryService(std::unique_ptr<UsbBus> usb,
                            std::shared_ptr<kx::utils::Clock> clock = kx::utils::Clock::real());
  virtual ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  /// The attached mixers in the bus's order, without those whose port is being power-cycled.
  std::vector<MixerAddress> find_mixers();
  /// Publishes the mixers of the last scan on ROOT/resources/mixer.
  void publish_mixer_resources();
  /// The main loop: reports readiness, then scans, publishes and steps the power cycles once a
  /// second while the program runs.
  void poll_devices();
  /// Accepts a suspension notice (MQTT dispatch thread); logs and drops a malformed one.
  void handle_suspended(const nlohmann::json& payload);

 private:
  void restore_port_power();

  Connection* connection;
  std::vector<MixerAddress> mixers;
  std::uint16_t vendor_id = MIXER_VENDOR_ID;
  std::uint16_t product_id = MIXER_PRODUCT_ID;
  // Guards suspended_mixers, and the hub requests and the store of the cycles.
  std::mutex mutex;
  std::vector<SuspendedMixer> suspended_mixers;
  std::unique_ptr<UsbBus> usb;
  PoweredOffPorts powered_off;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<kx::utils::Clock> clock;
};

/// The program: creates the logger and the connection as "mixer_discovery", then runs the
/// service on the given bus until the program status ends; whatever escapes is logged as
/// "unexpected failure: {}" and gives exit code 1.
int run_mixer_discovery(std::unique_ptr<UsbBus> usb);

}  // namespace kx::gateway
