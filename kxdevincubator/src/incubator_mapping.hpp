#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "kx/device/incubator/incubator.hpp"
#include "kx/gateway/reading.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/gateway/state_edge.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::gateway {

/// The incubator's information model: built once on "start", then written by one polling pass
/// per call. It works on the model, the incubator and the real-time data only; the caller holds
/// the tree lock.
class IncubatorMapping {
 public:
  /// nickname_reported gets the nickname the device keeps, on every pass that copies it and once
  /// the device took one written into the model (the framework's update_nickname).
  /// log: where the mapping's own lines go (the process logger in the program).
  IncubatorMapping(device::incubator::IIncubator& device, std::function<void(const std::string&)> nickname_reported,
                   std::shared_ptr<spdlog::logger> log);

  /// Device, unit, functions and real-time entries, one pass, then the persistence (the
  /// nickname's only when the device keeps none) and the model's logic and events.
  void build(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             RealTimeData& real_time, const PersistenceActivation& activate_persistence);
  /// One polling pass: readings, alarms and their events, unit state, qualification tasks and the
  /// device's own events.
  void pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
            RealTimeData& real_time);

 private:
  /// Writes a changed Name of the device or the unit to the incubator.
  void on_nickname_changed(const information_model::pattern::Var<std::string>& variable, const std::string& previous);
  void raise_device_events(information_model::pattern::System& system, information_model::event::IEventDAO& events);
  /// What the incubator's exception tells of a failed reading: a value that does not convert or
  /// that the device marks as faulty; none for a lost device, a failed transfer or another one.
  static std::optional<ReadingFailure> failure_of(std::exception_ptr failure);
  /// One reading of the incubator: its value, or the failure it raised; other exceptions pass on.
  template <typename Read>
  static auto read(Read&& reading) {
    return read_with(std::forward<Read>(reading), &IncubatorMapping::failure_of);
  }
  /// Runs the part of a pass that writes one quantity. A value that does not convert, or that the
  /// device marks as faulty, ends only that part: on_bad marks what it writes with the bad quality
  /// it is given, and one warning is logged per quantity and cause. A lost device or a failed
  /// transfer passes on.
  void guarded(const std::string& quantity, const std::function<void()>& part,
               const std::function<void(information_model::symbol_list::QUALITY)>& on_bad);

  device::incubator::IIncubator& device;
  std::function<void(const std::string&)> nickname_reported;
  std::shared_ptr<spdlog::logger> log;
  bool co2_installed = false;
  bool o2_installed = false;
  bool rh_installed = false;
  bool humidity_tray_sensor_installed = false;
  bool agitation_installed = false;
  StateEdge<device::incubator::AlarmState> temperature_alarm;
  StateEdge<device::incubator::AlarmState> co2_alarm;
  /// Only "none" and "fault" are kept: a limit alarm leaves it as it was.
  StateEdge<device::incubator::AlarmState> agitation_alarm;

  // Read once from the device and kept for the life of this object.
  std::optional<std::string> model_serial_number;
  std::optional<std::string> model_typename;
  std::optional<std::string> model_type;
  std::optional<std::string> pass_serial_number;
  std::optional<bool> pass_copies_nickname;
  std::optional<std::string> events_serial_number;
  ReadingWriter bad_values{log, "incubator"};
};

namespace incubator_detail {

namespace symbol_list = information_model::symbol_list;

inline const std::array<symbol_list::STATE, 4> CONTROLLER_STATE_TO_STATE = {
    symbol_list::STATE::Off, symbol_list::STATE::On, symbol_list::STATE::Error, symbol_list::STATE::On};

/// std::out_of_range for a state outside the table.
inline symbol_list::STATE to_state(device::incubator::ControllerState state) {
  return CONTROLLER_STATE_TO_STATE.at(static_cast<std::size_t>(static_cast<std::uint32_t>(state)));
}

}  // namespace incubator_detail

}  // namespace kx::gateway
