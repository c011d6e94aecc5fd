#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "centrifuge_mapping.hpp"
#include "centrifuge_model_names.hpp"
#include "kx/gateway/quantity_binding.hpp"
#include "kx/information_model/event/event.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace centrifuge = device::centrifuge;
using namespace centrifuge_model;
using im::pattern::unit::ControlFunction;
using im::symbol_list::STATE;

namespace {

STATE on_off(bool on) { return on ? STATE::On : STATE::Off; }

/// The range as doubles on the variable; the model's own message for a reversed one.
void set_speed_range(im::pattern::Var<double> variable, const centrifuge::RangeU16& range) {
  variable.set_range(std::make_pair(static_cast<double>(range.minimum), static_cast<double>(range.maximum)));
}

void set_mode_ranges(ControlFunction<double>& mode, const centrifuge::RangeU16& range) {
  if (range.maximum < range.minimum) {
    throw std::invalid_argument("Minimum cannot be greater than maximum.");
  }
  set_speed_range(mode.get_pv(), range);
  set_speed_range(mode.get_sp().get_or_create(), range);
}

}  // namespace

void CentrifugeMapping::set_temperature_quality(im::pattern::unit::Unit& unit, im::symbol_list::QUALITY quality) {
  if (!device.featureTemperatureEnabled()) {
    return;
  }
  ControlFunction<double> temperature = unit.get_functions()->get_typed_function<ControlFunction<double>>(TEMPERATURE);
  temperature.get_sp().get_or_create().set_quality(quality);
  temperature.get_pv().set_quality(quality);
}

void CentrifugeMapping::pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  const im::Name serial_name(serial());
  guarded("running state", [&] { running = device.isMachineRunning(); }, [] {});

  im::pattern::component::Device centrifuge_device = system.get_devices().get_or_create().get_device(serial_name);
  im::pattern::component::ServiceInformation service = centrifuge_device.get_service_information().get_or_create();
  guarded(
      "operation time",
      [&] {
        service.set_total_operation_time(to_duration(device.getTotalOperationTime()));
        (*service.get_total_operation_time()).set_quality(im::symbol_list::QUALITY::good);
      },
      [&] {
        if (auto time = service.get_total_operation_time(); time.has_value()) {
          (*time).set_quality(im::symbol_list::QUALITY::bad);
        }
      });
  service.set_total_operation_cycles(0u);
  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(serial_name);

  guarded(
      "unit state",
      [&] {
        const bool error = device.getErrorStatus();
        const bool new_error = error_status.entered(error, true);
        if (error) {
          unit_state = static_cast<std::int32_t>(im::symbol_list::UNIT_STATE::Error);
          if (new_error) {
            const auto errors = device.getLastErrors();
            if (!errors.empty()) {
              const std::string code =
                  std::to_string(errors.front().first) + "." + std::to_string(errors.front().second);
              im::event::Event event(centrifuge_device->get_absolute_path());
              event.priority = im::symbol_list::PRIORITY::Error;
              event.kind = im::symbol_list::KIND::single;
              event.timestamp = std::chrono::system_clock::now();
              event.message = "System error " + code + " occurred.";
              event.type_id = "CentrifugeFW." + code;
              events.add_event(event);
            }
          }
        } else {
          switch (device.getMachineState()) {
            case centrifuge::kStateIdle:
              unit_state = static_cast<std::int32_t>(im::symbol_list::UNIT_STATE::Idle);
              break;
            case centrifuge::kStateRunning:
              unit_state = static_cast<std::int32_t>(im::symbol_list::UNIT_STATE::ManuallyRunning);
              break;
            case centrifuge::kStateFinished:
              unit_state = static_cast<std::int32_t>(im::symbol_list::UNIT_STATE::Done);
              break;
            default:
              break;
          }
        }
        unit.set_unit_state(static_cast<im::symbol_list::UNIT_STATE>(unit_state));
        unit.get_unit_state().set_quality(im::symbol_list::QUALITY::good);
      },
      [&] { unit.get_unit_state().set_quality(im::symbol_list::QUALITY::bad); });

  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  im::pattern::unit::MultiModalControlFunction centrifuge_function =
      functions.get_typed_function<im::pattern::unit::MultiModalControlFunction>(CENTRIFUGE);
  centrifuge_function.set_state(on_off(running));

  im::pattern::unit::MultiModalControlFunction::Modes modes = centrifuge_function.get_modes();
  ControlFunction<double> rcf(modes.get_mode(RCF).get_domain());
  ControlFunction<double> rpm(modes.get_mode(RPM).get_domain());
  const auto speed_quality = [&](im::symbol_list::QUALITY quality) {
    for (ControlFunction<double>* mode : {&rcf, &rpm}) {
      mode->get_pv().set_quality(quality);
      mode->get_sp().get_or_create().set_quality(quality);
    }
  };
  guarded(
      "speed",
      [&] {
        const std::int32_t mode = device.getSpeedMode();
        centrifuge_function.set_current_mode(mode != centrifuge::kModeRpm ? RCF : RPM);

        const centrifuge::RangeU16 rpm_range = device.getRPMRange();
        const centrifuge::RangeU16 rcf_range = device.getRCFRange();
        set_mode_ranges(rcf, rcf_range);
        set_mode_ranges(rpm, rpm_range);

        const centrifuge::SpeedPair target = device.getSpeedTarget();
        const centrifuge::SpeedPair speed = device.getSpeed();
        rcf.set_state(on_off(running && mode == centrifuge::kModeRcf));
        rcf.set_sp(static_cast<double>(target.rcf));
        rcf.set_pv(running ? static_cast<double>(speed.rcf) : 0.0);
        rpm.set_state(on_off(mode == centrifuge::kModeRpm && running));
        rpm.set_sp(static_cast<double>(target.rpm));
        rpm.set_pv(running ? static_cast<double>(speed.rpm) : 0.0);
        speed_quality(im::symbol_list::QUALITY::good);

        RealTimeDataEntry& speed_entry = real_time.entry("speed");
        if (mode == centrifuge::kModeRpm) {
          speed_entry.set_engineering_unit("rpm");
          speed_entry.set_value(speed.rpm);
          speed_entry.set_set_point(target.rpm);
        } else {
          speed_entry.set_engineering_unit("rcf");
          speed_entry.set_value(speed.rcf);
          speed_entry.set_set_point(target.rcf);
        }
      },
      [&] { speed_quality(im::symbol_list::QUALITY::bad); });

  im::pattern::unit::TimerFunction timer = centrifuge_function.get_functions().get_or_create()
                                               .get_typed_function<im::pattern::unit::TimerFunction>(TIMER);
  const auto timer_quality = [&](im::symbol_list::QUALITY quality) {
    timer.get_sp().set_quality(quality);
    timer.get_pv().set_quality(quality);
  };
  guarded(
      "timer",
      [&] {
        const std::chrono::seconds runtime_target = device.getRuntimeTarget();
        const std::chrono::seconds runtime = device.getRuntime();
        RealTimeDataEntry& timer_entry = real_time.entry("timer");
        if (device.isFastCoolActive()) {
          set_temperature_quality(unit, im::symbol_list::QUALITY::uncertain);
          timer_entry.set_value(RealTimeDuration(0));
          timer.set_pv(im::Duration(0));
        } else {
          set_temperature_quality(unit, im::symbol_list::QUALITY::good);
          timer_entry.set_value(RealTimeDuration(runtime));
          timer_entry.set_set_point(RealTimeDuration(runtime_target));
          timer.set_sp(to_duration(runtime_target));
          timer.set_pv(to_duration(runtime));
          timer.set_display_mode(running && runtime_target != centrifuge::kNoTimeLimit
                                     ? im::symbol_list::TIMER_DISPLAY_MODE::Down
                                     : im::symbol_list::TIMER_DISPLAY_MODE::Up);
        }
        timer_quality(im::symbol_list::QUALITY::good);
      },
      [&] { timer_quality(im::symbol_list::QUALITY::bad); });

  guarded(
      "temperature",
      [&] {
        if (device.featureTemperatureEnabled()) {
          QuantityBinding temperature(functions.get_typed_function<ControlFunction<double>>(TEMPERATURE),
                                      real_time.entry("temperature"));
          temperature.entry().set_state(running ? "On" : "Off");
          temperature.set_state(on_off(running));
          temperature.set_sp(device.getTempTarget());
          temperature.set_pv(device.getTemp());
        }
      },
      [&] {
        if (functions.has_function(TEMPERATURE)) set_temperature_quality(unit, im::symbol_list::QUALITY::bad);
      });

  im::pattern::unit::LidDoorFunction lid = functions.get_typed_function<im::pattern::unit::LidDoorFunction>(LID);
  guarded(
      "lid",
      [&] {
        const std::int32_t lid_status = device.getLidStatus();
        if (lid_status == centrifuge::kLidClosed) {
          lid.set_state(im::symbol_list::LID_STATE::Closed);
          real_time.entry("lid").set_state("Closed");
        } else if (lid_status == centrifuge::kLidOpen) {
          lid.set_state(im::symbol_list::LID_STATE::Opened);
          real_time.entry("lid").set_state("Opened");
        }
        lid.get_state().set_quality(im::symbol_list::QUALITY::good);
      },
      [&] { lid.get_state().set_quality(im::symbol_list::QUALITY::bad); });
}

void CentrifugeMapping::guarded(const std::string& quantity, const std::function<void()>& part,
                                const std::function<void()>& on_bad) {
  bad_values.run(quantity, part, on_bad, [](std::exception_ptr failure) -> std::optional<std::string> {
    try {
      std::rethrow_exception(failure);
    } catch (const centrifuge::ProtocolErrorException& e) {
      return e.what();
    } catch (...) {
      return std::nullopt;
    }
  });
}

}  // namespace kx::gateway
