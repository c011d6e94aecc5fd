#pragma once

#include <optional>
#include <string>
#include <utility>

#include "kx/gateway/reading.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"

namespace kx::gateway {

/// One measured quantity of a double control function and its real-time entry. Each write goes to
/// the model on every pass (the variable's timestamp says when it was read) and to the entry,
/// which flags it for sending only when it changed. Writes happen in the order they are called.
class QuantityBinding {
 public:
  /// digits: the entry's values rounded to that many fractional digits; none: as read.
  QuantityBinding(information_model::pattern::unit::ControlFunction<double> function, RealTimeDataEntry& entry,
                  std::optional<int> digits = std::nullopt);

  void set_pv(double value);
  void set_sp(double value);
  /// A reading through the writer, under the quantity's name: a bad one keeps the model's value
  /// with a bad quality and withdraws the entry's value (set point). Whether it was proper.
  bool set_pv(ReadingWriter& writer, const std::string& quantity, const Reading<double>& reading);
  bool set_sp(ReadingWriter& writer, const std::string& quantity, const Reading<double>& reading);
  /// The model's state only.
  void set_state(information_model::symbol_list::STATE state);
  /// Alert limits and alerting of the entry; the monitor's limits, the high one first when asked.
  void set_alarm_limits(double low, double high, bool enabled, bool high_first);

  bool is_on();
  information_model::pattern::unit::ControlFunction<double>& function() { return model; }
  information_model::pattern::unit::AlarmMonitor<double> monitor();
  RealTimeDataEntry& entry() { return real_time; }

 private:
  RealTimeValue entry_value(double value) const;

  information_model::pattern::unit::ControlFunction<double> model;
  RealTimeDataEntry& real_time;
  std::optional<int> digits;
};

}  // namespace kx::gateway
