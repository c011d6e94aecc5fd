/*
 * Couples a unit control function of the information model with a real-time data entry, so that
 * every process value, set point and alarm limit set here reaches both. When a rounding is given,
 * only the real-time copy is rounded and the model keeps the exact value.
 */
#include "kx/gateway/quantity_binding.hpp"

#include "kx/gateway/utils/numbers.hpp"

namespace kx::gateway {

namespace im = information_model;

QuantityBinding::QuantityBinding(im::pattern::unit::ControlFunction<double> function, RealTimeDataEntry& entry,
                                 std::optional<int> rounding)
    : model(std::move(function)), real_time(entry), digits(rounding) {}

// Without digits the value passes unchanged; with them, round_to is applied with that many digits.
RealTimeValue QuantityBinding::entry_value(double value) const {
  return RealTimeValue(digits ? round_to(*digits, value) : value);
}

void QuantityBinding::set_pv(double value) {
  real_time.set_value(entry_value(value));
  model.set_pv(value);
}

void QuantityBinding::set_sp(double value) {
  real_time.set_set_point(entry_value(value));
  model.set_sp(value);
}

// The writer receives the model's process value, the entry and entry_value, so a reading written
// this way is rounded the same way as in set_pv.
bool QuantityBinding::set_pv(ReadingWriter& writer, const std::string& quantity, const Reading<double>& reading) {
  return writer.write(quantity, model.get_pv(), real_time, reading, [this](double value) { return entry_value(value); });
}

bool QuantityBinding::set_sp(ReadingWriter& writer, const std::string& quantity, const Reading<double>& reading) {
  // get_or_create adds the set point to the model if it is absent.
  return writer.write_set_point(quantity, model.get_sp().get_or_create(), real_time, reading,
                                [this](double value) { return entry_value(value); });
}

void QuantityBinding::set_state(im::symbol_list::STATE state) { model.set_state(state); }

// The entry takes both limits as one pair, while the model's monitor gets them one at a time, in
// the order the caller picks with high_first.
void QuantityBinding::set_alarm_limits(double low, double high, bool enabled, bool high_first) {
  real_time.set_alert_limits(RealTimeLimits{RealTimeValue(low), RealTimeValue(high)});
  real_time.set_alerting_enabled(enabled);
  im::pattern::unit::AlarmMonitor<double> limits = monitor();
  if (high_first) {
    limits.set_alarm_high(high);
    limits.set_alarm_low(low);
  } else {
    limits.set_alarm_low(low);
    limits.set_alarm_high(high);
  }
}

bool QuantityBinding::is_on() { return model.get_state()->get() == im::symbol_list::STATE::On; }

// Creates the model's alarm monitor when it does not exist yet.
im::pattern::unit::AlarmMonitor<double> QuantityBinding::monitor() { return model.get_alarm_monitor().get_or_create(); }

}  // namespace kx::gateway
