#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "centrifuge_model_names.hpp"
#include "kx/kxdevcentrifuge/centrifuge_device_service.hpp"
#include "kx/gateway/unit_class_base.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/event/generation/common_events.hpp"
#include "kx/information_model/event/generation/event_generation.hpp"
#include "kx/information_model/event/generation/function_state.hpp"
#include "kx/information_model/logic/common_logic.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"

namespace kx::gateway {

namespace im = information_model;
using namespace centrifuge_model;
using im::pattern::unit::ControlFunction;
using im::pattern::unit::Function;

namespace {

constexpr int DEVICE_ORDER = (1 << 30) - 1;
constexpr std::chrono::milliseconds SETTLE_TIME(1000);

template <typename T>
void append(im::pattern::Var<std::vector<T>> list, T element) {
  std::vector<T> elements = list.get();
  elements.push_back(std::move(element));
  list.set(std::move(elements));
}

/// A new speed mode of the centrifuge, its values in the given unit.
void put_speed_mode(im::pattern::unit::MultiModalControlFunction::Modes& modes, const im::Name& name,
                    const std::string& unit) {
  ControlFunction<double> mode(modes.put_mode(name, im::pattern::unit::make_function_with_value("Speed")).get_domain());
  mode.get_pv().set_engineering_unit(unit);
  mode.get_sp().get_or_create().set_engineering_unit(unit);
  mode.get_sps_recently_used().get_or_create().set_engineering_unit(unit);
}

}  // namespace

void CentrifugeDeviceService::pre_running_task(im::pattern::System& system, im::event::IEventDAO& events) {
  const std::string serial_number = serial();
  const std::string name = type_name();
  const im::Name serial_name(serial_number);
  last_error_status = device.getErrorStatus();

  im::pattern::component::Devices devices = system.get_devices().get_or_create();
  im::pattern::component::Device centrifuge_device =
      devices.put_device(serial_name, im::pattern::component::Device(name + " device", serial_number, ""), DEVICE_ORDER);
  im::pattern::component::ServiceInformation service = centrifuge_device.get_service_information().get_or_create();
  service.set_total_operation_time(to_duration(device.getTotalOperationTime()));
  centrifuge_device.get_service_information().get_or_create().set_total_operation_cycles(0u);
  create_empty_contacts(centrifuge_device, 20);
  create_empty_device_details(centrifuge_device);
  im::pattern::component::GeneralInformation general_information = centrifuge_device.get_general_information();
  general_information.set_model(name);
  general_information.set_manufacturer(std::string("Korvalune"));
  general_information.set_type_id(device.getType());
  general_information.set_serial_number(serial_number);
  general_information.set_hardware_revision(device.getHwRevision());
  general_information.set_software_revision(device.getSwRevision());

  im::pattern::unit::Units units = system.get_units().get_or_create();
  im::pattern::unit::Unit unit = units.put_unit(serial_name, im::pattern::unit::Unit(name + " unit", serial_number, ""));
  im::pattern::unit::General general = unit.get_general();

  const bool refrigerated = device.featureTemperatureEnabled();
  std::string unit_class = std::string(UNIT_CLASS_BASE) + "/unitclass/centrifuge/" + device.getDeviceClass();
  if (refrigerated) {
    unit_class += "/refrigerated";
  }
  general.set_classes({unit_class});
  const std::string catalog = refrigerated ? "Qualified Centrifuge Refrigerated" : "Qualified Centrifuge";
  centrifuge_device.get_event_catalog().get_or_create().set_id_and_version(catalog, std::string("0.0.1"));
  unit.get_event_catalog().get_or_create().set_id_and_version(catalog, std::string("0.0.1"));

  std::vector<im::Path> function_paths;
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  im::pattern::unit::MultiModalControlFunction centrifuge = functions.put_typed_function(
      CENTRIFUGE, im::pattern::unit::MultiModalControlFunction("Centrifuge"));
  function_paths.push_back(general->get_relative_path_to(*centrifuge));
  add_real_time_data("speed", "Speed", ValueType::FLOAT, std::string("rpm"), 0);
  im::pattern::unit::MultiModalControlFunction::Modes modes = centrifuge.get_modes();
  put_speed_mode(modes, RCF, "rcf");
  put_speed_mode(modes, RPM, "rpm");

  add_real_time_data("timer", "Timer", ValueType::DURATION, std::nullopt, std::nullopt);
  im::pattern::unit::TimerFunction timer = centrifuge.get_functions().get_or_create().put_typed_function(
      TIMER, im::pattern::unit::TimerFunction("Time"));
  function_paths.push_back(general->get_relative_path_to(*timer));

  if (refrigerated) {
    add_real_time_data("temperature", "Temperature", ValueType::FLOAT, std::string("°C"), 2);
    ControlFunction<double> temperature(
        functions.put_function(TEMPERATURE, im::pattern::unit::make_function_with_value("Temperature")).get_domain());
    temperature.get_pv().set_engineering_unit("°C");
    im::pattern::Var<double> set_point = temperature.get_sp().get_or_create();
    set_point.set_engineering_unit("°C");
    const auto range = device.getTemperatureRange();
    if (range.maximum < range.minimum) {
      throw std::invalid_argument("Minimum cannot be greater than maximum.");
    }
    set_point.set_range(std::make_pair(static_cast<double>(range.minimum), static_cast<double>(range.maximum)));
    temperature.get_sps_recently_used().get_or_create().set_engineering_unit("°C");
    function_paths.push_back(general->get_relative_path_to(*temperature));
  }

  im::pattern::unit::LidDoorFunction lid =
      functions.put_typed_function(LID, im::pattern::unit::LidDoorFunction("Lid"));
  add_real_time_data("lid", "Lid", std::nullopt, std::nullopt, std::nullopt);

  for (const im::Path& path : function_paths) {
    append(general.get_installed_functions(), path);
    append(general.get_key_functions(), path);
  }
  append(general.get_installed_functions(), general->get_relative_path_to(*lid));
  append(unit.get_associated_devices(), centrifuge_device->get_absolute_path());
  append(centrifuge_device.get_associated_units(), unit->get_absolute_path());

  periodic_running_task(system, events);

  activate_contacts_persistence(system);
  activate_location_persistence(system);
  activate_nickname_persistence(system);
  activate_device_details_persistence(system);
  im::logic::apply_common_logic(system, SETTLE_TIME);
  im::event::generation::raise_common_events(events, system, SETTLE_TIME);

  // The speed modes report neither limit changes nor their on and off; the temperature no limit
  // changes.
  Function rcf = modes.get_mode(RCF);
  Function rpm = modes.get_mode(RPM);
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
