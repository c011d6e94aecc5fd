#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kx/device/incubator/incubator.hpp"
#include "kx/device/incubator/orlenta_protocol.hpp"
#include "kx/device/serial/line_sync.hpp"

namespace kx::device::incubator {

class OrlentaSerialConnection;

using orlenta::OrlentaElementTemperatures;
using orlenta::OrlentaStatus;

/// The pauses of the Orlenta's retries.
struct OrlentaTimings {
  /// Before a command is sent again after a reply of the wrong form.
  std::chrono::milliseconds pause{250};
  /// The silence that ends a drain of the line.
  std::chrono::milliseconds drain_gap{10};
  /// While the line is in doubt (from its opening and after a failed attempt, until the late
  /// replies were drained or ten line time-outs have passed), the silence a reply must be
  /// followed by to count as the answer.
  std::chrono::milliseconds quiet_gap{20};
};

/// An Orlenta incubator on a USB serial adapter (ASCII line protocol, 19200 8N1). Every
/// operation queries the device anew; a line failure is retried up to 10 times and then throws
/// DeviceConnectionClosed, a reply of the wrong form ends in CommunicationError. Each operation
/// ends within 10 times (time-out + pause + 2 drain gaps), whatever the device sends; input
/// left from an earlier command never answers a later one.
class OrlentaDevice : public IIncubator {
 public:
  /// Line time-outs after the opening or a failed attempt within which a late reply may still come.
  static constexpr int doubt_timeouts = 10;

  /// Opens the line; no command is sent. Failures of the line's open pass.
  OrlentaDevice(const std::string& port, std::chrono::milliseconds timeout, OrlentaTimings timings = {});
  ~OrlentaDevice() override;

  ControllerState get_temperature_controller_state() override;
  double get_temperature_pv() override;
  double get_temperature_sp() override;
  bool set_temperature_sp(double value) override;
  ValueRange get_temperature_range() override;
  ValueRange get_temperature_alarm_range() override;
  AlarmState get_temperature_alarm_state() override;
  bool feature_co2_installed() override;
  ControllerState get_co2_controller_state() override;
  std::optional<SensorState> get_co2_sensor_state() override;
  double get_co2_pv() override;
  double get_co2_sp() override;
  bool set_co2_sp(double value) override;
  ValueRange get_co2_range() override;
  ValueRange get_co2_alarm_range() override;
  AlarmState get_co2_alarm_state() override;
  bool feature_o2_installed() override;
  ControllerState get_o2_controller_state() override;
  double get_o2_pv() override;
  double get_o2_sp() override;
  bool set_o2_sp(double value) override;
  ValueRange get_o2_range() override;
  ValueRange get_o2_alarm_range() override;
  AlarmState get_o2_alarm_state() override;
  bool feature_rh_installed() override;
  ControllerState get_rh_controller_state() override;
  ValueRange get_rh_alarm_range() override;
  double get_rh_pv() override;
  AlarmState get_rh_alarm_state() override;
  bool feature_humidity_tray_sensor_installed() override;
  bool is_humidity_tray_empty() override;
  bool feature_agitation_installed() override;
  ControllerState get_agitation_controller_state() override;
  ValueRange get_agitation_range() override;
  ValueRange get_agitation_alarm_range() override;
  std::chrono::minutes get_agitation_timer_sp() override;
  std::chrono::minutes get_agitation_timer_pv() override;
  double get_agitation_pv() override;
  double get_agitation_sp() override;
  AlarmState get_agitation_alarm_state() override;
  bool is_door_open() override;
  std::chrono::seconds get_door_open_time_alarm() override;
  bool get_door_alarm_state() override;
  std::chrono::seconds get_alarm_delay_after_door_open() override;
  std::string get_software_version() override;
  bool set_serial_number(const std::string& serial) override;
  std::string get_type() override;
  std::string get_typename() override;
  std::string get_serial_number() override;
  bool test_connection() override;
  bool set_nickname(const std::string& nickname) override;
  std::optional<std::string> get_nickname() override;
  std::optional<TimePoint> get_date() override;
  std::vector<Event> get_events() override;
  std::optional<DeviceState> get_device_state() override;
  std::vector<QualificationState> get_qualification_states() override;
  std::string get_software_platform() override;

  /// The alarm bit mask of command 25.
  std::uint32_t get_alarm_state_bit_mask();
  OrlentaStatus get_status();
  double get_door_temp();
  OrlentaElementTemperatures get_elements_temp();
  double get_chamber_element_temp();
  double get_door_element();
  bool set_high_temperature_alarm_limit(double value);
  bool set_low_temperature_alarm_limit(double value);
  bool set_high_CO2_alarm_limit(double value);
  bool set_low_CO2_alarm_limit(double value);

  /// Writes command + argument + CR LF and reads count reply lines, leaving out a blank line
  /// before the reply; up to 10 attempts.
  std::vector<std::string> exchange_command(const std::string& command, const std::string& argument,
                                            int count);
  /// The first reply line, once it matches pattern as a whole; up to 10 attempts.
  std::string exchange_command(const std::string& command, const std::string& argument,
                               const std::regex& pattern);
  /// The answer of a numbered command, without its word and CR LF.
  std::string exchange_command(int number, const std::string& argument);

 private:
  using Clock = std::chrono::steady_clock;
  class Operation;

  bool set_by_letter(const std::string& command, double value);
  void drain();
  /// Drops what waits on the line before a command.
  void drop_waiting();
  /// Bytes no request waited for were dropped: a late reply seen (on a line in step, bytes where
  /// none were due: in doubt until a reply is taken).
  void dropped_late_bytes();
  void wait_a_moment();
  /// The operation's deadline has passed.
  bool overdue() const;
  std::chrono::milliseconds time_left() const;

  std::shared_ptr<OrlentaSerialConnection> connection;
  OrlentaTimings timings;
  std::chrono::milliseconds operation_budget;
  std::optional<Clock::time_point> operation_end;
  /// In doubt from the opening and after a time-out or a reply that was not the answer: an
  /// answer may still come.
  serial::LineSync sync;
};

}  // namespace kx::device::incubator
