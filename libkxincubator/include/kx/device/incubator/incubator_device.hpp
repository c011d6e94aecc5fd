#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kx/device/incubator/incubator.hpp"

namespace kx::device::incubator {

/// Which implementation a list of connection strings selects.
enum class ConnectionForm { none, orlenta, h417, t24k };

/// The form of the connection strings: "/dev/ttyUSB" + one character followed by at least one
/// further string (Orlenta), or an IPv4 address followed by "8080" (H417) or "1001" (T24k).
ConnectionForm connection_form(const std::vector<std::string>& connection);

/// Opens the implementation the connection strings name and proves with test_connection that the
/// device answers. Throws IncubatorException "The connection must be either '/dev/ttyUSBx' or
/// 'ip-address port'" for no known form, DeviceConnectionClosed when the device cannot be
/// reached. serial_timeout is used by the serial form only.
std::unique_ptr<IIncubator> open_incubator(const std::vector<std::string>& connection,
                                           std::chrono::milliseconds serial_timeout);

/// The entry of the incubator library: owns one implementation and forwards every operation.
class IncubatorDevice : public IIncubator {
 public:
  /// The implementation open_incubator selects; its exceptions pass.
  IncubatorDevice(const std::vector<std::string>& connection, std::chrono::milliseconds serial_timeout);
  /// An implementation opened elsewhere (not null).
  explicit IncubatorDevice(std::unique_ptr<IIncubator> implementation);
  ~IncubatorDevice() override;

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

  void init_orlenta_device(const std::vector<std::string>& connection, std::chrono::milliseconds serial_timeout);
  void init_h417_device(const std::vector<std::string>& connection);
  void init_t24k_device(const std::vector<std::string>& connection);

 private:
  std::unique_ptr<IIncubator> device;
};

}  // namespace kx::device::incubator
