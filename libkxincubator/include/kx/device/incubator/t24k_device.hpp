/*
 * Presents a T24k incubator shaker as an IIncubator. Every query and every setting goes through
 * the one owned T24kConnection as Modbus register requests, so each call costs at least one
 * network exchange. When a request fails, the call throws rather than return an older value.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kx/device/incubator/incubator.hpp"

namespace kx::device::incubator {

// Only declared here, so users of this header need none of the connection's headers. For the same
// reason the constructor's default window cannot name T24kConnection::default_window and repeats
// its 10 ms; the two must change together.
class T24kConnection;

/// A T24k incubator shaker reached by Modbus RTU frames on TCP. Nothing is cached; a failed
/// request throws DeviceConnectionClosed with the Modbus error text; a float register that holds
/// no finite number throws CommunicationError.
class T24KDevice : public IIncubator {
 public:
  /// Connects; a refused connection throws DeviceConnectionClosed. The window is the quiet a
  /// reply must be followed by while the line is in doubt (T24kConnection).
  T24KDevice(const std::string& host, unsigned short port,
             std::chrono::milliseconds response_timeout = std::chrono::seconds(2),
             std::chrono::milliseconds window = std::chrono::milliseconds(10));
  // Defined out of line because destroying the unique_ptr needs T24kConnection to be a complete
  // type, which it is only where the connection header is included.
  ~T24KDevice() override;

  // Each of these overrides sends its own requests. Several calls in a row therefore read values
  // from different moments, since nothing is kept between them.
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

 private:
  ValueRange range(int min_register, int max_register);

  // The only state. It makes T24KDevice not copyable, and every override reaches the device only
  // through it.
  std::unique_ptr<T24kConnection> connection;
};

}  // namespace kx::device::incubator
