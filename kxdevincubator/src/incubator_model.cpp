/*
 * Builds the incubator's information model once. It caches the device's identity and creates the
 * device and unit skeleton. It then adds a control function, real-time entry and alarm monitor for
 * temperature and for each installed optional quantity: CO2, O2, RH, and agitation with its timer.
 * Door, water level and qualification tasks follow. One polling pass runs before finish_model so
 * values exist when persistence and model logic are set up. Nickname listeners write a renamed
 * device or unit back to the incubator. The feature flags stored here decide which parts later
 * passes write.
 */
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "incubator_mapping.hpp"
#include "kx/kxdevincubator/incubator_device_service.hpp"
#include "kx/gateway/unit_class_base.hpp"
#include "kx/information_model/logic/aggregate_alarm_state_logic.hpp"
#include "kx/information_model/logic/controlled_function_alarm_monitor_logic.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/utility/list_variable.hpp"

namespace kx::gateway {

namespace {

namespace im = information_model;
namespace unit = im::pattern::unit;
namespace symbol_list = im::symbol_list;
using incubator_detail::to_state;

// Linear search of REAL_TIME_DATA_NAMES. It returns a reference into that static array, so the
// string outlives the call. A name missing from the array throws out_of_range and stops build.
const std::string& display_name(const std::string& name) {
  for (const auto& [entry, display] : REAL_TIME_DATA_NAMES) {
    if (entry == name) {
      return display;
    }
  }
  throw std::out_of_range("no real-time data named " + name);
}

// What differs between the double control functions.
struct ControlFunctionLayout {
  // Name of the function under the unit's Functions. The same name is later used by the pass to
  // find it.
  const char* child;
  const char* item_name;
  // Key of the real-time entry. It must also appear in REAL_TIME_DATA_NAMES, or display_name
  // throws.
  const char* real_time;
  const char* unit;
  std::uint8_t real_time_digits;
  // Member-function pointer called on the device to read the controller's state.
  device::incubator::ControllerState (device::incubator::IIncubator::*controller_state)();
  // Null: no set point and the fixed range 0 to 100.
  device::incubator::ValueRange (device::incubator::IIncubator::*range)();
  // When set, the PV and any SP show one fractional digit.
  bool fractional_digits;
  // When set, the function goes into both the installed and the key function lists.
  bool listed;
};

}  // namespace

// Keeps only a reference to the incubator. In the service the device member is declared before the
// mapping, so the device is destroyed after it.
IncubatorMapping::IncubatorMapping(device::incubator::IIncubator& incubator,
                                   std::function<void(const std::string&)> nickname_sink,
                                   std::shared_ptr<spdlog::logger> logger)
    : device(incubator), nickname_reported(std::move(nickname_sink)), log(std::move(logger)) {}

void IncubatorMapping::build(im::pattern::System& system, im::event::IEventDAO& event_dao, RealTimeData& real_time,
                             const PersistenceActivation& activate_persistence) {
  // Identity is read on the first build and reused by later ones, so every build names the same
  // device and unit.
  if (!model_serial_number) {
    model_serial_number = device.get_serial_number();
    model_typename = device.get_typename();
    model_type = device.get_type();
  }
  const std::string& type_name = *model_typename;
  DeviceSkeleton skeleton =
      build_device_skeleton(system, {*model_serial_number, type_name, *model_type, device.get_software_version(),
                                     std::nullopt, type_name});
  im::pattern::component::Device& device_component = skeleton.device;
  unit::Unit& unit_component = skeleton.unit;

  unit::Functions functions = unit_component.get_functions().get_or_create();
  unit::General general = unit_component.get_general();
  // Records the function's path relative to General in the installed functions, and also in the
  // key functions when key is true.
  const auto list = [&](const im::pattern::unit::Function& function, bool key) {
    const im::Path path = general.get_domain().get_relative_path_to(function.get_domain());
    im::append(general.get_installed_functions(), path);
    if (key) {
      im::append(general.get_key_functions(), path);
    }
  };

  // Creates one double control function with its real-time entry and PV. It creates the SP and the
  // recently used set points only when the layout has a range reader.
  const auto build = [&](const ControlFunctionLayout& layout) {
    unit::Function stored = functions.put_function(im::Name(layout.child), unit::ControlFunction<double>(layout.item_name));
    unit::ControlFunction<double> function(stored.get_domain());
    real_time.add(layout.real_time, display_name(layout.real_time), ValueType::FLOAT, std::string(layout.unit),
                  layout.real_time_digits);
    im::pattern::Var<double> pv = function.get_pv();
    pv.set_engineering_unit(layout.unit);
    std::optional<im::pattern::Var<double>> sp;
    if (layout.range != nullptr) {
      sp = function.get_sp().get_or_create();
      sp->set_engineering_unit(layout.unit);
      im::pattern::Var<std::vector<double>> recent = function.get_sps_recently_used().get_or_create();
      recent.set_engineering_unit(layout.unit);
    }
    // A state that cannot be read yet is the pass's to write, or to mark bad: the pass follows.
    const Reading<device::incubator::ControllerState> controller =
        read([&] { return (device.*layout.controller_state)(); });
    // An unreadable controller state starts as Off. The pass at the end of build then writes it or
    // marks it bad.
    function.set_state(controller ? to_state(*controller) : symbol_list::STATE::Off);
    if (layout.range != nullptr) {
      // Read outside read(), so any failure of the range reading throws out of build.
      const device::incubator::ValueRange range = (device.*layout.range)();
      pv.set_range(std::make_pair(range.min, range.max));
      sp->set_range(std::make_pair(range.min, range.max));
    } else {
      // Without a range reader the PV gets the fixed range 0 to 100 and there is no SP to range.
      pv.set_range(std::make_pair(0.0, 100.0));
    }
    if (layout.fractional_digits) {
      pv.set_fractional_digits(1);
      if (sp) {
        sp->set_fractional_digits(1);
      }
    }
    function.set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE::Idle);
    unit::AlarmMonitor<double> monitor = function.get_alarm_monitor().get_or_create();
    monitor.get_alarm_low().get_or_create().set_engineering_unit(layout.unit);
    monitor.get_alarm_high().get_or_create().set_engineering_unit(layout.unit);
    if (layout.listed) {
      list(function, true);
    }
    return function;
  };

  using Front = device::incubator::IIncubator;
  // Temperature is always built; the other control functions depend on feature flags read from the
  // device.
  build({"Temperature", "Temperature", "temperature", "\xC2\xB0" "C", 1, &Front::get_temperature_controller_state,
         &Front::get_temperature_range, true, true});
  co2_installed = device.feature_co2_installed();
  if (co2_installed) {
    build({"CO2", "CO2", "co2", "%", 1, &Front::get_co2_controller_state, &Front::get_co2_range, true, true});
  }
  o2_installed = device.feature_o2_installed();
  if (o2_installed) {
    build({"O2", "O2", "o2", "%", 1, &Front::get_o2_controller_state, &Front::get_o2_range, true, true});
  }
  rh_installed = device.feature_rh_installed();
  if (rh_installed) {
    // RH has no range reader, so it gets no set point and the fixed 0 to 100 range.
    build({"RH", "Relative humidity", "rh", "%", 1, &Front::get_rh_controller_state, nullptr, true, true});
  }
  agitation_installed = device.feature_agitation_installed();
  if (agitation_installed) {
    // Agitation uses 2 real-time digits, no fractional digits and is not listed by build; it is
    // listed below after its timer.
    unit::ControlFunction<double> agitation = build({"Agitation", "Agitation", "agitation", "rpm", 2,
                                                     &Front::get_agitation_controller_state,
                                                     &Front::get_agitation_range, false, false});
    // The timer's real-time entry exists only with agitation; the pass reads it in the agitation
    // part.
    real_time.add("timer", display_name("timer"), ValueType::DURATION, std::nullopt, std::nullopt);
    unit::Functions timers = agitation.get_functions().get_or_create();
    unit::Function stored = timers.put_function(im::Name("TimerFunction"), unit::TimerFunction("Time"));
    unit::TimerFunction timer(stored.get_domain());
    timer.set_display_mode(symbol_list::TIMER_DISPLAY_MODE::Down);
    // The timer is listed before agitation, so its path precedes agitation's in both lists.
    list(timer, true);
    list(agitation, true);
  }

  // Door.
  real_time.add("door", display_name("door"), std::nullopt, std::nullopt, std::nullopt);
  {
    unit::Function stored = functions.put_function(im::Name("Door"), unit::LidDoorFunction("Door"));
    unit::LidDoorFunction door(stored.get_domain());
    // The door's Time monitor is enabled before it is stored. The pass then writes its delay and
    // state.
    unit::AlarmMonitor<im::Duration> monitor;
    monitor.set_enabled(true);
    door.get_alarms().put_alarm_monitor(im::Name("Time"), monitor);
    door.set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE::Idle);
    real_time.entry("door").set_alert_state("Idle");
    // The door is installed but not a key function.
    list(door, false);
  }

  // The water-level function is created but never listed. Its alarm monitor is made by the first
  // pass.
  humidity_tray_sensor_installed = device.feature_humidity_tray_sensor_installed();
  if (humidity_tray_sensor_installed) {
    real_time.add("water_level", display_name("water_level"), std::nullopt, std::nullopt, std::nullopt);
    real_time.entry("water_level").set_alert_state("Idle");
    unit::Function stored = functions.put_function(
        im::Name("WaterLevel"), unit::ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>("WaterLevel"));
    unit::ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION> water_level(stored.get_domain());
    water_level.set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE::Idle);
  }

  // Registers one vendor task per qualification kind the device reports. A kind missing from
  // QUALIFICATION_NAMES throws out_of_range.
  for (const device::incubator::QualificationState& state : device.get_qualification_states()) {
    device_component.register_recurring_task(QUALIFICATION_NAMES.at(static_cast<std::int32_t>(state.type)).first,
                                             im::pattern::component::Device::VENDOR);
  }

  const std::string base(UNIT_CLASS_BASE);
  general.set_classes({base + "/unitclass/incubator", base + "/unitclass/incubator/small-size"});

  // Runs before finish_model so the model and real-time data hold first values when persistence
  // and logic are attached.
  pass(system, event_dao, real_time);

  const std::optional<std::string> nickname = device.get_nickname();
  // The flag !nickname turns on the nickname's persistence only when the device keeps no nickname
  // itself.
  finish_model(system, event_dao, activate_persistence, !nickname, [&] {
    if (!nickname) {
      // The persistence marks what it keeps writable; these Names stay the framework's own.
      device_component.get_name().get_or_create().set_writable(false);
      unit_component.get_name().get_or_create().set_writable(false);
      return;
    }
    const auto listener = [this](const im::pattern::Var<std::string>& variable, const std::string& previous) {
      on_nickname_changed(variable, previous);
    };
    // The names are set before the listeners are inserted, so setting them here does not call
    // on_nickname_changed.
    device_component.set_name(*nickname);
    im::pattern::Var<std::string> device_name = device_component.get_name().get_or_create();
    device_name.set_writable(true);
    device_name.insert_on_changed("_OnUpdateDeviceNickname", listener);
    unit_component.set_name(*nickname);
    im::pattern::Var<std::string> unit_name = unit_component.get_name().get_or_create();
    unit_name.set_writable(true);
    unit_name.insert_on_changed("_OnUpdateUnitNickname", listener);
  });

  // The pass writes every function's alarm monitor state itself, so the model's own monitor logic
  // is withdrawn from all of them.
  for (unit::Function function : functions) {
    im::logic::withdraw_controlled_function_alarm_monitor_logic(function);
  }
  unit::Function co2 = functions.get_function(im::Name("CO2"));
  // The pass sets the aggregate alarm state of CO2 and Temperature through write_alarm_state, so
  // the aggregate logic is withdrawn from both.
  im::logic::withdraw_aggregate_alarm_state_logic(co2);
  unit::Function temperature = functions.get_function(im::Name("Temperature"));
  im::logic::withdraw_aggregate_alarm_state_logic(temperature);
}

void IncubatorMapping::on_nickname_changed(const im::pattern::Var<std::string>& variable,
                                           const std::string& previous) {
  // Skips a write that changes nothing.
  const std::string current = variable.get();
  if (current == previous) {
    return;
  }
  // Skips a value the device already holds. For example, when the pass copies the device's
  // nickname "A" into the Name, the listener fires, finds "A" reported and writes nothing back.
  const std::optional<std::string> reported = device.get_nickname();
  if (reported && *reported == current) {
    return;
  }
  // A refused write is only logged; the framework keeps its previous nickname.
  if (!device.set_nickname(current)) {
    log->error("failed to write nickname to device");
    return;
  }
  log->debug("nickname {} successfully stored on device", current);
  // The framework learns the nickname only after the device has accepted it.
  nickname_reported(current);
}

}  // namespace kx::gateway
