#pragma once

#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "kx/device/freezer/b4874_connection.hpp"
#include "kx/device/freezer/freezer.hpp"
#include "kx/device/freezer/serial_number_encoder.hpp"

namespace kx::device::freezer::B4874 {

/// Sent as "0" (zero value) or "1".
enum class Control_mode { off = 0, on = 1 };

/// A freezer of the telegram protocol at one slave address. Its serial number, type and type
/// name come from the serial code; it has no ambient sensor, event buffer or component report.
class Device : public IFreezer {
 public:
  /// Throws what the connection throws (Connection).
  Device(const std::string& port, PROTOCOL_TYPE type, boost::posix_time::milliseconds timeout,
         unsigned char slave_address);

  std::string get_serial_number() override;
  std::string get_type() override;
  std::string get_typename() override;
  /// False when the status exchange fails with DeviceConnectionError.
  bool test_connection() override;
  std::unique_ptr<ITemperatureControl> get_main_temperature_control() override;
  std::unique_ptr<ISensor> get_probe_2() override;
  std::unique_ptr<ISensor> get_probe_3() override;
  std::unique_ptr<ISensor> get_ambient_temperature() override;
  std::unique_ptr<IFault> get_fault_state() override;
  std::unique_ptr<IEvent> get_event_buffer() override;
  bool any_component_error() override;
  std::string get_sw_version() override;

  /// Identification text.
  std::string getID();
  /// The six-character serial code as the device sends it.
  std::string getSerialCode();
  /// True when the device stored the code (its reply equals it).
  bool set_serial_code(const std::string& code);
  /// Encodes and stores a serial code; throws the encoder's std::invalid_argument or
  /// std::out_of_range for a serial that does not parse.
  bool set_serial_number(const std::string& serial, DEVICE_TYPES type);
  /// True, and the address used from then on, when the device confirms it; a reply that is no
  /// number throws std::invalid_argument or std::out_of_range.
  bool set_slave_address(unsigned char address);
  /// Throws DeviceConnectionError "Wrong format: " + reply for another form.
  Status get_status();
  /// True when the device confirms the mode sent.
  bool set_control_mode(Control_mode mode);

  /// The chamber temperature control; the address is the device's when it was made.
  class Temperature : public ITemperatureControl {
   public:
    Temperature(std::shared_ptr<Connection> connection, unsigned char address);
    float get_process_value() override;
    std::uint16_t get_alarm_state() override;
    std::chrono::seconds get_alarm_delay() override;
    std::chrono::seconds get_remote_alarm_delay() override;
    float get_low_alarm_limit() override;
    float get_low_warn_limit() override;
    float get_high_warn_limit() override;
    float get_high_alarm_limit() override;
    float get_set_point() override;
    std::uint16_t get_state() override;
    /// Whole °C; true for "Y", false for "N".
    bool set_temperature_setpoint(int value);
    bool set_high_alarm_limit(int value);
    bool set_low_alarm_limit(int value);

   private:
    std::shared_ptr<Connection> connection;
    unsigned char address;
  };

  class Probe2 : public ISensor {
   public:
    Probe2(std::shared_ptr<Connection> connection, unsigned char address);
    float get_process_value() override;

   private:
    std::shared_ptr<Connection> connection;
    unsigned char address;
  };

  class Probe3 : public ISensor {
   public:
    Probe3(std::shared_ptr<Connection> connection, unsigned char address);
    float get_process_value() override;

   private:
    std::shared_ptr<Connection> connection;
    unsigned char address;
  };

  class Faults : public IFault {
   public:
    Faults(std::shared_ptr<Connection> connection, unsigned char address);
    std::uint8_t get_fault() override;

   private:
    std::shared_ptr<Connection> connection;
    unsigned char address;
  };

 private:
  std::string exchange(COMMAND command, const std::string& data = {});

  unsigned char slave_address;
  std::shared_ptr<Connection> connection;
};

}  // namespace kx::device::freezer::B4874
