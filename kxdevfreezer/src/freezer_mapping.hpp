#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "kx/device/freezer/freezer_device.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/reading.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"

namespace kx::gateway {

/// The freezer's serial number without the trailing NUL padding of a Modbus freezer.
std::string read_serial_number(device::freezer::FreezerDevice& device);

/// Longest time without a successful exchange that communication errors are tolerated.
inline constexpr std::chrono::seconds CONTACT_TOLERANCE{30};

/// True when the time since the last contact, in whole seconds, exceeds CONTACT_TOLERANCE.
bool contact_lost(std::chrono::steady_clock::time_point last_contact, std::chrono::steady_clock::time_point now);

/// At most this many waiting events are taken while the model is built. No heartbeat goes out
/// from the last idle pass (and its 2 s sleep) through the build, its first poll and two more
/// passes, each of which takes a waiting event too (about 1.6 s a pass with one); each event the
/// build takes adds about 0.8 s. Two keep that gap near 8.5 s, under the 10 s after which the
/// watchdog sends shutdown.
inline constexpr unsigned BUILD_DRAIN_LIMIT = 2;
/// The pause after each event taken while the model is built.
inline constexpr std::chrono::milliseconds DRAIN_PAUSE{200};

/// The freezer's information model: built once on "start", then written by one polling pass per
/// call. It works on the model, the freezer and the real-time data only; the caller holds the
/// tree lock.
class FreezerMapping {
 public:
  /// pause: how the build waits between events it discards (the service's clock).
  FreezerMapping(device::freezer::FreezerDevice& device, std::string serial_number,
                 std::shared_ptr<spdlog::logger> log, std::function<void(std::chrono::milliseconds)> pause);

  /// Device, unit, functions and real-time entries; the events waiting on the freezer are taken
  /// without raising any; first_poll (one pass, with the caller's tolerance), then the
  /// persistence and the model's logic and events.
  void build(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             RealTimeData& real_time, const PersistenceActivation& activate_persistence,
             const std::function<void()>& first_poll);
  /// One polling pass: identity, temperatures, limits, alarm delay, unit state and the freezer's
  /// events. Every value goes into the model and the entries with its quality. A failed exchange
  /// stops the asking; what was read before it is written, except the reading just before it,
  /// which is bad like every one not read; then the failure is thrown.
  void pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
            RealTimeData& real_time);

  /// The last fault code of a telegram freezer seen by a pass.
  std::uint8_t last_fault() const { return last_fault_code; }

 private:
  void check_serial_number();
  void process_event_buffer(information_model::pattern::System& system, information_model::event::IEventDAO& events);
  void process_fault_state(information_model::pattern::System& system, information_model::event::IEventDAO& events);
  /// A fault code as read: known, or the low 8 bits of one the library does not know (the last
  /// code for a reply that is no number) with the reason.
  struct FaultReading {
    std::uint8_t code;
    bool known;
    std::string cause;
  };
  FaultReading read_fault(device::freezer::IFault& fault);
  /// "Error" or "ManuallyRunning" from the component states (Modbus) or the fault code (telegrams).
  Reading<information_model::symbol_list::UNIT_STATE> read_unit_state();
  void raise(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             bool warning, const std::string& message, const std::string& type_id);

  device::freezer::FreezerDevice& device;
  std::string serial_number;
  std::shared_ptr<spdlog::logger> log;
  std::function<void(std::chrono::milliseconds)> pause;
  std::uint8_t last_fault_code = 0;
  /// Every value of a pass goes into the model with its quality, a bad one warned once.
  ReadingWriter writer{log, "freezer"};
  /// Events that were waiting at the build and are still to be taken without raising any.
  unsigned waiting_at_build = 0;
};

}  // namespace kx::gateway
