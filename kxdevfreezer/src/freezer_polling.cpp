#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "freezer_mapping.hpp"
#include "kx/device/freezer/exceptions.hpp"
#include "kx/gateway/quantity_binding.hpp"
#include "kx/information_model/event/event.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace freezer = device::freezer;
using im::pattern::unit::ControlFunction;

namespace {

struct EventText {
  std::string message;
  std::string type_id;
  bool warning;
};

const std::map<std::uint32_t, EventText> M127_EVENTS = {
    {1, {"Cabinet temperature sensor failure. Refrigeration system shut down. Call service. [0, 1]", "M127.1", false}},
    {2, {"Condenser temperature sensor failure. Refrigeration system shut down. Call service. [0,2]", "M127.2", false}},
    {3,
     {"Heat exchanger temperature sensor failure. Refrigeration system shut down. Call service. [0,3]", "M127.3",
      false}},
    {4, {"Ambient temperature sensor failure. Call service. [0,4]", "M127.4", false}},
    {5, {"Fan failure. Refrigeration system shut down. Call service. [0,5]", "M127.5", false}},
    {6, {"First stage overpressure. Refrigeration system shut down. Call service. [0,6]", "M127.6", false}},
    {7, {"Second stage overpressure. Refrigeration system shut down. Call service. [0,7]", "M127.7", false}},
    {8, {"Battery voltage low. Set battery switch to \"I\" to charge. [0,8]", "M127.8", false}},
    {9, {"Please clean the filter.", "M127.9", true}},
    {10, {"Mains power failure. Check power supply to the device. [0,10]", "M127.10", false}},
    {11, {"First stage compressor failure. Refrigeration system shut down. Call service. [0,11]", "M127.11", false}},
    {12, {"Second stage compressor failure. Refrigeration system shut down. Call service. [0,12]", "M127.12", false}},
};

const std::map<std::uint8_t, EventText> B4874_FAULTS = {
    {2, {"Mains power failure. Check power supply to the device.", "B4874.2", false}},
    {3,
     {"Cabinet temperature sensor failure. Refrigeration system shut down  (E-01). Call service.", "B4874.3", false}},
    {4,
     {"Cascade condenser temperature sensor failure. Refrigeration system shut down (E-02). Call service.", "B4874.4",
      false}},
    {5,
     {"Air-cooled condensor temperature sensor failure. Refrigeration system shut down (E-03). Call service.",
      "B4874.5", false}},
    {6, {"Air-cooled temperature too high (E-04).", "B4874.6", false}},
    {7, {"Battery flat. Set battery switch to \"I\" to charge.", "B4874.7", false}},
    {8, {"Battery voltage low. Set battery switch to \"I\" to charge.", "B4874.8", false}},
    {11, {"Please clean the filter (E-05).", "B4874.9", true}},
};

/// Fault codes of a telegram freezer that put the unit into "Error".
bool is_error_fault(std::uint8_t code) { return code == 2 || code == 3 || code == 4 || code == 5 || code == 7; }

const std::string UNKNOWN_FAULT_PREFIX = "Unknown fault code: ";

/// One alarm delay of a telegram freezer, which reports none.
constexpr std::chrono::minutes TELEGRAM_ALARM_DELAY{30};

}  // namespace

std::optional<double> FreezerMapping::read_value(const std::string& field, const std::function<float()>& read) {
  std::string cause;
  try {
    const double value = read();
    if (std::isfinite(value)) {
      warned_values.erase(field);
      return value;
    }
    cause = "not a finite number";
  } catch (const freezer::DeviceValueError& e) {
    cause = e.what();
  }
  const auto warned = warned_values.find(field);
  if (warned == warned_values.end() || warned->second != cause) {
    log->warn("{} of freezer not readable: {}", field, cause);
    warned_values[field] = cause;
  }
  return std::nullopt;
}

namespace {

/// The value read well now, or the variable's quality bad for the pass (its last value stays).
void write_or_mark(im::pattern::Var<double> variable, const std::optional<double>& value) {
  if (value) variable.set(*value);
  variable.set_quality(value ? im::symbol_list::QUALITY::good : im::symbol_list::QUALITY::bad);
}

/// As above for an optional child; one never read well stays absent.
void write_or_mark(im::pattern::Optional<im::pattern::Var<double>> variable, const std::optional<double>& value) {
  if (value) {
    variable = *value;
  } else if (!variable.has_value()) {
    return;
  }
  variable->set_quality(value ? im::symbol_list::QUALITY::good : im::symbol_list::QUALITY::bad);
}

}  // namespace

void FreezerMapping::pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  check_serial_number();
  const auto control = [this] { return device.get_main_temperature_control(); };
  const std::optional<double> pv = read_value("process value", [&] { return control()->get_process_value(); });
  const std::optional<double> sp = read_value("set point", [&] { return control()->get_set_point(); });
  const std::optional<double> high =
      read_value("high alarm limit", [&] { return control()->get_high_alarm_limit(); });
  const std::optional<double> low = read_value("low alarm limit", [&] { return control()->get_low_alarm_limit(); });
  const std::unique_ptr<freezer::ISensor> ambient_sensor = device.get_ambient_temperature();

  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(im::Name(serial_number));
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  QuantityBinding temperature(functions.get_typed_function<ControlFunction<double>>(im::Name("Temperature")),
                              real_time.entry("temperature"));
  // A value that did not convert leaves its entry as it was and its variable marked bad.
  if (pv) temperature.entry().set_value(RealTimeValue(*pv));
  write_or_mark(temperature.function().get_pv(), pv);
  if (sp) temperature.entry().set_set_point(RealTimeValue(*sp));
  write_or_mark(temperature.function().get_sp(), sp);
  if (low && high) {
    temperature.entry().set_alert_limits(RealTimeLimits{RealTimeValue(*low), RealTimeValue(*high)});
    temperature.entry().set_warn_limits(RealTimeLimits{RealTimeValue(*low), RealTimeValue(*high)});
  }
  im::pattern::unit::AlarmMonitor<double> monitor = temperature.monitor();
  write_or_mark(monitor.get_alarm_low(), low);
  write_or_mark(monitor.get_warn_low(), low);
  write_or_mark(monitor.get_warn_high(), high);
  write_or_mark(monitor.get_alarm_high(), high);
  const freezer::PROTOCOL_TYPE protocol = device.get_protocol_type();
  if (protocol == freezer::PROTOCOL_TYPE::M127) {
    monitor.set_alarm_delay(im::saturated_duration(device.get_main_temperature_control()->get_remote_alarm_delay()));
  } else {
    monitor.set_alarm_delay(im::Duration(TELEGRAM_ALARM_DELAY));
  }

  if (ambient_sensor) {
    const std::optional<double> entry_value =
        read_value("ambient temperature", [&] { return ambient_sensor->get_process_value(); });
    if (entry_value) real_time.entry("ambient_temperature").set_value(RealTimeValue(*entry_value));
    ControlFunction<double> ambient =
        functions.get_typed_function<ControlFunction<double>>(im::Name("AmbientTemperature"));
    write_or_mark(ambient.get_pv(),
                  read_value("ambient temperature", [&] { return ambient_sensor->get_process_value(); }));
  }

  std::optional<bool> error;
  if (protocol == freezer::PROTOCOL_TYPE::M127) {
    error = device.any_component_error();
  } else if (const std::unique_ptr<freezer::IFault> fault = device.get_fault_state()) {
    const auto [code, known] = read_fault(*fault);
    if (known) {
      error = is_error_fault(code);
    }
  } else {
    error = false;
  }
  if (error) {
    unit.set_unit_state(*error ? im::symbol_list::UNIT_STATE::Error : im::symbol_list::UNIT_STATE::ManuallyRunning);
  }

  process_event_buffer(system, events);
  process_fault_state(system, events);
}

std::pair<std::uint8_t, bool> FreezerMapping::read_fault(freezer::IFault& fault) {
  try {
    const std::uint8_t code = fault.get_fault();
    warned_fault.reset();
    return {code, true};
  } catch (const std::logic_error& e) {
    std::string reply = e.what();
    if (reply.rfind(UNKNOWN_FAULT_PREFIX, 0) == 0) {
      reply.erase(0, UNKNOWN_FAULT_PREFIX.size());
    }
    if (warned_fault != reply) {
      log->warn("unknown fault code of freezer: {}", reply);
      warned_fault = reply;
    }
    std::uint8_t code = last_fault_code;
    try {
      code = static_cast<std::uint8_t>(std::stoul(reply) & 0xFFu);
    } catch (const std::exception&) {
      // Not a number: the last code stays.
    }
    return {code, false};
  } catch (const freezer::DeviceValueError& e) {
    // Not a number: the last code stays, and the unit state with it.
    if (warned_fault != e.what()) {
      log->warn("fault code of freezer not readable: {}", e.what());
      warned_fault = e.what();
    }
    return {last_fault_code, false};
  }
}

void FreezerMapping::raise(im::pattern::System& system, im::event::IEventDAO& events, bool warning,
                           const std::string& message, const std::string& type_id) {
  im::pattern::component::Device freezer_device =
      system.get_devices().get_or_create().get_device(im::Name(serial_number));
  im::event::Event event(freezer_device->get_absolute_path());
  event.timestamp = std::chrono::system_clock::now();
  event.priority = warning ? im::symbol_list::PRIORITY::Warn : im::symbol_list::PRIORITY::Error;
  event.message = message;
  event.type_id = type_id;
  events.add_event(event);
}

void FreezerMapping::process_event_buffer(im::pattern::System& system, im::event::IEventDAO& events) {
  const std::unique_ptr<freezer::IEvent> buffer = device.get_event_buffer();
  if (!buffer) {
    return;
  }
  const std::optional<std::uint32_t> code = buffer->next_event_code();
  if (!code) {
    waiting_at_build = 0;
    return;
  }
  if (waiting_at_build > 0) {
    --waiting_at_build;
    return;
  }
  const auto text = M127_EVENTS.find(*code);
  if (text == M127_EVENTS.end()) {
    log->warn("unknown freezer event code: {}", *code);
    return;
  }
  raise(system, events, text->second.warning, text->second.message, text->second.type_id);
}

void FreezerMapping::process_fault_state(im::pattern::System& system, im::event::IEventDAO& events) {
  const std::unique_ptr<freezer::IFault> fault = device.get_fault_state();
  if (!fault) {
    return;
  }
  const auto [code, known] = read_fault(*fault);
  if (known && code != last_fault_code) {
    const auto text = B4874_FAULTS.find(code);
    if (text != B4874_FAULTS.end()) {
      raise(system, events, text->second.warning, text->second.message, text->second.type_id);
    }
  }
  last_fault_code = code;
}

}  // namespace kx::gateway
