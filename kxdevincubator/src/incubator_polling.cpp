/*
 * Runs one polling pass over the incubator's model and raises the device's own events. Each
 * quantity is written inside guarded. A value fault in one part marks that part's variables bad
 * through its on_bad callback, and the next part still runs. A lost device or a failed transfer
 * ends the whole pass. StateEdge members carry alarm states from pass to pass, so fault and
 * sensor-error events fire only when that state is entered. The pass relies on build having
 * created the functions and real-time entries it looks up, and on the installed flags build
 * stored.
 */
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "incubator_mapping.hpp"
#include "kx/gateway/date_time_converter.hpp"
#include "kx/kxdevincubator/incubator_device_service.hpp"
#include "kx/gateway/quantity_binding.hpp"
#include "kx/information_model/event/event.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"

namespace kx::gateway {

namespace {

namespace im = information_model;
namespace unit = im::pattern::unit;
namespace symbol_list = im::symbol_list;
using device::incubator::AlarmState;
using incubator_detail::to_state;

// Indexed by the numeric sensor state. Index 0 and index 3 both give good, and at() throws
// out_of_range past index 5.
const std::array<symbol_list::QUALITY, 6> SENSOR_STATE_TO_QUALITY = {
    symbol_list::QUALITY::good,           symbol_list::QUALITY::badOutOfService, symbol_list::QUALITY::badDeviceFailure,
    symbol_list::QUALITY::good,           symbol_list::QUALITY::badCommFailure,  symbol_list::QUALITY::badNotConnected};

// Severities kept per facility.
const std::array<std::array<bool, 7>, 3> KEPT_EVENTS = {{
    {false, true, true, true, true, true, true},
    {false, false, false, true, true, true, true},
    {false, false, false, true, true, true, true},
}};

void raise_service_event(im::event::IEventDAO& event_dao, const im::Item& context, symbol_list::PRIORITY priority,
                         const char* message, const char* type_id) {
  // The event is placed at the context item's absolute path and stamped with the local clock, not
  // the device's.
  im::event::Event event(context.get_absolute_path());
  event.timestamp = std::chrono::system_clock::now();
  event.priority = priority;
  event.message = message;
  event.type_id = type_id;
  event_dao.add_event(event);
}

// The device's own alarm of a function: its event, once per episode, and the aggregate state.
struct DeviceAlarm {
  symbol_list::PRIORITY priority;
  const char* message;
  const char* type_id;
  symbol_list::AGGREGATE_ALARM_STATE aggregate;
};

// The alarm state the device reports for a function: a limit state goes to the monitor, a fault or
// sensor error raises its event when the previous pass had another state.
void write_alarm_state(QuantityBinding& quantity, AlarmState state, StateEdge<AlarmState>& edge,
                       im::event::IEventDAO& event_dao, const DeviceAlarm& fault, const DeviceAlarm& sensor_error) {
  unit::ControlFunction<double>& function = quantity.function();
  // Every state updates the edge, limit states included, so a fault after a high alarm counts as
  // entered again. For example, passes reporting fault, fault, none, fault raise events on the
  // first and the fourth.
  const bool entered = edge.update(state);
  if (state == AlarmState::none || state == AlarmState::low || state == AlarmState::high) {
    const bool idle = state == AlarmState::none;
    quantity.monitor().set_alarm_state(idle ? symbol_list::ALARM_STATE::Idle
                                            : state == AlarmState::low ? symbol_list::ALARM_STATE::AlarmLow
                                                                       : symbol_list::ALARM_STATE::AlarmHigh);
    function.set_aggregate_alarm_state(idle ? symbol_list::AGGREGATE_ALARM_STATE::Idle
                                            : symbol_list::AGGREGATE_ALARM_STATE::Alarm);
  } else if (state == AlarmState::fault || state == AlarmState::sensor_error) {
    const DeviceAlarm& alarm = state == AlarmState::fault ? fault : sensor_error;
    if (entered) {
      raise_service_event(event_dao, *function, alarm.priority, alarm.message, alarm.type_id);
    }
    function.set_aggregate_alarm_state(alarm.aggregate);
  }
}

// The monitor of a quantity that is on, with its limits and the delay after the door opened; a
// limit that is not a finite number is a bad value of the quantity.
void write_alarm_limits(QuantityBinding& quantity, const device::incubator::ValueRange& range,
                        const std::optional<im::Duration>& delay, bool high_first) {
  // Checked before any write, so a NaN limit leaves the monitor untouched. BadValueError is a
  // value fault, so guarded marks the quantity bad.
  if (!std::isfinite(range.min) || !std::isfinite(range.max)) {
    throw device::incubator::BadValueError("alarm limit not a finite number");
  }
  const bool on = quantity.is_on();
  unit::AlarmMonitor<double> monitor = quantity.monitor();
  // The monitor is enabled only while the quantity is on.
  monitor.set_enabled(on);
  quantity.set_alarm_limits(range.min, range.max, on, high_first);
  // No delay when its reading failed this pass, so the monitor keeps the last delay it had.
  if (delay) {
    monitor.set_alarm_delay(*delay);
  }
}

// What a control function shows besides its measured and set values: its state, its alarm
// monitor's state and limits and its aggregate alarm state, with the quality of their readings.
void mark_controls(unit::ControlFunction<double> function, symbol_list::QUALITY quality) {
  // Only variables that already exist get the quality; optional ones that were never created are
  // skipped.
  if (auto state = function.get_state(); state.has_value()) {
    (*state).set_quality(quality);
  }
  if (auto aggregate = function.get_aggregate_alarm_state(); aggregate.has_value()) {
    (*aggregate).set_quality(quality);
  }
  if (auto monitor = function.get_alarm_monitor(); monitor.has_value()) {
    (*monitor).get_alarm_state().set_quality(quality);
    for (auto limit : {(*monitor).get_alarm_low(), (*monitor).get_alarm_high()}) {
      if (limit.has_value()) {
        (*limit).set_quality(quality);
      }
    }
  }
}

// A limit alarm of the device into the monitor; other states leave it.
void write_limit_alarm(unit::AlarmMonitor<double> monitor, AlarmState state) {
  switch (state) {
    case AlarmState::none: monitor.set_alarm_state(symbol_list::ALARM_STATE::Idle); break;
    case AlarmState::low: monitor.set_alarm_state(symbol_list::ALARM_STATE::AlarmLow); break;
    case AlarmState::high: monitor.set_alarm_state(symbol_list::ALARM_STATE::AlarmHigh); break;
    // Fault and sensor error leave the monitor state unchanged.
    default: break;
  }
}

}  // namespace

void IncubatorMapping::pass(im::pattern::System& system, im::event::IEventDAO& event_dao, RealTimeData& real_time) {
  // Cached on the first pass, separately from the copy build keeps.
  if (!pass_serial_number) {
    pass_serial_number = device.get_serial_number();
  }
  const im::Name serial(*pass_serial_number);
  std::optional<im::Duration> door_delay;
  // A failed delay reading marks nothing. door_delay stays empty and the monitors keep their
  // earlier delay.
  guarded(
      "alarm delay", [&] { door_delay = im::saturated_duration(device.get_alarm_delay_after_door_open()); },
      [](symbol_list::QUALITY) {});

  unit::Unit unit_component = system.get_units().get_or_create().get_unit(serial);
  im::pattern::component::Device device_component = system.get_devices().get_or_create().get_device(serial);

  // Decided on the first pass only.
  if (!pass_copies_nickname) {
    pass_copies_nickname = device.get_nickname().has_value();
  }
  if (*pass_copies_nickname) {
    const std::string nickname = device.get_nickname().value();
    // The framework is told the device's nickname on every pass.
    nickname_reported(nickname);
    auto device_name = device_component.get_name();
    // A name is written only when it differs, so an unchanged nickname leaves the model unchanged
    // on each pass.
    if (!device_name.has_value() || (*device_name).get() != nickname) {
      device_component.set_name(nickname);
    }
    auto unit_name = unit_component.get_name();
    if (!unit_name.has_value() || (*unit_name).get() != nickname) {
      unit_component.set_name(nickname);
    }
  }

  // A device state that cannot be read leaves the unit state as it was, bad.
  guarded(
      "device state",
      [&] {
        const std::optional<device::incubator::DeviceState> device_state = device.get_device_state();
        if (device_state) {
          // A reported state 5 gives ManuallyRunning, 3 gives Error, and any other value gives
          // Off.
          unit_component.set_unit_state(*device_state == 5   ? symbol_list::UNIT_STATE::ManuallyRunning
                                        : *device_state == 3 ? symbol_list::UNIT_STATE::Error
                                                             : symbol_list::UNIT_STATE::Off);
        } else {
          // These edges still hold the previous pass's alarm states, because the agitation and
          // temperature parts run later in this pass.
          const bool failed = agitation_alarm.previous() == AlarmState::fault ||
                              temperature_alarm.previous() == AlarmState::sensor_error;
          unit_component.set_unit_state(failed ? symbol_list::UNIT_STATE::Error
                                               : symbol_list::UNIT_STATE::ManuallyRunning);
        }
        unit_component.get_unit_state().set_quality(symbol_list::QUALITY::good);
      },
      [&](symbol_list::QUALITY quality) { unit_component.get_unit_state().set_quality(quality); });

  // Assumes build created the functions; the lookups below likewise expect the functions and
  // real-time entries build made.
  unit::Functions functions = *unit_component.get_functions();
  // Each quantity: its process value and set point as read, each through the writer under its
  // own name; the rest of its part (state, alarm limits and states) good once written, and with
  // the bad quality when a reading of the part fails.
  const auto quantity = [&](const char* function, const char* entry) {
    return QuantityBinding(functions.get_typed_function(im::Name(function)), real_time.entry(entry), 3);
  };
  const auto controls_bad = [&](const char* function) {
    // Captures functions by reference, so the callback is valid only during this pass.
    return [&functions, function](symbol_list::QUALITY quality) {
      mark_controls(functions.get_typed_function(im::Name(function)), quality);
    };
  };
  // The writer logs and qualifies a failed PV or SP under its own name, such as "CO2 PV", without
  // ending the part; it returns whether the value was proper.
  const auto write_pv = [&](QuantityBinding& binding, const std::string& function, auto&& reading) {
    return binding.set_pv(bad_values, function + " PV", read(reading));
  };
  const auto write_sp = [&](QuantityBinding& binding, const std::string& function, auto&& reading) {
    return binding.set_sp(bad_values, function + " SP", read(reading));
  };

  // Temperature.
  guarded("Temperature", [&] {
    QuantityBinding temperature = quantity("Temperature", "temperature");
    write_sp(temperature, "Temperature", [&] { return device.get_temperature_sp(); });
    write_pv(temperature, "Temperature", [&] { return device.get_temperature_pv(); });
    temperature.set_state(to_state(device.get_temperature_controller_state()));
    // Temperature and CO2 pass high_first as true; O2 and agitation pass false.
    write_alarm_limits(temperature, device.get_temperature_alarm_range(), door_delay, true);
    write_alarm_state(temperature, device.get_temperature_alarm_state(), temperature_alarm, event_dao,
                      {symbol_list::PRIORITY::Error, "Overtemp cutout", "CO2I.1",
                       symbol_list::AGGREGATE_ALARM_STATE::Alarm},
                      {symbol_list::PRIORITY::Error, "Temperature sensor error.", "CO2I.2",
                       symbol_list::AGGREGATE_ALARM_STATE::Alarm});
    // Marked good last, so only a part that ran to its end leaves its controls good.
    mark_controls(temperature.function(), symbol_list::QUALITY::good);
  }, controls_bad("Temperature"));

  if (co2_installed) guarded("CO2", [&] {
    QuantityBinding co2 = quantity("CO2", "co2");
    co2.set_state(to_state(device.get_co2_controller_state()));
    write_sp(co2, "CO2", [&] { return device.get_co2_sp(); });
    const bool proper = write_pv(co2, "CO2", [&] { return device.get_co2_pv(); });
    const std::optional<device::incubator::SensorState> sensor = device.get_co2_sensor_state();
    // The sensor's state qualifies a proper reading; a bad one stays bad.
    if (proper && sensor) {
      co2.function().get_pv().set_quality(
          SENSOR_STATE_TO_QUALITY.at(static_cast<std::size_t>(static_cast<std::uint32_t>(*sensor))));
    }
    write_alarm_limits(co2, device.get_co2_alarm_range(), door_delay, true);
    // A low gas pressure fault only warns in the aggregate; an autozero error alarms.
    write_alarm_state(co2, device.get_co2_alarm_state(), co2_alarm, event_dao,
                      {symbol_list::PRIORITY::Warn, "CO2 gas pressure too low: check CO2 supply", "CO2I.4",
                       symbol_list::AGGREGATE_ALARM_STATE::Warn},
                      {symbol_list::PRIORITY::Error, "CO2 Autozero error", "CO2I.3",
                       symbol_list::AGGREGATE_ALARM_STATE::Alarm});
    mark_controls(co2.function(), symbol_list::QUALITY::good);
  }, controls_bad("CO2"));

  if (o2_installed) guarded("O2", [&] {
    QuantityBinding o2 = quantity("O2", "o2");
    o2.set_state(to_state(device.get_o2_controller_state()));
    write_sp(o2, "O2", [&] { return device.get_o2_sp(); });
    write_pv(o2, "O2", [&] { return device.get_o2_pv(); });
    write_alarm_limits(o2, device.get_o2_alarm_range(), door_delay, false);
    // O2 has no device alarm events; only its limit states reach the monitor.
    write_limit_alarm(o2.monitor(), device.get_o2_alarm_state());
    mark_controls(o2.function(), symbol_list::QUALITY::good);
  }, controls_bad("O2"));

  if (rh_installed) guarded("RH", [&] {
    QuantityBinding rh = quantity("RH", "rh");
    rh.set_state(to_state(device.get_rh_controller_state()));
    // RH has no set point to write.
    write_pv(rh, "RH", [&] { return device.get_rh_pv(); });
    RealTimeDataEntry& entry = rh.entry();
    const bool on = rh.is_on();
    entry.set_alerting_enabled(on);
    unit::AlarmMonitor<double> monitor = rh.monitor();
    monitor.set_enabled(on);
    if (door_delay) {
      monitor.set_alarm_delay(*door_delay);
    }
    // -1.0 stands for a limit the device does not have.
    const device::incubator::ValueRange range = device.get_rh_alarm_range();
    // Checked before any limit is written, as in write_alarm_limits.
    if (!std::isfinite(range.min) || !std::isfinite(range.max)) {
      throw device::incubator::BadValueError("alarm limit not a finite number");
    }
    // Real-time alert limits need both ends. For example, min 30 and max -1 set only the monitor's
    // low alarm.
    if (range.min != -1.0 && range.max != -1.0) {
      entry.set_alert_limits(RealTimeLimits{RealTimeValue(range.min), RealTimeValue(range.max)});
      entry.set_alerting_enabled(on);
    }
    if (range.min != -1.0) {
      monitor.set_alarm_low(range.min);
    }
    if (range.max != -1.0) {
      monitor.set_alarm_high(range.max);
    }
    const AlarmState state = device.get_rh_alarm_state();
    // A high state is not written for RH, so the monitor keeps its previous state.
    if (state != AlarmState::high) {
      write_limit_alarm(monitor, state);
    }
    mark_controls(rh.function(), symbol_list::QUALITY::good);
  }, controls_bad("RH"));

  if (agitation_installed) guarded("Agitation", [&] {
    QuantityBinding agitation = quantity("Agitation", "agitation");
    agitation.set_state(to_state(device.get_agitation_controller_state()));
    write_sp(agitation, "Agitation", [&] { return device.get_agitation_sp(); });
    write_pv(agitation, "Agitation", [&] { return device.get_agitation_pv(); });
    const bool on = agitation.is_on();
    write_alarm_limits(agitation, device.get_agitation_alarm_range(), door_delay, false);
    const AlarmState state = device.get_agitation_alarm_state();
    write_limit_alarm(agitation.monitor(), state);
    // The edge keeps only none and fault, so the sequence fault, low, fault raises one event; the
    // low state is never recorded.
    if (state == AlarmState::none) {
      agitation_alarm.update(state);
    } else if (state == AlarmState::fault && agitation_alarm.update(state)) {
      raise_service_event(event_dao, *agitation.function(), symbol_list::PRIORITY::Error, "Agitation error",
                          "CO2I.5");
    }

    unit::Functions timers = *agitation.function().get_functions();
    unit::TimerFunction timer(timers.get_function(im::Name("TimerFunction")).get_domain());
    RealTimeDataEntry& timer_entry = real_time.entry("timer");
    const std::chrono::minutes timer_sp = device.get_agitation_timer_sp();
    // The real-time entry takes seconds (minutes times 60), while the model timer gets the minute
    // count through saturated_duration with the factor 60000.
    timer_entry.set_set_point(RealTimeValue(RealTimeDuration(static_cast<double>(timer_sp.count()) * 60.0)));
    timer.set_sp(im::saturated_duration(timer_sp.count(), 60000));
    timer.get_sp().set_quality(symbol_list::QUALITY::good);
    // While agitation is off, the device's timer PV is not read and zero is shown.
    if (on) {
      const std::chrono::minutes timer_pv = device.get_agitation_timer_pv();
      timer_entry.set_value(RealTimeValue(RealTimeDuration(static_cast<double>(timer_pv.count()) * 60.0)));
      timer.set_pv(im::saturated_duration(timer_pv.count(), 60000));
    } else {
      timer_entry.set_value(RealTimeValue(RealTimeDuration(0.0)));
      timer.set_pv(im::Duration(0));
    }
    timer.get_pv().set_quality(symbol_list::QUALITY::good);
    mark_controls(agitation.function(), symbol_list::QUALITY::good);
  }, [&](symbol_list::QUALITY quality) {
    controls_bad("Agitation")(quality);
    // The timer is read in the same part: what it shows of this pass is as bad.
    unit::ControlFunction<double> agitation = functions.get_typed_function(im::Name("Agitation"));
    unit::TimerFunction timer((*agitation.get_functions()).get_function(im::Name("TimerFunction")).get_domain());
    timer.get_sp().set_quality(quality);
    timer.get_pv().set_quality(quality);
    RealTimeDataEntry& timer_entry = real_time.entry("timer");
    // The real-time value is dropped. The set point is dropped too, and the metadata change is
    // flagged only when a set point existed.
    timer_entry.value.reset();
    if (timer_entry.set_point) {
      timer_entry.set_point.reset();
      timer_entry.metadata_changed = true;
    }
  });

  // Door.
  guarded("Door", [&] {
    unit::LidDoorFunction door(functions.get_function(im::Name("Door")).get_domain());
    // The door's open state is read separately for the model and for the real-time entry below.
    door.set_state(device.is_door_open() ? symbol_list::LID_STATE::Opened : symbol_list::LID_STATE::Closed);
    door.get_state().set_quality(symbol_list::QUALITY::good);
    RealTimeDataEntry& entry = real_time.entry("door");
    entry.set_state(device.is_door_open() ? "Opened" : "Closed");
    unit::AlarmMonitor<im::Duration> monitor = door.get_alarms().get_alarm_monitor(im::Name("Time"));
    monitor.set_alarm_delay(im::saturated_duration(device.get_door_open_time_alarm()));
    // A door alarm shows as WarnHigh in both the monitor and the real-time entry.
    if (device.get_door_alarm_state()) {
      monitor.set_alarm_state(symbol_list::ALARM_STATE::WarnHigh);
      entry.set_alert_state("WarnHigh");
    } else {
      monitor.set_alarm_state(symbol_list::ALARM_STATE::Idle);
      entry.set_alert_state("Idle");
    }
  }, [&functions](symbol_list::QUALITY quality) {
    // Only the lid state is marked bad; the monitor keeps what it had.
    unit::LidDoorFunction(functions.get_function(im::Name("Door")).get_domain()).get_state().set_quality(quality);
  });

  if (humidity_tray_sensor_installed) guarded("WaterLevel", [&] {
    unit::ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION> water_level =
        functions.get_typed_function<unit::ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>>(
            im::Name("WaterLevel"));
    RealTimeDataEntry& entry = real_time.entry("water_level");
    // Created on the first pass, since build made no monitor for the water level.
    unit::AlarmMonitor<symbol_list::QUALITATIVE_QUANTIFICATION> monitor = water_level.get_alarm_monitor().get_or_create();
    // An empty tray gives Low with WarnLow; otherwise the level is Ok and the alarm Idle.
    if (device.is_humidity_tray_empty()) {
      entry.set_alert_state("WarnLow");
      monitor.set_alarm_state(symbol_list::ALARM_STATE::WarnLow);
      water_level.set_pv(symbol_list::QUALITATIVE_QUANTIFICATION::Low);
    } else {
      entry.set_alert_state("Idle");
      monitor.set_alarm_state(symbol_list::ALARM_STATE::Idle);
      water_level.set_pv(symbol_list::QUALITATIVE_QUANTIFICATION::Ok);
    }
    water_level.get_pv().set_quality(symbol_list::QUALITY::good);
  }, [&functions](symbol_list::QUALITY quality) {
    functions.get_typed_function<unit::ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>>(im::Name("WaterLevel"))
        .get_pv()
        .set_quality(quality);
  });

  std::vector<device::incubator::QualificationState> qualification_states;
  // A failed reading leaves the list empty, so no task is updated this pass and none is marked
  // bad.
  guarded("qualification", [&] { qualification_states = device.get_qualification_states(); },
          [](symbol_list::QUALITY) {});
  for (const device::incubator::QualificationState& record : qualification_states) {
    // A kind missing from QUALIFICATION_NAMES throws out_of_range, which is not a reading failure
    // and ends the pass.
    const auto& [name, display] = QUALIFICATION_NAMES.at(static_cast<std::int32_t>(record.type));
    // Expects the task build registered for this kind.
    im::pattern::component::RecurringTask task =
        device_component.get_recurring_task(im::Name(name), im::pattern::component::Device::VENDOR);
    task.set_last_result(record.state ? symbol_list::RECURRING_TASK_RESULT::Passed
                                      : symbol_list::RECURRING_TASK_RESULT::Failed);
    task.set_enabled(true);
    task.set_calendar_enabled(false);
    task.set_calendar_last(std::chrono::time_point_cast<im::TimePoint::duration>(record.timestamp));
    task.set_item_name(display);
  }

  // A failure while fetching events marks nothing and ends only this part.
  guarded("events", [&] { raise_device_events(system, event_dao); }, [](symbol_list::QUALITY) {});
}

std::optional<ReadingFailure> IncubatorMapping::failure_of(std::exception_ptr failure) {
  // Catch clauses are tried in order, so the listed kinds are matched before the general
  // IncubatorException. A closed connection, a JSON-RPC error, a communication error or any other
  // exception gives none, so it passes on.
  try {
    std::rethrow_exception(failure);
  } catch (const device::incubator::DeviceConnectionClosed&) {
  } catch (const device::incubator::JsonRpcError&) {
  } catch (const device::incubator::BadValueError& e) {
    return ReadingFailure(e.what(), ReadingFault::value);
  } catch (const device::incubator::CommunicationError&) {
  } catch (const device::incubator::IncubatorException& e) {
    return ReadingFailure(e.what(), ReadingFault::value);  // a value the device itself marks as faulty
  } catch (...) {
  }
  return std::nullopt;
}

void IncubatorMapping::guarded(const std::string& quantity, const std::function<void()>& part,
                               const std::function<void(symbol_list::QUALITY)>& on_bad) {
  // All guarded parts share one ReadingWriter, which counts warnings per quantity and cause.
  bad_values.run(quantity, part, on_bad, &IncubatorMapping::failure_of);
}

void IncubatorMapping::raise_device_events(im::pattern::System& system, im::event::IEventDAO& event_dao) {
  // Cached on first use, separately from the build and pass copies.
  if (!events_serial_number) {
    events_serial_number = device.get_serial_number();
  }
  const im::Name serial(*events_serial_number);
  im::pattern::component::Device device_component = system.get_devices().get_or_create().get_device(serial);
  unit::Unit unit_component = system.get_units().get_or_create().get_unit(serial);

  const std::optional<device::incubator::TimePoint> device_time = device.get_date();
  // The device's clock is the converter's reference; without a device date the local time stands
  // in.
  const DateTimeConverter converter(
      device_time ? *device_time
                  : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));

  // The events are confirmed to the device already: every one of them is raised.
  for (const device::incubator::Event& fetched : device.get_events()) {
    // Known means facility below 3 and severity below 7. An event with facility 5 is unknown,
    // logged, and raised as Error instead of dropped.
    const bool known = fetched.facility < KEPT_EVENTS.size() && fetched.severity < KEPT_EVENTS[0].size();
    if (known && !KEPT_EVENTS[fetched.facility][fetched.severity]) {
      continue;
    }
    if (!known) {
      log->warn("device event {}: unknown facility {} or severity {}, raised as error", fetched.number,
                              fetched.facility, fetched.severity);
    }

    const char* function_name = nullptr;
    // Event numbers map to functions by range; for example 215 falls in the CO2 range and 460 in
    // the water-level range.
    if (fetched.number >= 100 && fetched.number <= 199) {
      function_name = "Temperature";
    } else if (fetched.number >= 200 && fetched.number <= 299) {
      function_name = "CO2";
    } else if (fetched.number >= 300 && fetched.number <= 399) {
      function_name = "O2";
    } else if (fetched.number >= 400 && fetched.number <= 449) {
      function_name = "RH";
    } else if (fetched.number >= 450 && fetched.number <= 499) {
      function_name = "WaterLevel";
    }
    // A function or task this model lacks leaves the device as the context.
    im::AbsolutePath context = device_component->get_absolute_path();
    if (function_name != nullptr) {
      auto functions = unit_component.get_functions();
      if (functions.has_value() && (*functions).has_function(im::Name(function_name))) {
        context = (*functions).get_typed_function<unit::Function>(im::Name(function_name))->get_absolute_path();
      }
    } else if (fetched.number >= 750 && fetched.number <= 799) {
      const im::Name task(QUALIFICATION_NAMES.at(3).first);
      if (device_component.has_recurring_task(task, im::pattern::component::Device::VENDOR)) {
        context = device_component.get_recurring_task(task, im::pattern::component::Device::VENDOR)
                      ->get_absolute_path();
      }
    }

    im::event::Event event(context);
    event.timestamp = std::chrono::time_point_cast<im::TimePoint::duration>(converter.convert(fetched.timestamp));
    if (!known) {
      event.priority = symbol_list::PRIORITY::Error;
    } else if (fetched.severity <= 1) {
      event.priority = symbol_list::PRIORITY::Info;
    } else if (fetched.severity == 2) {
      event.priority = symbol_list::PRIORITY::Notice;
    } else if (fetched.severity == 3) {
      event.priority = symbol_list::PRIORITY::Warn;
    } else if (fetched.severity == 4) {
      event.priority = fetched.facility == 0 ? symbol_list::PRIORITY::Alarm : symbol_list::PRIORITY::Error;
    } else {
      event.priority = symbol_list::PRIORITY::Error;
    }
    event.message = fetched.text;
    event.subclass = "unspecified";
    // The infix depends on whether the number is at most 900; for example number 215 gives the
    // type id "3161FW.215".
    event.type_id = fmt::format("316{}.{}", fetched.number <= 900 ? "1FW" : "4UI", fetched.number);
    event_dao.add_event(event);
  }
}

}  // namespace kx::gateway
