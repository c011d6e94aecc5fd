/*
 * Builds the freezer's unit and device in the information model and registers its real-time
 * entries. It then runs the first poll and finishes the model. build lays out a Temperature
 * control function with its alarm monitor, and adds an AmbientTemperature function only when the
 * device hands out an ambient sensor. It lists both functions as installed and key functions. It
 * also reads part of the freezer's event backlog and leaves the rest counted in waiting_at_build
 * for the polling passes to skip. The helpers strip NUL padding from serial numbers and judge
 * whether contact has lapsed.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "freezer_mapping.hpp"
#include "kx/device/freezer/exceptions.hpp"
#include "kx/gateway/unit_class_base.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/utility/list_variable.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace freezer = device::freezer;
using im::pattern::unit::ControlFunction;

namespace {

// Engineering unit text shared by every temperature entry and variable below.
const std::string DEGREES = "\xC2\xB0" "C";
const std::pair<double, double> TEMPERATURE_RANGE{-100.0, 100.0};
// Only the set point gets this narrower range; the process value uses TEMPERATURE_RANGE, and the
// alarm monitor limits get a unit but no range.
const std::pair<double, double> SET_POINT_RANGE{-86.0, -50.0};
const std::pair<double, double> AMBIENT_TEMPERATURE_RANGE{-30.0, 110.0};

}  // namespace

// Trailing NULs are cut, so "FRZ1\0\0" becomes "FRZ1"; a reply made only of NULs finds npos and is
// erased from 0 entirely.
std::string read_serial_number(freezer::FreezerDevice& device) {
  std::string serial = device.get_serial_number();
  const std::size_t end = serial.find_last_not_of('\0');
  serial.erase(end == std::string::npos ? 0 : end + 1);
  return serial;
}

// Whole seconds only: duration_cast truncates, so 2.9 s of silence counts as 2 s, and contact is
// lost only when that strictly exceeds CONTACT_TOLERANCE.
bool contact_lost(std::chrono::steady_clock::time_point last_contact, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - last_contact) > CONTACT_TOLERANCE;
}

// Holds a reference to the device, which must outlive the mapping; serial is what every
// check_serial_number compares against, and pause_for spaces the event reads in build.
FreezerMapping::FreezerMapping(freezer::FreezerDevice& freezer_device, std::string serial,
                               std::shared_ptr<spdlog::logger> logger,
                               std::function<void(std::chrono::milliseconds)> pause_for)
    : device(freezer_device), serial_number(std::move(serial)), log(std::move(logger)), pause(std::move(pause_for)) {}

// A different serial means another freezer, or none, answers on the line, so it is thrown as a
// closed connection rather than a value fault.
void FreezerMapping::check_serial_number() {
  if (read_serial_number(device) != serial_number) {
    throw freezer::DeviceConnectionClosed("Device disconnected or couldn't be opened.");
  }
}

void FreezerMapping::build(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time,
                           const PersistenceActivation& activate_persistence,
                           const std::function<void()>& first_poll) {
  // The writer starts afresh before anything of this build is read or written.
  writer.restart();
  check_serial_number();
  const std::string type_name = device.get_typename();
  const bool modbus = device.get_protocol_type() == freezer::PROTOCOL_TYPE::M127;
  DeviceSkeleton skeleton =
      build_device_skeleton(system, {serial_number, type_name, device.get_type(), device.get_sw_version(),
                                     std::nullopt, modbus ? "M127" : "Qualified Freezer"});
  skeleton.device.get_general_information().set_model("Freezer " + type_name);
  im::pattern::unit::General general = skeleton.unit.get_general();
  im::pattern::unit::Functions functions = skeleton.unit.get_functions().get_or_create();
  // Each function's path is taken relative to the General node and appended to both the installed
  // and the key function lists.
  const auto list = [&](ControlFunction<double>& function) {
    const im::Path path = general->get_relative_path_to(*function);
    im::append(general.get_installed_functions(), path);
    im::append(general.get_key_functions(), path);
  };

  real_time.add("temperature", "Temperature", ValueType::FLOAT, DEGREES, 2);
  // Only the temperature entry alerts; the ambient entry added below does not.
  real_time.entry("temperature").set_alerting_enabled(true);
  ControlFunction<double> temperature(
      functions.put_function(im::Name("Temperature"), ControlFunction<double>("Temperature")).get_domain());
  temperature.set_state(im::symbol_list::STATE::On);
  im::pattern::Var<double> pv = temperature.get_pv();
  pv.set_range(TEMPERATURE_RANGE);
  pv.set_engineering_unit(DEGREES);
  im::pattern::Var<double> sp = temperature.get_sp().get_or_create();
  sp.set_range(SET_POINT_RANGE);
  sp.set_engineering_unit(DEGREES);
  temperature.get_sps_recently_used().get_or_create().set_engineering_unit(DEGREES);
  temperature.set_aggregate_alarm_state(im::symbol_list::AGGREGATE_ALARM_STATE::Idle);
  list(temperature);
  im::pattern::unit::AlarmMonitor<double> monitor = temperature.get_alarm_monitor().get_or_create();
  monitor.set_enabled(true);
  monitor.get_warn_low().get_or_create().set_engineering_unit(DEGREES);
  monitor.get_warn_high().get_or_create().set_engineering_unit(DEGREES);
  monitor.get_alarm_low().get_or_create().set_engineering_unit(DEGREES);
  monitor.get_alarm_high().get_or_create().set_engineering_unit(DEGREES);

  // The ambient function and entry exist only with a sensor; pass asks for the sensor again and
  // touches them only then.
  if (device.get_ambient_temperature()) {
    real_time.add("ambient_temperature", "Ambient Temperature", ValueType::FLOAT, DEGREES, 2);
    ControlFunction<double> ambient(functions
                                        .put_function(im::Name("AmbientTemperature"),
                                                      ControlFunction<double>("Ambient Temperature"))
                                        .get_domain());
    im::pattern::Var<double> ambient_pv = ambient.get_pv();
    ambient_pv.set_range(AMBIENT_TEMPERATURE_RANGE);
    ambient_pv.set_engineering_unit(DEGREES);
    list(ambient);
  }
  general.set_classes({std::string(UNIT_CLASS_BASE) + "/unitclass/freezer"});

  // Events recorded before the start raise nothing. Only as many as were waiting are taken, and
  // only a few here, under the tree lock; the passes take the rest.
  waiting_at_build = 0;
  if (const std::unique_ptr<freezer::IEvent> buffer = device.get_event_buffer()) {
    unsigned waiting = buffer->pending_count();
    // Example: if 12 were waiting and the limit were 5, five codes are read here and
    // waiting_at_build ends at 7, which process_event_buffer then drops one per pass.
    const unsigned now = std::min(waiting, BUILD_DRAIN_LIMIT);
    for (unsigned taken = 0; taken < now; ++taken) {
      // An empty read means the count overstated the buffer, so nothing is left to skip.
      if (!buffer->next_event_code()) {
        waiting = 0;
        break;
      }
      --waiting;
      pause(DRAIN_PAUSE);
    }
    waiting_at_build = waiting;
  }

  // The tree is laid out before the first poll, because pass looks up the Temperature function by
  // name; finish_model is called only after that poll.
  first_poll();
  finish_model(system, events, activate_persistence, true);

  // The pass writes the alarm limits into the warning limits too: a change raises one event, for
  // the alarm limit.
  im::event::generation::withdraw_event_on_alarm_limit_changed(
      im::pattern::Var<im::Value>(monitor.get_warn_low().get_or_create().get_variable()));
  im::event::generation::withdraw_event_on_alarm_limit_changed(
      im::pattern::Var<im::Value>(monitor.get_warn_high().get_or_create().get_variable()));
}

}  // namespace kx::gateway
