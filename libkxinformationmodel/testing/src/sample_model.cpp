/*
 * Builds the model the server and event tests share: a System root holding one unit with four
 * functions added by helpers, one device, and a "Types" domain of sample values. It then wraps the
 * root domain in an InformationModel with the given event DAO. The pattern objects returned by the
 * put_ and get_ calls go to setters and to writable() by value, mostly with the result dropped.
 * They therefore act as handles whose changes land in the system's tree.
 */
#include "kx/information_model/testing/sample_model.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/range.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::testing {

namespace {

using namespace pattern;
using namespace pattern::unit;

// Marks the variable writable and, when a unit is given, sets it; an empty unit leaves the current
// one alone. Returning the handle lets a caller keep using it, as for the setpoint's range.
template <typename V>
V writable(V view, std::string unit = {}) {
  view.set_writable(true);
  if (!unit.empty()) {
    view.set_engineering_unit(std::move(unit));
  }
  return view;
}

// Setpoint 30 within 0 to 100 degC, a process value shown in degC but not writable, and an alarm
// monitor whose limits rise from 20 to 40.
void add_temperature(Functions& functions) {
  ControlFunction<double> temp = functions.put_typed_function("Temp", ControlFunction<double>("Temperature"));
  temp.set_enabled(true);
  writable(*temp.get_enabled());
  temp.set_state(symbol_list::STATE::On);
  writable(*temp.get_state());
  temp.set_sp(30.0);
  Var<double> sp = writable(*temp.get_sp(), "degC");
  sp.set_range(std::make_pair(0.0, 100.0));
  temp.set_pv(30.0);
  Var<double> pv = temp.get_pv();
  pv.set_engineering_unit("degC");
  pv.set_writable(false);

  AlarmMonitor<double> monitor = temp.get_alarm_monitor().get_or_create();
  monitor.set_enabled(true);
  writable(monitor.get_enabled());
  monitor.set_alarm_state(symbol_list::ALARM_STATE::Idle);
  writable(monitor.get_alarm_state());
  // Member-function pointers let one loop set the four limits; each setter takes an optional,
  // which the plain double fills.
  const std::pair<void (AlarmMonitor<double>::*)(std::optional<double>), double> limits[] = {
      {&AlarmMonitor<double>::set_alarm_low, 20.0},
      {&AlarmMonitor<double>::set_warn_low, 25.0},
      {&AlarmMonitor<double>::set_warn_high, 35.0},
      {&AlarmMonitor<double>::set_alarm_high, 40.0}};
  for (const auto& [setter, limit] : limits) {
    (monitor.*setter)(limit);
  }
  // These getters return optionals that are dereferenced, so the limits must already be set by the
  // loop above.
  writable(*monitor.get_alarm_low(), "degC");
  writable(*monitor.get_warn_low(), "degC");
  writable(*monitor.get_warn_high(), "degC");
  writable(*monitor.get_alarm_high(), "degC");
}

void add_timer(Functions& functions) {
  TimerFunction timer = functions.put_typed_function("Timer", TimerFunction("Timer"));
  timer.set_sp(Duration(std::chrono::seconds(600)));
  writable(timer.get_sp());
  timer.set_state(symbol_list::STATE::Off);
  writable(timer.get_state());
}

void add_lid(Functions& functions) {
  LidDoorFunction lid = functions.put_typed_function("Lid", LidDoorFunction("Lid"));
  lid.set_state(symbol_list::LID_STATE::Closed);
  writable(lid.get_state());
  lid.set_enabled(true);
  writable(*lid.get_enabled());
  // The "Open" alarm watches a duration with a high limit of 60 seconds and, unlike most variables
  // here, is not marked writable.
  AlarmMonitor<Duration> open = lid.get_alarms().put_alarm_monitor("Open", AlarmMonitor<Duration>());
  open.set_enabled(true);
  open.set_alarm_state(symbol_list::ALARM_STATE::Idle);
  open.set_alarm_high(Duration(std::chrono::seconds(60)));
}

// Each mode is put as a ControlFunction<double> and then wrapped again over the domain put_mode
// returns, so the setpoint is written into the stored mode.
void add_mix(Functions& functions) {
  MultiModalControlFunction mix = functions.put_typed_function("Mix", MultiModalControlFunction("Shaking"));
  MultiModalControlFunction::Modes modes = mix.get_modes();
  const std::pair<const char*, double> mode_sps[] = {{"Heat", 50.0}, {"Cool", 20.0}};
  for (const auto& [name, sp] : mode_sps) {
    ControlFunction<double> mode(modes.put_mode(name, ControlFunction<double>(name)).get_domain());
    mode.set_sp(sp);
    writable(*mode.get_sp(), "rpm");
  }
  // The current mode is set only after both modes exist, and names one of them.
  mix.set_current_mode("Heat");
  writable(mix.get_current_mode());
}

void add_device(System& system) {
  component::Devices devices = system.get_devices().get_or_create();
  component::Device device = devices.put_device("D1", component::Device("D1", "kxdemo", "D1-0001"), 0);
  device.set_name(std::string("Box A"));
  writable(*device.get_name());
  // All eleven location fields are set to the empty string and made writable, so each exists with
  // an empty value.
  component::PhysicalLocation location = device.get_location().get_physical_location();
  for (Var<std::string> field :
       {location.get_country_code(), location.get_state(), location.get_locality(), location.get_postal_code(),
        location.get_street_1(), location.get_street_2(), location.get_organization(), location.get_site(),
        location.get_building(), location.get_room(), location.get_position()}) {
    field.set("");
    writable(field);
  }
}

// The "Types" domain is put under the root first, because each variable is then put by the path
// Types/<name>.
void add_types(Domain& root) {
  root.put_domain("Types", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  const auto put = [&root](const char* name, Value value) {
    root.put_variable(Path("Types") / Path(name), Variable(std::move(value), ""), std::nullopt);
  };
  // Values include a string with characters special in XML, the int8 minimum, a uint8 above 127, a
  // uint8 array spanning 0 to 255 and an empty int array.
  put("b", Value(true));
  put("s", Value(std::string("a<b&c")));
  put("d", Value(21.5));
  put("f", Value(0.1f));
  put("l", Value(std::int64_t{-5}));
  put("i", Value(std::int32_t{42}));
  put("by", Value(std::int8_t{-128}));
  put("ub", Value(std::uint8_t{200}));
  put("dt", Value(date_time_from_iso8601_string("2024-03-05T14:07:09.500Z")));
  put("du", Value(Duration(1500)));
  put("p", Value(Path("Units/U1")));
  put("q", Value(SymbolInfo(symbol_list::QUALITY::uncertain)));
  put("ai", Value(std::vector<std::int32_t>{1, -2}));
  put("aub", Value(std::vector<std::uint8_t>{0, 127, 128, 255}));
  put("ab", Value(std::vector<bool>{true, false}));
  put("ae", Value(std::vector<std::int32_t>{}));
}

} // namespace

// The tree is built top down: system, then its unit and functions, then the device and the types.
// The model is made last from the finished root domain, and event_dao may be left null.
std::shared_ptr<InformationModel> make_sample_model(std::shared_ptr<event::IEventDAO> event_dao) {
  System system("kxdemo/SN0001", "", "kxdemo", "SN0001");
  Units units = system.get_units().get_or_create();
  Unit unit = units.put_unit("U1", Unit("U1", "kxdemo", "U1-0001"));
  unit.set_unit_state(symbol_list::UNIT_STATE::Idle);
  writable(unit.get_unit_state());
  Functions functions = unit.get_functions().get_or_create();
  add_temperature(functions);
  add_timer(functions);
  add_lid(functions);
  add_mix(functions);
  add_device(system);
  add_types(system.get_domain());
  return std::make_shared<InformationModel>(system.get_domain(), std::move(event_dao));
}

} // namespace kx::information_model::testing
