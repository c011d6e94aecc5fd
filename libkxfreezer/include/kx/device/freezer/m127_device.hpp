#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kx/device/freezer/freezer.hpp"
#include "kx/device/freezer/m127_registers.hpp"
#include "kx/gateway/utils/clock.hpp"

namespace kx::device::freezer::M127 {

class Connection;

/// A Modbus freezer. Every read is one transaction of at least 50 ms, every write 500 ms.
class Device : public IFreezer {
 public:
  /// Throws DeviceConnectionClosed when the port cannot be opened. The link waits on the clock
  /// (the real one when none is given); response_timeout bounds each transaction.
  explicit Device(const std::string& port, std::shared_ptr<utils::Clock> clock = nullptr,
                  std::chrono::milliseconds response_timeout = std::chrono::milliseconds(500));
  ~Device() override;

  /// New firmware: the twelve characters from 0x000C, NUL padding included. Old firmware:
  /// "FREEZER" + the serial code in decimal; a code of 0 is replaced once by a random one.
  std::string get_serial_number() override;
  /// The identification text (get_id).
  std::string get_type() override;
  /// "Brimsel " + get_type().
  std::string get_typename() override;
  /// False when reading the profile version throws any std::runtime_error.
  bool test_connection() override;
  std::unique_ptr<ITemperatureControl> get_main_temperature_control() override;
  std::unique_ptr<ISensor> get_probe_2() override;
  std::unique_ptr<ISensor> get_probe_3() override;
  std::unique_ptr<ISensor> get_ambient_temperature() override;
  std::unique_ptr<IFault> get_fault_state() override;
  std::unique_ptr<IEvent> get_event_buffer() override;
  /// True at the first component state 2, in the order mains supply, battery, chamber,
  /// low-stage and high-stage compressor, fans 1 to 4; reads stop there.
  bool any_component_error() override;
  /// The firmware version as text ("3.4").
  std::string get_sw_version() override;

  /// Up to eight characters, ending at the first NUL.
  std::string get_id();
  Version get_profile_version();
  Version get_fw_version();
  Version get_hw_version();
  std::uint32_t get_serial_code();
  void set_serial_code(std::uint32_t code);
  /// New firmware only (else nothing is sent): cut or NUL-padded to twelve characters.
  void set_serial_number(const std::string& serial);

  /// A component with one state register; state 2 means error.
  class StateComponent {
   public:
    StateComponent(std::shared_ptr<Connection> connection, int state_register);
    std::uint16_t get_state();

   protected:
    std::shared_ptr<Connection> connection;

   private:
    int state_register;
  };

  class LowStageCompressor : public StateComponent {
   public:
    explicit LowStageCompressor(std::shared_ptr<Connection> connection);
  };
  class HighStageCompressor : public StateComponent {
   public:
    explicit HighStageCompressor(std::shared_ptr<Connection> connection);
  };
  class Fan1 : public StateComponent {
   public:
    explicit Fan1(std::shared_ptr<Connection> connection);
  };
  class Fan2 : public StateComponent {
   public:
    explicit Fan2(std::shared_ptr<Connection> connection);
  };
  class Fan3 : public StateComponent {
   public:
    explicit Fan3(std::shared_ptr<Connection> connection);
  };
  class Fan4 : public StateComponent {
   public:
    explicit Fan4(std::shared_ptr<Connection> connection);
  };
  class MainsSupply : public StateComponent {
   public:
    explicit MainsSupply(std::shared_ptr<Connection> connection);
  };
  class Battery : public StateComponent {
   public:
    explicit Battery(std::shared_ptr<Connection> connection);
    /// The battery value.
    float get_pv();
    float get_alarm_low_alarm();
    float get_alarm_low_warn();
  };

  class Temperature : public ITemperatureControl {
   public:
    explicit Temperature(std::shared_ptr<Connection> connection);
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

   private:
    std::shared_ptr<Connection> connection;
  };

  class AmbientTemperature : public ISensor {
   public:
    explicit AmbientTemperature(const std::shared_ptr<Connection>& connection);
    float get_process_value() override;
    std::uint16_t get_alarm_state();
    float get_alarm_low_alarm();
    float get_alarm_low_warn();
    float get_alarm_high_warn();
    float get_alarm_high_alarm();

   private:
    std::shared_ptr<Connection> connection;
  };

  class Event : public IEvent {
   public:
    explicit Event(std::shared_ptr<Connection> connection);
    /// get_code(); when it holds a code, acknowledges it (get_next_event) and returns it.
    /// A failed acknowledgement throws and the event stays current.
    std::optional<std::uint32_t> next_event_code() override;
    /// get_buffer_count().
    std::uint16_t pending_count() override { return get_buffer_count(); }
    std::chrono::seconds get_system_time();
    std::uint32_t get_id();
    std::chrono::seconds get_timestamp();
    std::uint32_t get_context();
    /// Empty when the buffer holds no event (one read), else the current event's code.
    std::optional<std::uint32_t> get_code();
    std::uint16_t get_priority();
    std::uint16_t get_visibilty();
    std::uint32_t get_value();
    std::uint16_t get_buffer_count();
    /// Acknowledges the current event: writes 0 to its id.
    void get_next_event();

   private:
    std::shared_ptr<Connection> connection;
  };

  LowStageCompressor get_low_stage_compressor();
  HighStageCompressor get_high_stage_compressor();
  Fan1 get_fan1();
  Fan2 get_fan2();
  Fan3 get_fan3();
  Fan4 get_fan4();
  MainsSupply get_mains_supply();
  Battery get_battery();

 private:
  std::shared_ptr<Connection> connection;
};

}  // namespace kx::device::freezer::M127
