// The spectrometer's running pass, its own events and the nickname listener.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/spectrometer/exceptions.hpp"
#include "kx/gateway/quantity_binding.hpp"
#include "kx/information_model/event/definition/type_id.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/tool/key_functions.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "spectrometer_mapping.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace spectrometer = device::spectrometer;
using im::pattern::component::Device;
using im::pattern::unit::Unit;

namespace {

const std::string SPECTROMETER_EVENT_PREFIX = "346xFW";
constexpr std::int64_t MS_PER_MINUTE = 60000;
constexpr std::int64_t MS_PER_HOUR = 3600000;

im::event::Event spectrometer_event(im::AbsolutePath context, im::symbol_list::PRIORITY priority,
                                    const std::string& message, unsigned number) {
  im::event::Event event(std::move(context));
  event.timestamp = std::chrono::system_clock::now();
  event.priority = priority;
  event.message = message;
  event.subclass = im::event::SUBCLASS_UNSPECIFIC;
  event.type_id = im::event::definition::create_type_id(SPECTROMETER_EVENT_PREFIX, number);
  return event;
}

im::AbsolutePath below(im::pattern::detail::DomainWrapper& item, const std::string& path) {
  return im::AbsolutePath(item->get_identity().value(), item->get_pattern_type(), im::Path(path));
}

/// The Name's text set to nick unless it holds it already (created when absent).
void follow(im::pattern::Optional<im::pattern::Var<std::string>> name, const std::string& nick) {
  im::pattern::Var<std::string> variable = name.get_or_create();
  if (variable.get() != nick) {
    variable.set(nick);
  }
}

}  // namespace

im::event::Event create_time_difference_event(Device& spectrometer_device) {
  return spectrometer_event(below(spectrometer_device, "Time"), im::symbol_list::PRIORITY::Warn,
                            "The time difference between the device and the system could affect functionality", 1);
}

im::event::Event create_method_loaded_event(Unit& unit, const std::string& method) {
  return spectrometer_event(below(unit, "Programming/ActiveProgram/Name"), im::symbol_list::PRIORITY::Info,
                            "Method \"" + method + "\" loaded", 2);
}

im::event::Event create_method_unloaded_event(Unit& unit, const std::string& method) {
  return spectrometer_event(below(unit, "Programming/ActiveProgram/Name"), im::symbol_list::PRIORITY::Info,
                            "Method \"" + method + "\" unloaded", 3);
}

void check_clock(spectrometer::TimePoint instrument, std::chrono::system_clock::time_point gateway,
                 Device& spectrometer_device, im::event::IEventDAO& events) {
  const auto difference = instrument > gateway ? instrument - gateway : gateway - instrument;
  if (difference > CLOCK_TOLERANCE) {
    events.add_event(create_time_difference_event(spectrometer_device));
  }
}

void SpectrometerMapping::pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  tolerate_bad_reply([&] { update(system, events, real_time); });
}

void SpectrometerMapping::tolerate_bad_reply(const std::function<void()>& step) {
  try {
    step();
  } catch (const spectrometer::SpectrometerResponseException& error) {
    if (warned_replies.insert(error.what()).second) {
      log->warn("{}; the rest of the pass is skipped until a proper reply", error.what());
    }
  }
}

void SpectrometerMapping::update(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  if (!serial) {
    serial = device.get_serial_number();
  }
  const std::string nick = device.get_nickname();
  nickname_reported(nick);
  Device spectrometer_device = system.get_devices().get_or_create().get_device(im::Name(*serial));
  Unit unit = system.get_units().get_or_create().get_unit(im::Name(*serial));
  follow(system.get_name(), nick);
  follow(spectrometer_device.get_name(), nick);
  follow(unit.get_name(), nick);

  // What older firmware may lack: the first missing method ends the pass.
  try {
    spectrometer_device.get_time().set_current_offset_utc(
        im::saturated_duration(device.get_utc_offset().count(), MS_PER_MINUTE));
    if (device.is_kinetic()) {
      update_temperature(unit, real_time);
    }
    update_loaded_method(unit, events);
    update_tasks(spectrometer_device);
  } catch (const spectrometer::SpectrometerConnectionException&) {
    warn_unsupported_method();
  }
}

void SpectrometerMapping::update_temperature(Unit& unit, RealTimeData& real_time) {
  im::pattern::unit::ControlFunction<double> kinetic =
      unit.get_functions()->get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name("Kinetic"));
  const bool active = device.is_temperature_enabled();
  QuantityBinding temperature(kinetic, real_time.entry("temperature"));
  if (active) {
    unit.set_unit_state(im::symbol_list::UNIT_STATE::ManuallyRunning);
    temperature.entry().set_state("On");
    temperature.set_state(im::symbol_list::STATE::On);
    temperature.set_sp(device.get_temperature_sp());
    temperature.set_pv(device.get_temperature());
    unit.get_general().set_key_functions({im::Path("../Functions/Kinetic")});
  } else {
    temperature.entry().set_state("Off");
    temperature.set_state(im::symbol_list::STATE::Off);
    unit.set_unit_state(im::symbol_list::UNIT_STATE::Idle);
    unit.get_general().set_key_functions({});
  }
}

void SpectrometerMapping::update_loaded_method(Unit& unit, im::event::IEventDAO& events) {
  const std::string method = device.get_loaded_method();
  if (method == loaded) {
    return;
  }
  im::pattern::unit::ActiveProgram program = unit.get_programming().get_or_create().get_active_program();
  if (method.empty()) {
    clear_active_program(program);
    im::tool::remove_active_program_from_key_functions(unit);
    events.add_event(create_method_unloaded_event(unit, loaded));
  } else {
    set_active_program(program, method);
    im::tool::insert_active_program_to_key_functions(unit);
    events.add_event(create_method_loaded_event(unit, method));
  }
  loaded = method;
}

void SpectrometerMapping::update_tasks(Device& spectrometer_device) {
  const spectrometer::TimePoint last_selftest = device.get_selftest_date();
  for (const auto& [test, result] : device.get_selftest_result()) {
    const auto name = task_name(spectrometer_device, "selftest", test, "Selftest", true);
    if (!name) {
      continue;
    }
    im::pattern::component::RecurringTask task = spectrometer_device.get_recurring_task(*name, Device::VENDOR);
    const std::chrono::hours interval = device.get_selftest_interval();
    task.set_enabled(interval.count() != 0);
    task.set_calendar_enabled(interval.count() != 0);
    task.set_calendar_interval(im::saturated_duration(interval.count(), MS_PER_HOUR));
    task.set_calendar_last(last_selftest);
    task.set_last_result(SELFTEST_TO_TASK_RESULT.at(result));
    task.set_item_name(test + " selftest");
  }
  for (const auto& [calibration, date] : device.get_calibration_date()) {
    const auto name = task_name(spectrometer_device, "calibration", calibration, "Calibration", true);
    if (!name) {
      continue;
    }
    im::pattern::component::RecurringTask task = spectrometer_device.get_recurring_task(*name, Device::VENDOR);
    task.set_enabled(true);
    task.set_calendar_last(date);
    task.set_item_name(calibration + " calibration");
  }
}

void SpectrometerMapping::on_update_nickname(const im::pattern::Var<std::string>& name, const std::string& previous) {
  const std::string written = name.get();
  if (written == previous) {
    log->trace("new and old nickname are identical '{}'.", written);
    return;
  }
  try {
    if (device.get_nickname() == written) {
      return;
    }
    if (device.set_nickname(written)) {
      log->debug("nickname {} successfully stored on device", written);
      nickname_reported(written);
    } else {
      log->error("failed to write nickname to device");
    }
  } catch (const spectrometer::SpectrometerResponseException&) {
    // An answer of the wrong kind, like a refusal.
    log->error("failed to write nickname to device");
  } catch (const spectrometer::SpectrometerConnectionException&) {
    log->warn(
        "writing nickname {} to device not possible. Please make sure you are using the latest firmware for your "
        "device.",
        written);
    warn_unsupported_method();
  }
}

}  // namespace kx::gateway
