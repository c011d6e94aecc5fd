/*
 * Stands in for an incubator behind IIncubator, so tests can drive the mapping without a device.
 * Each reading returns its public field, and most readings first pass through check with their own
 * function name, so a test fails one reading by naming it. Feature flags, plain ranges, identity
 * strings, nickname, date, qualification states and platform skip check and return their fields
 * directly. Writes of set points and of the serial number are refused and change nothing, nickname
 * writes are logged, and events are drained on each read.
 */
#pragma once

// An incubator in memory for the mapping tests: every reading is a member the test sets, and a
// reading named in failing raises what the test gave; the writes are recorded.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kx/device/incubator/incubator.hpp"
#include "kx/testsupport/failing_readings.hpp"

namespace kx::device::incubator::test {

class FakeIncubator : public IIncubator, public testsupport::FailingReadings {
 public:
  // One controlled quantity as its readings report it; the defaults are an active controller, zero
  // values and no alarm, and the members below override them.
  struct Quantity {
    ControllerState controller = ControllerState::active;
    double pv = 0.0;
    double sp = 0.0;
    ValueRange range;
    ValueRange alarm_range;
    AlarmState alarm = AlarmState::none;
  };

  // The defaults give a running chamber: temperature 37.0 against a set point of 37.5, and CO2 5.1
  // against 5.0, both with no alarm.
  Quantity temperature{ControllerState::active, 37.0, 37.5, {50.0, 0.0}, {38.0, 36.0}, AlarmState::none};
  // The installed flags feed the feature_ queries without check; only CO2 starts installed, so a
  // test must switch on O2, humidity, the humidity tray and agitation itself.
  bool co2_installed = true;
  Quantity co2{ControllerState::active, 5.1, 5.0, {20.0, 0.0}, {6.0, 4.0}, AlarmState::none};
  // Empty by default, so get_co2_sensor_state gives no sensor state until a test sets one.
  std::optional<SensorState> co2_sensor;
  bool o2_installed = false;
  Quantity o2{ControllerState::active, 20.0, 19.0, {21.0, 1.0}, {20.5, 18.5}, AlarmState::none};
  bool rh_installed = false;
  Quantity rh{ControllerState::active, 93.5, 0.0, {}, {-1.0, 80.0}, AlarmState::none};
  bool humidity_tray_installed = false;
  bool humidity_tray_empty = false;
  bool agitation_installed = false;
  Quantity agitation{ControllerState::active, 120.0, 150.0, {300.0, 20.0}, {200.0, 100.0}, AlarmState::none};
  // Agitation timer: a set point of 90 minutes and a process value of 30, both read through check.
  std::chrono::minutes timer_sp{90};
  std::chrono::minutes timer_pv{30};
  bool door_open = false;
  // The door-open alarm time of 60 s and the alarm delay after opening of 300 s both pass through
  // check, so either can be made to raise.
  std::chrono::seconds door_open_time_alarm{60};
  bool door_alarm = false;
  std::chrono::seconds alarm_delay_after_door_open{300};
  std::string software_version = "1.2.3";
  std::string type = "1234";
  std::string type_name = "Orlenta 37T";
  std::string serial_number = "12345678";
  // Empty until a test sets it or set_nickname accepts a text.
  std::optional<std::string> nickname;
  /// What set_nickname answers; a taken nickname becomes the device's.
  bool accepts_nickname = true;
  // Every text handed to set_nickname, in call order, whether it was accepted or refused.
  std::vector<std::string> written_nicknames;
  // Returned as it is by get_date, without check; empty by default.
  std::optional<TimePoint> date;
  /// Handed out by the next get_events.
  std::vector<Event> pending_events;
  // Unlike date, this goes through check, so a test can make get_device_state raise.
  std::optional<DeviceState> device_state;
  std::vector<QualificationState> qualification_states;
  std::string software_platform = "fake platform";

  ControllerState get_temperature_controller_state() override { return check("get_temperature_controller_state", temperature.controller); }
  double get_temperature_pv() override { return check("get_temperature_pv", temperature.pv); }
  double get_temperature_sp() override { return check("get_temperature_sp", temperature.sp); }
  // Every set point write, here and for CO2 and O2, answers false and leaves the stored set point
  // unchanged.
  bool set_temperature_sp(double) override { return false; }
  // The plain range skips check, so it cannot be made to raise; the alarm range on the next line
  // can.
  ValueRange get_temperature_range() override { return temperature.range; }
  ValueRange get_temperature_alarm_range() override { return check("get_temperature_alarm_range", temperature.alarm_range); }
  AlarmState get_temperature_alarm_state() override { return check("get_temperature_alarm_state", temperature.alarm); }
  bool feature_co2_installed() override { return co2_installed; }
  ControllerState get_co2_controller_state() override { return check("get_co2_controller_state", co2.controller); }
  std::optional<SensorState> get_co2_sensor_state() override { return check("get_co2_sensor_state", co2_sensor); }
  double get_co2_pv() override { return check("get_co2_pv", co2.pv); }
  double get_co2_sp() override { return check("get_co2_sp", co2.sp); }
  bool set_co2_sp(double) override { return false; }
  ValueRange get_co2_range() override { return co2.range; }
  ValueRange get_co2_alarm_range() override { return check("get_co2_alarm_range", co2.alarm_range); }
  AlarmState get_co2_alarm_state() override { return check("get_co2_alarm_state", co2.alarm); }
  bool feature_o2_installed() override { return o2_installed; }
  ControllerState get_o2_controller_state() override { return check("get_o2_controller_state", o2.controller); }
  double get_o2_pv() override { return check("get_o2_pv", o2.pv); }
  double get_o2_sp() override { return check("get_o2_sp", o2.sp); }
  bool set_o2_sp(double) override { return false; }
  ValueRange get_o2_range() override { return o2.range; }
  ValueRange get_o2_alarm_range() override { return check("get_o2_alarm_range", o2.alarm_range); }
  AlarmState get_o2_alarm_state() override { return check("get_o2_alarm_state", o2.alarm); }
  bool feature_rh_installed() override { return rh_installed; }
  ControllerState get_rh_controller_state() override { return check("get_rh_controller_state", rh.controller); }
  ValueRange get_rh_alarm_range() override { return check("get_rh_alarm_range", rh.alarm_range); }
  double get_rh_pv() override { return check("get_rh_pv", rh.pv); }
  AlarmState get_rh_alarm_state() override { return check("get_rh_alarm_state", rh.alarm); }
  bool feature_humidity_tray_sensor_installed() override { return humidity_tray_installed; }
  bool is_humidity_tray_empty() override { return check("is_humidity_tray_empty", humidity_tray_empty); }
  bool feature_agitation_installed() override { return agitation_installed; }
  ControllerState get_agitation_controller_state() override { return check("get_agitation_controller_state", agitation.controller); }
  ValueRange get_agitation_range() override { return agitation.range; }
  ValueRange get_agitation_alarm_range() override { return check("get_agitation_alarm_range", agitation.alarm_range); }
  std::chrono::minutes get_agitation_timer_sp() override { return check("get_agitation_timer_sp", timer_sp); }
  std::chrono::minutes get_agitation_timer_pv() override { return check("get_agitation_timer_pv", timer_pv); }
  double get_agitation_pv() override { return check("get_agitation_pv", agitation.pv); }
  double get_agitation_sp() override { return check("get_agitation_sp", agitation.sp); }
  AlarmState get_agitation_alarm_state() override { return check("get_agitation_alarm_state", agitation.alarm); }
  bool is_door_open() override { return check("is_door_open", door_open); }
  std::chrono::seconds get_door_open_time_alarm() override { return check("get_door_open_time_alarm", door_open_time_alarm); }
  bool get_door_alarm_state() override { return check("get_door_alarm_state", door_alarm); }
  std::chrono::seconds get_alarm_delay_after_door_open() override { return check("get_alarm_delay_after_door_open", alarm_delay_after_door_open); }
  std::string get_software_version() override { return software_version; }
  // Refused like the set points: serial_number keeps its value.
  bool set_serial_number(const std::string&) override { return false; }
  std::string get_type() override { return type; }
  std::string get_typename() override { return type_name; }
  std::string get_serial_number() override { return serial_number; }
  // Always reports a live link.
  bool test_connection() override { return true; }
  // The text is recorded before the acceptance test, so refused nicknames appear in
  // written_nicknames too; only an accepted one replaces nickname.
  bool set_nickname(const std::string& text) override {
    written_nicknames.push_back(text);
    if (accepts_nickname) {
      nickname = text;
    }
    return accepts_nickname;
  }
  std::optional<std::string> get_nickname() override { return nickname; }
  std::optional<TimePoint> get_date() override { return date; }
  // The swap hands over the queued events and leaves pending_events empty, so a second call
  // returns none until the test queues more.
  std::vector<Event> get_events() override {
    std::vector<Event> taken;
    taken.swap(pending_events);
    return taken;
  }
  std::optional<DeviceState> get_device_state() override { return check("get_device_state", device_state); }
  std::vector<QualificationState> get_qualification_states() override { return qualification_states; }
  std::string get_software_platform() override { return software_platform; }
};

}  // namespace kx::device::incubator::test
