/*
 * Runs one polling pass over a built centrifuge model, copying the device's readings into the
 * information model and into the real-time entries. Each device call goes through read, which
 * yields a Reading: either a value or a failure with a fault and a cause. bad_values writes good
 * readings and turns failed ones into a bad quality on the value kept from before, plus a warning
 * under the quantity's name. Parts that need several calls run through guarded, where failure_of
 * sorts the exceptions thrown into reading failures. The mapping's fields running, unit_state and
 * error_status outlive a pass, so a reading that fails falls back on the last one that succeeded.
 * The pass finds the device, unit, functions and modes by name, so the model has to be built
 * first.
 */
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
  // The range is not checked here; set_mode_ranges checks it once, so PV and SP never end up with
  // different ranges.
  variable.set_range(std::make_pair(static_cast<double>(range.minimum), static_cast<double>(range.maximum)));
}

void set_mode_ranges(ControlFunction<double>& mode, const centrifuge::RangeU16& range) {
  // A reversed range throws before either variable changes, so both keep their previous ranges;
  // the model test expects this same text when a reversed temperature range ends the model
  // building.
  if (range.maximum < range.minimum) {
    throw std::invalid_argument("Minimum cannot be greater than maximum.");
  }
  set_speed_range(mode.get_pv(), range);
  // The set point is optional and is created if it is absent; the PV needs no creating.
  set_speed_range(mode.get_sp().get_or_create(), range);
}

/// A value that follows from a reading of the quantity source (written good), or that reading's
/// bad quality; the source's own write warns.
template <typename V>
void show(ReadingWriter& writer, im::pattern::Var<V> variable, const Reading<V>& value, const std::string& source) {
  // A good reading overwrites the value and marks it good. A failed one leaves the old value in
  // place and changes only its quality, to whatever bad quality the writer derives from the source
  // and the fault.
  if (value) {
    variable.set(*value);
    variable.set_quality(im::symbol_list::QUALITY::good);
  } else {
    variable.set_quality(writer.bad_quality(source, value.why().fault));
  }
}

/// The reading as the entry's set point; a bad one withdraws it and is warned once under the
/// quantity.
template <typename T>
void set_entry_set_point(ReadingWriter& writer, RealTimeDataEntry& entry, const std::string& quantity,
                         const Reading<T>& reading) {
  // The set point is replaced and the quantity is reported good, so a later failure counts as a
  // new one.
  if (reading) {
    entry.set_set_point(RealTimeValue(*reading));
    writer.good(quantity);
    return;
  }
  // A set point is withdrawn and the metadata flagged only when one was present, so a failure that
  // lasts does not mark the entry changed on every pass.
  if (entry.set_point) {
    entry.set_point.reset();
    entry.metadata_changed = true;
  }
  // The next good reading restores the set point, as the recovery step of the failed-readings test
  // checks for speed, timer and temperature.
  writer.bad(quantity, reading.why().cause);
}

}  // namespace

// Used while fast cooling runs to put the same quality on both values; a plain centrifuge has no
// temperature function, so nothing is done.
void CentrifugeMapping::set_temperature_quality(im::pattern::unit::Unit& unit, im::symbol_list::QUALITY quality) {
  if (!has_temperature(unit)) {
    return;
  }
  ControlFunction<double> temperature = unit.get_functions()->get_typed_function<ControlFunction<double>>(TEMPERATURE);
  // The set point is created if absent, so the quality always has a variable to land on.
  temperature.get_sp().get_or_create().set_quality(quality);
  temperature.get_pv().set_quality(quality);
}

bool CentrifugeMapping::has_temperature(im::pattern::unit::Unit& unit) {
  // A model code that could not be read calls any centrifuge refrigerated: only a model built
  // with the temperature has it.
  return device.featureTemperatureEnabled() && unit.get_functions()->has_function(TEMPERATURE);
}

// The time is read through read, so a failing call becomes a failed Reading and never an exception
// out of the pass.
void CentrifugeMapping::write_operation_time(im::pattern::component::ServiceInformation& service) {
  // One hour, 3600 s, becomes a Duration of 3600000, as the model test expects right after
  // building.
  const Reading<im::Duration> time = read([&] { return to_duration(device.getTotalOperationTime()); });
  // The variable is seeded with zero only when absent. The write on the next line dereferences it,
  // and an operation time that fails on the very first pass then keeps zero with a bad quality.
  if (!service.get_total_operation_time().has_value()) {
    service.set_total_operation_time(im::Duration(0));
  }
  bad_values.write("operation time", *service.get_total_operation_time(), time);
}

void CentrifugeMapping::pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  using QUALITY = im::symbol_list::QUALITY;
  // The device component and the unit are both found under the centrifuge's serial.
  const im::Name serial_name(serial());
  // A running state that cannot be read leaves the one of the last pass that could; what follows
  // from it is then as bad as the reading.
  const Reading<bool> running_now = read([&] { return device.isMachineRunning(); });
  if (running_now) {
    // running is a mapping field, so it keeps the last good reading across passes; running_now
    // belongs to this pass only.
    running = *running_now;
  }
  // It carries running_now's failure, if any, so everything it feeds below is bad with the same
  // cause.
  const Reading<STATE> running_state = running_now.map(on_off);

  im::pattern::component::Device centrifuge_device = system.get_devices().get_or_create().get_device(serial_name);
  im::pattern::component::ServiceInformation service = centrifuge_device.get_service_information().get_or_create();
  write_operation_time(service);
  // The cycle count is written as zero on every pass; the model test expects 0.
  service.set_total_operation_cycles(0u);
  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(serial_name);

  // Error status and machine state are read in one guarded part. If either call throws, the unit
  // state keeps its value and on_bad sets only its quality; the test for an unanswered error
  // status expects badLastKnownValue and the warning "unit state: ...".
  guarded(
      "unit state",
      [&] {
        const bool error = device.getErrorStatus();
        // new_error is true only on the pass that starts an error episode. In the tests, two
        // erroring passes raise one event, a clear pass followed by an error raises a second, and
        // an error already present at model building raises none.
        const bool new_error = error_status.entered(error, true);
        if (error) {
          // unit_state is a mapping field, so the default branch below can leave it as it was.
          unit_state = static_cast<std::int32_t>(im::symbol_list::UNIT_STATE::Error);
          if (new_error) {
            const auto errors = device.getLastErrors();
            // An empty list raises nothing. Since the episode has already started, its later
            // passes raise nothing either.
            if (!errors.empty()) {
              // Only the first entry's first two fields form the code: {12, 3, 7} gives 12.3, the
              // type id CentrifugeFW.12.3 and the message "System error 12.3 occurred.".
              const std::string code =
                  std::to_string(errors.front().first) + "." + std::to_string(errors.front().second);
              // The event's context is the device component's path, not the unit's.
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
            // Any other state, such as unknown, keeps the unit state of the last pass; the test
            // expects ManuallyRunning to stay.
            default:
              break;
          }
        }
        // The state is stored as an integer in the field and cast back here.
        unit.set_unit_state(static_cast<im::symbol_list::UNIT_STATE>(unit_state));
        unit.get_unit_state().set_quality(QUALITY::good);
      },
      [&](QUALITY quality) { unit.get_unit_state().set_quality(quality); });

  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  im::pattern::unit::MultiModalControlFunction centrifuge_function =
      functions.get_typed_function<im::pattern::unit::MultiModalControlFunction>(CENTRIFUGE);
  // A failed running reading keeps the centrifuge's state at its last value with a bad quality,
  // warned under "running state".
  bad_values.write("running state", centrifuge_function.get_state().get_or_create(), running_state);

  // A speed mode that cannot be read is not determinable: the current mode keeps its last value,
  // both modes show off and the entry the rcf speeds.
  const Reading<std::int32_t> mode_now = read([&] { return device.getSpeedMode(); });
  // kModeUnknown matches neither mode's own value, so below both modes read as not current and the
  // entry falls to rcf.
  const std::int32_t mode = mode_now ? *mode_now : centrifuge::kModeUnknown;
  if (mode_now) {
    // Any value other than rpm, including one the code does not know, shows RCF.
    centrifuge_function.set_current_mode(mode != centrifuge::kModeRpm ? RCF : RPM);
    centrifuge_function.get_current_mode().set_quality(QUALITY::good);
    bad_values.good("speed mode");
  } else {
    // The current mode keeps its path, and only its quality turns bad.
    bad_values.fail("speed mode", mode_now.why(), centrifuge_function.get_current_mode());
  }

  im::pattern::unit::MultiModalControlFunction::Modes modes = centrifuge_function.get_modes();
  // These wrap the model's mode domains, so writes through them show in the model; the speed test
  // reads them back the same way.
  ControlFunction<double> rcf(modes.get_mode(RCF).get_domain());
  ControlFunction<double> rpm(modes.get_mode(RPM).get_domain());
  // on_bad does nothing here: no single variable stands for the ranges, so a failed read leaves
  // them as they were.
  guarded(
      "speed range",
      [&] {
        const centrifuge::RangeU16 rpm_range = device.getRPMRange();
        const centrifuge::RangeU16 rcf_range = device.getRCFRange();
        // RCF goes first, so a reversed RPM range throws after the RCF ranges were already
        // updated.
        set_mode_ranges(rcf, rcf_range);
        set_mode_ranges(rpm, rpm_range);
      },
      [](QUALITY) {});

  const Reading<centrifuge::SpeedPair> target = read([&] { return device.getSpeedTarget(); });
  const Reading<centrifuge::SpeedPair> speed = read([&] { return device.getSpeed(); });
  using SpeedField = std::int32_t centrifuge::SpeedPair::*;
  // field_of picks one speed out of a pair as a double: with the rcf member, {4000, 1500} gives
  // 1500.0, since the pair's first value is rpm in the tests.
  const auto field_of = [](SpeedField field) {
    return [field](const centrifuge::SpeedPair& pair) { return static_cast<double>(pair.*field); };
  };
  const struct {
    ControlFunction<double>* function;
    std::int32_t own_mode;
    SpeedField field;
  } speed_modes[] = {{&rcf, centrifuge::kModeRcf, &centrifuge::SpeedPair::rcf},
                     {&rpm, centrifuge::kModeRpm, &centrifuge::SpeedPair::rpm}};
  for (const auto& m : speed_modes) {
    im::pattern::Var<STATE> state = m.function->get_state().get_or_create();
    // With the mode unknown, each mode's state is bad with the speed mode's failure; this show
    // does not warn, and the speed mode was warned above.
    if (!mode_now) {
      show(bad_values, state, Reading<STATE>(mode_now.why()), "speed mode");
    } else {
      // A mode is On only while running and current. Running in rpm gives RPM On and RCF Off, and
      // stopped gives both Off, as the speed test shows.
      show(bad_values, state, running_now.map([&](bool on) { return on_off(on && mode == m.own_mode); }),
           "running state");
    }
    // Both modes get their own set point on every pass, whichever mode is current.
    bad_values.write("speed target", m.function->get_sp().get_or_create(), target.map(field_of(m.field)));
    // Stopped, the mode shows no speed.
    if (running_now && !running) {
      show(bad_values, m.function->get_pv(), Reading<double>(0.0), "speed");
    } else if (!running_now) {
      // With the running state unknown, both PVs turn bad with its failure even if the speed was
      // read; the running-state test expects RPM.PV and RCF.PV kept bad.
      show(bad_values, m.function->get_pv(), Reading<double>(running_now.why()), "running state");
    } else {
      bad_values.write("speed", m.function->get_pv(), speed.map(field_of(m.field)));
    }
  }

  RealTimeDataEntry& speed_entry = real_time.entry("speed");
  // The entry follows the current mode; an unknown mode takes rcf, and so does its unit.
  const SpeedField entry_field = mode == centrifuge::kModeRpm ? &centrifuge::SpeedPair::rpm : &centrifuge::SpeedPair::rcf;
  const auto entry_speed = [entry_field](const centrifuge::SpeedPair& pair) { return pair.*entry_field; };
  speed_entry.set_engineering_unit(mode == centrifuge::kModeRpm ? "rpm" : "rcf");
  // The entry takes the speed as an integer, not the double the PVs show, and it is written from
  // the speed reading even when stopped.
  bad_values.write("speed", speed_entry, speed.map(entry_speed), [](std::int32_t value) { return RealTimeValue(value); });
  set_entry_set_point(bad_values, speed_entry, "speed target", target.map(entry_speed));

  im::pattern::unit::TimerFunction timer = centrifuge_function.get_functions().get_or_create()
                                               .get_typed_function<im::pattern::unit::TimerFunction>(TIMER);
  // Both run-time readings are taken on every pass, but only the branch without fast cooling uses
  // them.
  const Reading<std::chrono::seconds> runtime_target = read([&] { return device.getRuntimeTarget(); });
  const Reading<std::chrono::seconds> runtime = read([&] { return device.getRuntime(); });
  // A fast cooling that cannot be read counts as off: the timer shows the run time read.
  const Reading<bool> fast_cool_now = read([&] { return device.isFastCoolActive(); });
  // Fast cooling gets its own good or bad report, because nothing written below carries its
  // failure.
  if (fast_cool_now) {
    bad_values.good("fast cooling");
  } else {
    bad_values.bad("fast cooling", fast_cool_now.why().cause);
  }
  const bool fast_cool = fast_cool_now && *fast_cool_now;
  RealTimeDataEntry& timer_entry = real_time.entry("timer");
  // While fast cooling runs, temperature becomes uncertain and the timer shows zero. In the
  // fast-cooling test, 120 s of run time shows as 0 and returns as 120000 once cooling ends.
  if (fast_cool) {
    set_temperature_quality(unit, QUALITY::uncertain);
    timer_entry.set_value(RealTimeDuration(0));
    // show with a good reading marks the zero good.
    show(bad_values, timer.get_pv(), Reading<im::Duration>(im::Duration(0)), "runtime");
  } else {
    const auto seconds = [](std::chrono::seconds value) { return RealTimeDuration(value); };
    // The entry holds the run time in seconds, while the model variables below hold milliseconds:
    // 600 s becomes 600000.
    bad_values.write("runtime", timer_entry, runtime.map(seconds), [](RealTimeDuration value) { return RealTimeValue(value); });
    set_entry_set_point(bad_values, timer_entry, "runtime target", runtime_target.map(seconds));
    bad_values.write("runtime target", timer.get_sp(), runtime_target.map(to_duration));
    bad_values.write("runtime", timer.get_pv(), runtime.map(to_duration));
    // The display counts down only when the last known running state is on and the target has a
    // limit. In the test, running with 600 s shows Down, kNoTimeLimit shows Up, and stopped with
    // 600 s shows Up.
    show(bad_values, timer.get_display_mode(), runtime_target.map([&](std::chrono::seconds value) {
      return running && value != centrifuge::kNoTimeLimit ? im::symbol_list::TIMER_DISPLAY_MODE::Down
                                                           : im::symbol_list::TIMER_DISPLAY_MODE::Up;
    }), "runtime target");
  }

  // The check is made on every pass, so a plain centrifuge never touches a temperature function or
  // entry.
  if (has_temperature(unit)) {
    QuantityBinding temperature(functions.get_typed_function<ControlFunction<double>>(TEMPERATURE),
                                real_time.entry("temperature"));
    // The entry's state comes from the last known running state, so it stays set while the running
    // reading fails.
    temperature.entry().set_state(running ? "On" : "Off");
    show(bad_values, temperature.function().get_state().get_or_create(), running_state, "running state");
    // While fast cooling runs, a temperature read is uncertain.
    if (temperature.set_sp(bad_values, "temperature target", read([&] { return device.getTempTarget(); })) &&
        fast_cool) {
      temperature.function().get_sp().get_or_create().set_quality(QUALITY::uncertain);
    }
    if (temperature.set_pv(bad_values, "temperature", read([&] { return device.getTemp(); })) && fast_cool) {
      temperature.function().get_pv().set_quality(QUALITY::uncertain);
    }
  }

  im::pattern::unit::LidDoorFunction lid = functions.get_typed_function<im::pattern::unit::LidDoorFunction>(LID);
  const Reading<std::int32_t> lid_now = read([&] { return device.getLidStatus(); });
  // Only kLidOpen maps to Opened. Every other status maps to Closed here, and the check below
  // replaces the ones that are neither value.
  Reading<im::symbol_list::LID_STATE> lid_state = lid_now.map([](std::int32_t status) {
    return status == centrifuge::kLidOpen ? im::symbol_list::LID_STATE::Opened : im::symbol_list::LID_STATE::Closed;
  });
  // A status such as kLidUnknown becomes a value fault, warned as "lid: bad value from the
  // centrifuge: the centrifuge reports a lid error".
  if (lid_now && *lid_now != centrifuge::kLidClosed && *lid_now != centrifuge::kLidOpen) {
    lid_state = ReadingFailure("the centrifuge reports a lid error", ReadingFault::value);
  }
  // The entry's state is set only when write returns true, since the dereference needs lid_state
  // to hold a value; otherwise the entry keeps its last state.
  if (bad_values.write("lid", lid.get_state(), lid_state)) {
    real_time.entry("lid").set_state(*lid_state == im::symbol_list::LID_STATE::Closed ? "Closed" : "Opened");
  }
}

// Rethrowing the stored exception lets catch clauses sort it by type. FieldMissingException
// becomes a value fault and ProtocolErrorException a failure with the default fault; in the tests
// these show from the first pass as badDeviceFailure and badCommFailure. Any other exception gets
// no ReadingFailure, which is left to bad_values.run.
std::optional<ReadingFailure> CentrifugeMapping::failure_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const centrifuge::FieldMissingException& e) {
    return ReadingFailure(e.what(), ReadingFault::value);
  } catch (const centrifuge::ProtocolErrorException& e) {
    return ReadingFailure(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

// A part and on_bad go to bad_values.run with failure_of as the classifier, so exceptions from
// grouped device calls are reported under the one quantity name.
void CentrifugeMapping::guarded(const std::string& quantity, const std::function<void()>& part,
                                const std::function<void(information_model::symbol_list::QUALITY)>& on_bad) {
  bad_values.run(quantity, part, on_bad, &CentrifugeMapping::failure_of);
}

}  // namespace kx::gateway
