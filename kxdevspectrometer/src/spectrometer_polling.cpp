// The spectrometer's running pass, its own events and the nickname listener.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/spectrometer/exceptions.hpp"
#include "kx/gateway/reading.hpp"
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
namespace symbol_list = im::symbol_list;
using im::pattern::component::Device;
using im::pattern::unit::Unit;
using symbol_list::QUALITY;

namespace {

// Prefix of the type ids of the three events below, which are numbered 1, 2 and 3.
const std::string SPECTROMETER_EVENT_PREFIX = "346xFW";
// Passed to saturated_duration with the UTC offset's count; 60000 ms is one minute.
constexpr std::int64_t MS_PER_MINUTE = 60000;
// Passed to saturated_duration with the self-test interval's hour count; 3600000 ms is one hour.
constexpr std::int64_t MS_PER_HOUR = 3600000;

im::event::Event spectrometer_event(im::AbsolutePath context, im::symbol_list::PRIORITY priority,
                                    const std::string& message, unsigned number) {
  im::event::Event event(std::move(context));
  // Events are stamped with the system clock, not the injected gateway clock used by the clock
  // check.
  event.timestamp = std::chrono::system_clock::now();
  event.priority = priority;
  event.message = message;
  event.subclass = im::event::SUBCLASS_UNSPECIFIC;
  event.type_id = im::event::definition::create_type_id(SPECTROMETER_EVENT_PREFIX, number);
  return event;
}

// Builds an absolute path from the item's identity and pattern type, with path relative to the
// item.
im::AbsolutePath below(im::pattern::detail::DomainWrapper& item, const std::string& path) {
  return im::AbsolutePath(item->get_identity().value(), item->get_pattern_type(), im::Path(path));
}

}  // namespace

// Warn priority, number 1, attached to the device's Time.
im::event::Event create_time_difference_event(Device& spectrometer_device) {
  return spectrometer_event(below(spectrometer_device, "Time"), im::symbol_list::PRIORITY::Warn,
                            "The time difference between the device and the system could affect functionality", 1);
}

// Info priority, number 2, attached to the active program's name.
im::event::Event create_method_loaded_event(Unit& unit, const std::string& method) {
  return spectrometer_event(below(unit, "Programming/ActiveProgram/Name"), im::symbol_list::PRIORITY::Info,
                            "Method \"" + method + "\" loaded", 2);
}

// Info priority, number 3. It carries the method that was loaded before.
im::event::Event create_method_unloaded_event(Unit& unit, const std::string& method) {
  return spectrometer_event(below(unit, "Programming/ActiveProgram/Name"), im::symbol_list::PRIORITY::Info,
                            "Method \"" + method + "\" unloaded", 3);
}

void check_clock(spectrometer::TimePoint instrument, std::chrono::system_clock::time_point gateway,
                 Device& spectrometer_device, im::event::IEventDAO& events) {
  // Subtracting the earlier from the later gives the absolute difference. For example, instrument
  // 12:00:00 and gateway 12:01:30 give 90 s, which exceeds 60 s and adds the event. Exactly 60 s
  // raises nothing.
  const auto difference = instrument > gateway ? instrument - gateway : gateway - instrument;
  if (difference > CLOCK_TOLERANCE) {
    events.add_event(create_time_difference_event(spectrometer_device));
  }
}

void SpectrometerMapping::tolerate_bad_reply(const std::string& quantity, const std::function<void()>& step) {
  // classify is called with false, so only a reply of the wrong kind counts as a failed reading
  // here.
  ReadingPart part(writer, [this](std::exception_ptr failure) { return classify(failure, false); });
  part.step(
      quantity,
      [&] {
        step();
        // Marks the quantity read well, after step returned without throwing.
        writer.good(quantity);
      },
      [](QUALITY) {});
}

void SpectrometerMapping::pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  // The serial is read once and cached for all later passes. If that read fails, the pass does
  // nothing and the next one tries again.
  if (!serial) {
    tolerate_bad_reply("serial number", [&] { serial = device.get_serial_number(); });
    if (!serial) {
      return;
    }
  }
  Device spectrometer_device = system.get_devices().get_or_create().get_device(im::Name(*serial));
  Unit unit = system.get_units().get_or_create().get_unit(im::Name(*serial));
  // The system's name is kept equal to the instrument's nickname too, not only the device and unit
  // names.
  std::vector<im::pattern::Var<std::string>> names{system.get_name().get_or_create(),
                                                   spectrometer_device.get_name().get_or_create(),
                                                   unit.get_name().get_or_create()};
  // A lost instrument ends the program from the names on; from the clock offset on, a method
  // that older firmware lacks ends the pass.
  bool methods_may_be_missing = false;
  // The lambda captures methods_may_be_missing by reference. Setting it below changes how later
  // steps of this same part classify failures.
  ReadingPart part(writer, [&](std::exception_ptr failure) { return classify(failure, methods_may_be_missing); });
  part.step(
      "name",
      [&] {
        const std::string nick = device.get_nickname();
        // Reported before the model writes, so the service's metadata follows the instrument even
        // when no model name changes.
        nickname_reported(nick);
        for (im::pattern::Var<std::string>& name : names) {
          // Written only when it differs: a write runs the nickname listener.
          if (name.get() != nick) {
            writer.write("name", name, Reading(nick));
          } else {
            // keep marks the unchanged name good without writing it, so the listener does not run.
            writer.keep("name", QUALITY::good, name);
          }
        }
      },
      [&](QUALITY quality) {
        for (im::pattern::Var<std::string>& name : names) name.set_quality(quality);
      });

  // From here on, a connection failure is taken as a method missing from older firmware. It
  // becomes a communication fault that ends the pass.
  methods_may_be_missing = true;
  im::pattern::Var<im::Duration> offset = spectrometer_device.get_time().get_current_offset_utc();
  part.step(
      "clock offset",
      [&] {
        // get_utc_offset's count goes with MS_PER_MINUTE to saturated_duration, which builds the
        // model's Duration.
        writer.write("clock offset", offset,
                     Reading(im::saturated_duration(device.get_utc_offset().count(), MS_PER_MINUTE)));
      },
      [&](QUALITY quality) { offset.set_quality(quality); });
  // The function exists only when the build saw a kinetic instrument and read its temperature
  // range.
  if (unit.get_functions().has_value() && unit.get_functions()->has_function(im::Name("Kinetic"))) {
    update_temperature(part, unit, real_time);
  } else {
    // This step writes nothing to the model; a failure in check_not_kinetic fails the step.
    part.step("kinetic model", [&] { check_not_kinetic(unit); }, [](QUALITY) {});
  }
  update_loaded_method(part, unit, events);
  update_tasks(part, spectrometer_device);
}

// A wrong-kind reply becomes a value fault carrying its message. A connection failure becomes a
// reading failure only when methods_may_be_missing is set. Anything else gets no classification.
std::optional<ReadingFailure> SpectrometerMapping::classify(std::exception_ptr failure, bool methods_may_be_missing) {
  try {
    std::rethrow_exception(failure);
  } catch (const spectrometer::SpectrometerResponseException& error) {
    return ReadingFailure(error.what(), ReadingFault::value);
  } catch (const spectrometer::SpectrometerConnectionException&) {
    if (!methods_may_be_missing) {
      return std::nullopt;
    }
    // What older firmware may lack: told once per process.
    warn_unsupported_method();
    // The message is empty; warn_unsupported_method has already logged the reason.
    return ReadingFailure("", ReadingFault::communication);
  } catch (...) {
    return std::nullopt;
  }
}

void SpectrometerMapping::check_not_kinetic(Unit& unit) {
  if (device.is_kinetic()) {
    // A kinetic model built without its function.
    (void)unit.get_functions()->get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name("Kinetic"));
  }
}

void SpectrometerMapping::update_temperature(ReadingPart& part, Unit& unit, RealTimeData& real_time) {
  // pass checks that Kinetic exists before calling this.
  im::pattern::unit::ControlFunction<double> kinetic =
      unit.get_functions()->get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name("Kinetic"));
  // Binds the function to the real-time entry "temperature" that build_temperature_function added.
  QuantityBinding temperature(kinetic, real_time.entry("temperature"));
  bool active = false;
  part.step(
      "temperature control",
      [&] {
        const bool kinetic_model = device.is_kinetic();
        // is_temperature_enabled is read only for a kinetic model, because && short-circuits.
        active = kinetic_model && device.is_temperature_enabled();
        if (!kinetic_model) {
          // On a model that is not kinetic the step writes nothing, and active stays false.
          return;
        }
        const symbol_list::STATE state = active ? symbol_list::STATE::On : symbol_list::STATE::Off;
        const symbol_list::UNIT_STATE unit_state =
            active ? symbol_list::UNIT_STATE::ManuallyRunning : symbol_list::UNIT_STATE::Idle;
        // In the order of the pass: the unit state first when on, last when off.
        if (active) {
          writer.write("temperature control", unit.get_unit_state(), Reading(unit_state));
        }
        // The real-time entry takes the state as text.
        temperature.entry().set_state(active ? "On" : "Off");
        writer.write("temperature control", kinetic.get_state().get_or_create(), Reading(state));
        if (!active) {
          writer.write("temperature control", unit.get_unit_state(), Reading(unit_state));
          // Key functions are cleared while the control is off. They are set back to Kinetic once
          // set point and temperature are read.
          unit.get_general().set_key_functions({});
        }
      },
      [&](QUALITY quality) {
        // A failed step marks both the unit state and the function state with the failure quality.
        unit.get_unit_state().set_quality(quality);
        kinetic.get_state().get_or_create().set_quality(quality);
      });
  // An ended part does not return here. The two steps below are still handed to it, so their
  // values take the failure path like the rest of the pass.
  if (!active && !part.ended()) {
    // Not read while the control is off: the set point and temperature stay as they were.
    return;
  }
  part.step(
      "temperature set point",
      [&] { temperature.set_sp(writer, "temperature set point", Reading(device.get_temperature_sp())); },
      [&](QUALITY quality) {
        kinetic.get_sp().get_or_create().set_quality(quality);
        // A failed read drops the set point from the real-time entry, and metadata_changed flags
        // that removal.
        if (temperature.entry().set_point) {
          temperature.entry().set_point.reset();
          temperature.entry().metadata_changed = true;
        }
      });
  part.step(
      "temperature", [&] { temperature.set_pv(writer, "temperature", Reading(device.get_temperature())); },
      [&](QUALITY quality) {
        kinetic.get_pv().set_quality(quality);
        // The real-time value is dropped, so no stale temperature is left beside a bad pv.
        temperature.entry().value.reset();
      });
  // Only a pass that read both values well sets the key function back to Kinetic.
  if (!part.ended()) {
    unit.get_general().set_key_functions({im::Path("../Functions/Kinetic")});
  }
}

void SpectrometerMapping::update_loaded_method(ReadingPart& part, Unit& unit, im::event::IEventDAO& events) {
  part.step(
      "loaded method",
      [&] {
        // Compared with the method seen last. For example, loaded "A" and reply "" clear the
        // program and raise "unloaded" for "A". "A" to "B" raises only "loaded" for "B".
        const std::string method = device.get_loaded_method();
        im::pattern::unit::ActiveProgram program = unit.get_programming().get_or_create().get_active_program();
        if (method == loaded) {
          keep_active_program(program);
          return;
        }
        if (method.empty()) {
          clear_active_program(program);
          im::tool::remove_active_program_from_key_functions(unit);
          events.add_event(create_method_unloaded_event(unit, loaded));
        } else {
          set_active_program(program, method);
          im::tool::insert_active_program_to_key_functions(unit);
          events.add_event(create_method_loaded_event(unit, method));
        }
        // loaded changes only after the model and the event, so a throw before this leaves it as
        // it was.
        loaded = method;
        writer.good("loaded method");
      },
      [&](QUALITY quality) {
        // Programming may be missing when the build could not read the loaded method.
        if (!unit.get_programming().has_value()) {
          return;
        }
        im::pattern::unit::ActiveProgram program = unit.get_programming()->get_active_program();
        program.get_state().set_quality(quality);
        program.get_name().set_quality(quality);
        // The optional step fields are marked only when present.
        for (auto steps : {program.get_total_steps(), program.get_step_index()}) {
          if (steps.has_value()) steps->set_quality(quality);
        }
      });
}

void SpectrometerMapping::keep_active_program(im::pattern::unit::ActiveProgram& program) {
  // The qualities the loaded method's presentation gives (clear_active_program, set_active_program).
  const QUALITY presented = loaded.empty() ? QUALITY::badNotConnected : QUALITY::good;
  writer.keep("loaded method", QUALITY::good, program.get_state());
  writer.keep("loaded method", presented, program.get_name());
  for (auto steps : {program.get_total_steps(), program.get_step_index()}) {
    if (steps.has_value()) writer.keep("loaded method", presented, *steps);
  }
}

void SpectrometerMapping::update_tasks(ReadingPart& part, Device& spectrometer_device) {
  // The failure callback marks the tasks listed by the previous pass, or by the build before the
  // first pass. The step's success path is the only place that replaces those lists.
  const auto mark = [&](const std::vector<im::Name>& tasks) {
    return [&spectrometer_device, &tasks](QUALITY quality) {
      for (const im::Name& name : tasks) {
        im::pattern::component::RecurringTask task = spectrometer_device.get_recurring_task(name, Device::VENDOR);
        task.get_enabled().set_quality(quality);
        task.get_calendar_enabled().set_quality(quality);
        task.get_calendar_interval().set_quality(quality);
        task.get_calendar_last().set_quality(quality);
        // The last result exists only once a self-tests step has written it.
        if (task.get_last_result().has_value()) task.get_last_result()->set_quality(quality);
      }
    };
  };
  part.step(
      "self-tests",
      [&] {
        // One self-test date serves every test.
        const spectrometer::TimePoint last_selftest = device.get_selftest_date();
        std::vector<im::Name> written;
        for (const auto& [test, result] : device.get_selftest_result()) {
          const auto name = task_name(spectrometer_device, "selftest", test, "Selftest", true);
          if (!name) {
            continue;
          }
          im::pattern::component::RecurringTask task = spectrometer_device.get_recurring_task(*name, Device::VENDOR);
          // Zero hours means disabled. For example, 24 h gives enabled true and an interval of 24
          // × MS_PER_HOUR.
          const std::chrono::hours interval = device.get_selftest_interval();
          writer.write("self-tests", task.get_enabled(), Reading(interval.count() != 0));
          writer.write("self-tests", task.get_calendar_enabled(), Reading(interval.count() != 0));
          writer.write("self-tests", task.get_calendar_interval(),
                       Reading(im::saturated_duration(interval.count(), MS_PER_HOUR)));
          writer.write("self-tests", task.get_calendar_last(),
                       Reading(std::chrono::time_point_cast<im::TimePoint::duration>(last_selftest)));
          // A code outside SELFTEST_TO_TASK_RESULT throws std::out_of_range, which classify does
          // not turn into a reading failure.
          writer.write("self-tests", task.get_last_result().get_or_create(), Reading(SELFTEST_TO_TASK_RESULT.at(result)));
          task.set_item_name(test + " selftest");
          written.push_back(*name);
        }
        // The list is replaced only after every test is written. A failure mid-loop leaves the
        // previous list for marking.
        selftest_tasks = std::move(written);
        writer.good("self-tests");
      },
      mark(selftest_tasks));
  part.step(
      "calibrations",
      [&] {
        std::vector<im::Name> written;
        for (const auto& [calibration, date] : device.get_calibration_date()) {
          const auto name = task_name(spectrometer_device, "calibration", calibration, "Calibration", true);
          if (!name) {
            continue;
          }
          im::pattern::component::RecurringTask task = spectrometer_device.get_recurring_task(*name, Device::VENDOR);
          // Calibration tasks are always enabled; only their last date comes from the instrument.
          writer.write("calibrations", task.get_enabled(), Reading(true));
          writer.write("calibrations", task.get_calendar_last(),
                       Reading(std::chrono::time_point_cast<im::TimePoint::duration>(date)));
          task.set_item_name(calibration + " calibration");
          written.push_back(*name);
        }
        calibration_tasks = std::move(written);
        writer.good("calibrations");
      },
      mark(calibration_tasks));
}

void SpectrometerMapping::on_update_nickname(const im::pattern::Var<std::string>& name, const std::string& previous) {
  // Nothing happens when the name did not change. The instrument is asked first, and a name it
  // already holds is not written back; that is the case when pass itself copied the nickname into
  // the model. Only a successful set reports the name to the service.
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
    // A connection failure logs this per-call warning and then the once-per-process one.
    log->warn(
        "writing nickname {} to device not possible. Please make sure you are using the latest firmware for your "
        "device.",
        written);
    warn_unsupported_method();
  }
}

}  // namespace kx::gateway
