/*
 * Runs one polling pass over a freezer, writing its readings into the model and the real-time
 * entries, and turns the freezer's event and fault codes into events. pass first takes every
 * reading through PassReads, which stops asking after a failed exchange. It then writes each
 * reading, good or failed, through the writer, and rethrows the exchange's exception only at the
 * end. M127 freezers deliver events from a buffer, one code per pass, after skipping the backlog
 * counted at build. Telegram freezers report a fault code whose changes raise events and whose
 * value sets the unit state, with last_fault_code carried across passes.
 */
#include <chrono>
#include <cmath>
#include <exception>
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

// warning picks Warn over Error priority in raise.
struct EventText {
  std::string message;
  std::string type_id;
  bool warning;
};

// M127 buffer codes; 9 is the only warning, and a code not listed is logged and raises nothing.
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

// Telegram fault codes; a code not listed, such as 0, raises no event when it appears, though
// last_fault_code still follows it.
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

// read_fault strips this start of the library's text before parsing the number.
const std::string UNKNOWN_FAULT_PREFIX = "Unknown fault code: ";

/// One alarm delay of a telegram freezer, which reports none.
constexpr std::chrono::minutes TELEGRAM_ALARM_DELAY{30};

/// A temperature of the freezer: a value failure when the reply's field does not convert or the
/// number is not finite; a failed exchange passes on.
template <typename Read>
Reading<double> temperature_of(Read&& read) {
  try {
    const double value = read();
    // NaN or infinity in a well-formed reply is a value fault, not a failed exchange, so the pass
    // goes on asking.
    if (!std::isfinite(value)) return Reading<double>::failed("not a finite number", ReadingFault::value);
    return value;
  } catch (const freezer::DeviceValueError& e) {
    return Reading<double>::failed(e.what(), ReadingFault::value);
  }
}

/// The readings of one pass, in the order the freezer is asked. After a failed exchange nothing
/// more is asked, and the reading taken just before it counts as failed too: the exchange may
/// have failed on that reading's own reply, late behind a foreign one that was taken for it.
class PassReads {
 public:
  /// slot := read(), unless the pass has stopped.
  template <typename T, typename Read>
  void take(std::optional<Reading<T>>& slot, Read&& read) {
    if (failure) return;
    try {
      slot = read();
      // Only the latest good take can be doubted, through a reference to its slot. A take whose
      // own read throws leaves doubt on the previous slot. Example: pv and sp are read and the
      // high limit's exchange fails: sp turns failed, high, low and everything after stay empty,
      // and pv stays good.
      doubt = [&slot](const ReadingFailure& why) { slot = Reading<T>(why); };
    } catch (const freezer::DeviceConnectionError& e) {
      stop(e);
    }
  }
  /// Exchanges that give no reading of their own (identity, events), unless the pass has stopped.
  template <typename Step>
  void run(Step&& step) {
    // doubt is left as it is, so a failed identity or event exchange also doubts the last reading
    // taken before it.
    if (failure) return;
    try {
      step();
    } catch (const freezer::DeviceConnectionError& e) {
      stop(e);
    }
  }
  /// The reading, or the pass's failure when it stopped before it.
  template <typename T>
  Reading<T> of(const std::optional<Reading<T>>& slot) const {
    // An empty slot is valid only after a stop, since *failure is read then; pass either fills or
    // skips every slot it asks for, and the telegram alarm delay is set directly.
    return slot ? *slot : Reading<T>(*failure);
  }
  /// Throws the failed exchange's exception, if any.
  void rethrow() const {
    // The exception_ptr keeps the original exception type for the caller.
    if (error) std::rethrow_exception(error);
  }

 private:
  // Only DeviceConnectionError stops the pass softly; any exception not caught as one leaves pass
  // at once, before anything is written.
  void stop(const freezer::DeviceConnectionError& e) {
    failure = ReadingFailure(e.what());
    error = std::current_exception();
    if (doubt) doubt(*failure);
  }

  std::optional<ReadingFailure> failure;
  std::exception_ptr error;
  std::function<void(const ReadingFailure&)> doubt;
};

/// Both limits or neither in the entry: a limit the pass could not read takes its pair out.
void write_limits(RealTimeDataEntry& entry, const Reading<double>& low, const Reading<double>& high) {
  // Alert and warn limits both take the alarm pair; pass never reads the device's own warn limits.
  if (low.ok() && high.ok()) {
    entry.set_alert_limits(RealTimeLimits{RealTimeValue(*low), RealTimeValue(*high)});
    entry.set_warn_limits(RealTimeLimits{RealTimeValue(*low), RealTimeValue(*high)});
  } else if (entry.alert_limits || entry.warn_limits) {
    entry.alert_limits.reset();
    entry.warn_limits.reset();
    entry.metadata_changed = true;
  }
}

/// An optional child: created by a proper reading; one never read well stays absent.
template <typename V>
void write_optional(ReadingWriter& writer, const std::string& quantity, im::pattern::Optional<im::pattern::Var<V>> child,
                    const Reading<V>& reading) {
  // Once the child exists it is always written, so a later failure shows on it as bad; before that
  // the failure goes to the writer by quantity name only.
  if (reading.ok() || child.has_value()) {
    writer.write(quantity, child.get_or_create(), reading);
  } else {
    writer.bad(quantity, reading.why().cause);
  }
}

}  // namespace

Reading<im::symbol_list::UNIT_STATE> FreezerMapping::read_unit_state() {
  using im::symbol_list::UNIT_STATE;
  // The component flag is one exchange; a DeviceConnectionError from it reaches PassReads.
  if (device.get_protocol_type() == freezer::PROTOCOL_TYPE::M127) {
    return device.any_component_error() ? UNIT_STATE::Error : UNIT_STATE::ManuallyRunning;
  }
  const std::unique_ptr<freezer::IFault> fault = device.get_fault_state();
  // A telegram freezer without a fault component never reports Error.
  if (!fault) return UNIT_STATE::ManuallyRunning;
  const FaultReading code = read_fault(*fault);
  // An unknown fault code makes the unit state itself a value failure rather than Error.
  if (!code.known) return Reading<UNIT_STATE>::failed(code.cause, ReadingFault::value);
  return is_error_fault(code.code) ? UNIT_STATE::Error : UNIT_STATE::ManuallyRunning;
}

void FreezerMapping::pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  const freezer::PROTOCOL_TYPE protocol = device.get_protocol_type();
  const bool modbus = protocol == freezer::PROTOCOL_TYPE::M127;
  // Each call asks the device for a fresh control object.
  const auto control = [this] { return device.get_main_temperature_control(); };
  PassReads reads;
  std::optional<Reading<double>> pv, sp, high, low, ambient_entry, ambient;
  std::optional<Reading<im::Duration>> alarm_delay;
  std::optional<Reading<im::symbol_list::UNIT_STATE>> unit_state;
  reads.run([&] { check_serial_number(); });
  reads.take(pv, [&] { return temperature_of([&] { return control()->get_process_value(); }); });
  reads.take(sp, [&] { return temperature_of([&] { return control()->get_set_point(); }); });
  // High is read before low, so a failed low exchange also turns high failed.
  reads.take(high, [&] { return temperature_of([&] { return control()->get_high_alarm_limit(); }); });
  reads.take(low, [&] { return temperature_of([&] { return control()->get_low_alarm_limit(); }); });
  const std::unique_ptr<freezer::ISensor> ambient_sensor = device.get_ambient_temperature();
  if (modbus) {
    reads.take(alarm_delay,
               [&] { return Reading<im::Duration>(im::saturated_duration(control()->get_remote_alarm_delay())); });
  } else {
    // Fixed and not taken through reads, so no failed exchange can doubt it.
    alarm_delay = Reading<im::Duration>(im::Duration(TELEGRAM_ALARM_DELAY));
  }
  if (ambient_sensor) {
    reads.take(ambient_entry, [&] { return temperature_of([&] { return ambient_sensor->get_process_value(); }); });
    reads.take(ambient, [&] { return temperature_of([&] { return ambient_sensor->get_process_value(); }); });
  }
  reads.take(unit_state, [&] { return read_unit_state(); });
  // Events and faults come last; a failure here doubts unit_state, the last reading taken.
  reads.run([&] {
    process_event_buffer(system, events);
    process_fault_state(system, events);
  });

  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(im::Name(serial_number));
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  QuantityBinding temperature(functions.get_typed_function<ControlFunction<double>>(im::Name("Temperature")),
                              real_time.entry("temperature"));
  temperature.set_pv(writer, "Temperature PV", reads.of(pv));
  temperature.set_sp(writer, "Temperature SP", reads.of(sp));
  write_limits(temperature.entry(), reads.of(low), reads.of(high));
  im::pattern::unit::AlarmMonitor<double> monitor = temperature.monitor();
  // The alarm limits also fill the warn limits, each pair written from one reading.
  write_optional(writer, "Temperature low limit", monitor.get_alarm_low(), reads.of(low));
  write_optional(writer, "Temperature low limit", monitor.get_warn_low(), reads.of(low));
  write_optional(writer, "Temperature high limit", monitor.get_warn_high(), reads.of(high));
  write_optional(writer, "Temperature high limit", monitor.get_alarm_high(), reads.of(high));
  write_optional(writer, "Temperature AlarmDelay", monitor.get_alarm_delay(), reads.of(alarm_delay));
  if (ambient_sensor) {
    // The entry's value and the model's come from two readings; both stand or fall together.
    const Reading<double> first = reads.of(ambient_entry);
    const Reading<double> second = reads.of(ambient);
    ControlFunction<double> function =
        functions.get_typed_function<ControlFunction<double>>(im::Name("AmbientTemperature"));
    RealTimeDataEntry& entry = real_time.entry("ambient_temperature");
    if (first.ok() && second.ok()) {
      writer.write("AmbientTemperature PV", function.get_pv(), second);
      entry.set_value(RealTimeValue(*first));
    } else {
      // Both targets take the first failure: first when it failed, else second. Example: first
      // reads 22.5, second fails: second's failure is written to the model and the entry.
      writer.write("AmbientTemperature PV", function.get_pv(), entry, first.ok() ? second : first,
                   [](double value) { return RealTimeValue(value); });
    }
  }
  writer.write("UnitState", unit.get_unit_state(), reads.of(unit_state));
  reads.rethrow();
}

FreezerMapping::FaultReading FreezerMapping::read_fault(freezer::IFault& fault) {
  try {
    return {fault.get_fault(), true, {}};
  } catch (const std::logic_error& e) {
    // A code the library does not know: its low 8 bits, so that a known one after it raises again.
    std::string reply = e.what();
    if (reply.rfind(UNKNOWN_FAULT_PREFIX, 0) == 0) {
      reply.erase(0, UNKNOWN_FAULT_PREFIX.size());
    }
    std::uint8_t code = last_fault_code;
    try {
      // Example: "Unknown fault code: 300" parses to 300 and keeps 300 & 0xFF = 44.
      code = static_cast<std::uint8_t>(std::stoul(reply) & 0xFFu);
    } catch (const std::exception&) {
      // Not a number: the last code stays.
    }
    // known stays false even when a code was parsed, so neither the unit state nor
    // process_fault_state treats it as a fault to report.
    return {code, false, e.what()};
  } catch (const freezer::DeviceValueError& e) {
    // Not a number: the last code stays.
    return {last_fault_code, false, e.what()};
  }
}

void FreezerMapping::raise(im::pattern::System& system, im::event::IEventDAO& events, bool warning,
                           const std::string& message, const std::string& type_id) {
  // The event is attached to the device node named by the serial number.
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
  // At most one code is read per pass.
  const std::optional<std::uint32_t> code = buffer->next_event_code();
  if (!code) {
    // An empty buffer also means the startup backlog is gone.
    waiting_at_build = 0;
    return;
  }
  // Codes counted at build are dropped without an event.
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
  const FaultReading read = read_fault(*fault);
  if (!read.known) {
    // An unknown code marks the unit state bad but raises no event.
    writer.bad("UnitState", read.cause);
  } else if (read.code != last_fault_code) {
    const auto text = B4874_FAULTS.find(read.code);
    if (text != B4874_FAULTS.end()) {
      raise(system, events, text->second.warning, text->second.message, text->second.type_id);
    }
  }
  // Updated on every read, unknown ones too, so the parsed low byte or the kept code decides
  // whether the next known code counts as a change.
  last_fault_code = read.code;
}

}  // namespace kx::gateway
