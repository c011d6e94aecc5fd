/*
 * Builds the centrifuge's information model: the device and unit skeleton, a unit class, a
 * multi-modal centrifuge function with rcf and rpm speed modes and a timer, a temperature function
 * for refrigerated centrifuges only, and a lid, each with its real-time entry. Serial and type
 * name are read from the device once and cached for the mapping's life. After the structure is
 * built, one pass fills in the first readings and finish_model completes the model. Then the
 * limit-change and state-change events are withdrawn from functions the finished model holds.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "centrifuge_mapping.hpp"
#include "centrifuge_model_names.hpp"
#include "kx/gateway/unit_class_base.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/event/generation/event_generation.hpp"
#include "kx/information_model/event/generation/function_state.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/utility/list_variable.hpp"

namespace kx::gateway {

namespace im = information_model;
using namespace centrifuge_model;
using im::pattern::unit::ControlFunction;
using im::pattern::unit::Function;

namespace {

/// A new speed mode of the centrifuge, its values in the given unit.
void put_speed_mode(im::pattern::unit::MultiModalControlFunction::Modes& modes, const im::Name& name,
                    const std::string& unit) {
  // Each mode is a function with a value; its process value, set point and recently used set
  // points all carry the unit.
  ControlFunction<double> mode(modes.put_mode(name, im::pattern::unit::make_function_with_value("Speed")).get_domain());
  mode.get_pv().set_engineering_unit(unit);
  mode.get_sp().get_or_create().set_engineering_unit(unit);
  mode.get_sps_recently_used().get_or_create().set_engineering_unit(unit);
}

}  // namespace

// Without a logger the spdlog default logger is used, so log is never null.
CentrifugeMapping::CentrifugeMapping(device::centrifuge::ICentrifuge& centrifuge, std::shared_ptr<spdlog::logger> log_)
    : device(centrifuge), log(log_ ? std::move(log_) : spdlog::default_logger()) {}

const std::string& CentrifugeMapping::serial() {
  // Only the first call asks the device; later calls return the cached copy, so a serial that
  // changes on the device is not seen.
  if (!kept_serial) {
    kept_serial = device.getSerial();
  }
  return *kept_serial;
}

const std::string& CentrifugeMapping::type_name() {
  if (!kept_type_name) {
    kept_type_name = device.getTypename();
  }
  return *kept_type_name;
}

void CentrifugeMapping::build(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time,
                              const PersistenceActivation& activate_persistence) {
  const std::string serial_number = serial();
  const std::string name = type_name();
  // An error status that cannot be read counts as an error: none is raised for it later.
  const Reading<bool> error = read([&] { return device.getErrorStatus(); });
  // Seeds the edge: a failed reading or true starts it at true, false at false.
  error_status = StateEdge<bool>(!error || *error);

  const bool refrigerated = device.featureTemperatureEnabled();
  // Refrigeration chooses both the catalog name and the unit-class suffix below.
  const std::string catalog = refrigerated ? "Qualified Centrifuge Refrigerated" : "Qualified Centrifuge";
  DeviceSkeleton skeleton = build_device_skeleton(
      system, {serial_number, name, device.getType(), device.getSwRevision(), device.getHwRevision(), catalog});
  im::pattern::component::Device& centrifuge_device = skeleton.device;
  im::pattern::unit::Unit& unit = skeleton.unit;
  im::pattern::component::ServiceInformation service = centrifuge_device.get_service_information().get_or_create();
  write_operation_time(service);
  centrifuge_device.get_service_information().get_or_create().set_total_operation_cycles(0u);
  im::pattern::unit::General general = unit.get_general();

  // E.g. device class X on a refrigerated centrifuge gives UNIT_CLASS_BASE +
  // "/unitclass/centrifuge/X/refrigerated".
  std::string unit_class = std::string(UNIT_CLASS_BASE) + "/unitclass/centrifuge/" + device.getDeviceClass();
  if (refrigerated) {
    unit_class += "/refrigerated";
  }
  general.set_classes({unit_class});

  // Paths relative to general, collected for the installed and key function lists below.
  std::vector<im::Path> function_paths;
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  im::pattern::unit::MultiModalControlFunction centrifuge = functions.put_typed_function(
      CENTRIFUGE, im::pattern::unit::MultiModalControlFunction("Centrifuge"));
  function_paths.push_back(general->get_relative_path_to(*centrifuge));
  real_time.add("speed", "Speed", ValueType::FLOAT, std::string("rpm"), 0);
  im::pattern::unit::MultiModalControlFunction::Modes modes = centrifuge.get_modes();
  put_speed_mode(modes, RCF, "rcf");
  put_speed_mode(modes, RPM, "rpm");

  real_time.add("timer", "Timer", ValueType::DURATION, std::nullopt, std::nullopt);
  // The timer is a sub-function of the centrifuge function, not one of the unit's functions.
  im::pattern::unit::TimerFunction timer = centrifuge.get_functions().get_or_create().put_typed_function(
      TIMER, im::pattern::unit::TimerFunction("Time"));
  function_paths.push_back(general->get_relative_path_to(*timer));

  if (refrigerated) {
    real_time.add("temperature", "Temperature", ValueType::FLOAT, std::string("°C"), 2);
    ControlFunction<double> temperature(
        functions.put_function(TEMPERATURE, im::pattern::unit::make_function_with_value("Temperature")).get_domain());
    temperature.get_pv().set_engineering_unit("°C");
    im::pattern::Var<double> set_point = temperature.get_sp().get_or_create();
    set_point.set_engineering_unit("°C");
    const auto range = device.getTemperatureRange();
    // Checked before set_range, so a reversed range ends the build with this exception; equal
    // bounds pass.
    if (range.maximum < range.minimum) {
      throw std::invalid_argument("Minimum cannot be greater than maximum.");
    }
    set_point.set_range(std::make_pair(static_cast<double>(range.minimum), static_cast<double>(range.maximum)));
    temperature.get_sps_recently_used().get_or_create().set_engineering_unit("°C");
    function_paths.push_back(general->get_relative_path_to(*temperature));
  }

  // The lid is added to the installed functions only, not the key ones, and its real-time entry
  // has no value type.
  im::pattern::unit::LidDoorFunction lid =
      functions.put_typed_function(LID, im::pattern::unit::LidDoorFunction("Lid"));
  real_time.add("lid", "Lid", std::nullopt, std::nullopt, std::nullopt);

  // The centrifuge, the timer and, when refrigerated, the temperature each go into both lists.
  for (const im::Path& path : function_paths) {
    im::append(general.get_installed_functions(), path);
    im::append(general.get_key_functions(), path);
  }
  im::append(general.get_installed_functions(), general->get_relative_path_to(*lid));

  // The first pass runs before finish_model, so the model holds readings when it is completed.
  pass(system, events, real_time);
  finish_model(system, events, activate_persistence, true);

  // The speed modes report neither limit changes nor their on and off; the temperature no limit
  // changes.
  Function rcf = modes.get_mode(RCF);
  Function rpm = modes.get_mode(RPM);
  // Each mode is wrapped as ControlFunction<im::Value> to fit FunctionVariant.
  im::event::generation::withdraw_event_on_alarm_limit_changed(
      im::event::generation::FunctionVariant{ControlFunction<im::Value>(rcf.get_domain())});
  im::event::generation::withdraw_event_on_alarm_limit_changed(
      im::event::generation::FunctionVariant{ControlFunction<im::Value>(rpm.get_domain())});
  im::event::generation::withdraw_event_on_function_state_changed(rcf);
  im::event::generation::withdraw_event_on_function_state_changed(rpm);
  if (refrigerated) {
    im::event::generation::withdraw_event_on_alarm_limit_changed(im::event::generation::FunctionVariant{
        functions.get_typed_function<ControlFunction<im::Value>>(TEMPERATURE)});
  }
}

}  // namespace kx::gateway
