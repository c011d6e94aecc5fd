#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/freezer/freezer.hpp"

namespace kx::device::freezer::test {

/// A freezer of plain members; the components read them at each call, as the devices do.
class FakeFreezer : public IFreezer {
 public:
  explicit FakeFreezer(PROTOCOL_TYPE type) : IFreezer(type) {}

  std::string serial_number = "FRZ000000001";
  std::string type = "FRZ1";
  std::string type_name = "Brimsel FRZ1";
  std::string sw_version = "3.4";
  float process_value = -80.0F;
  float set_point = -80.0F;
  float low_alarm_limit = -90.0F;
  float high_alarm_limit = -70.0F;
  std::chrono::seconds remote_alarm_delay{900};
  /// Empty: no ambient sensor.
  std::optional<float> ambient = 22.5F;
  /// The ambient sensor's reads fail with DeviceConnectionError.
  bool ambient_fails = false;
  bool component_error = false;
  /// Telegram fault code; above 12 the read throws as the device does.
  unsigned fault = 0;
  bool has_fault_state = false;
  bool has_event_buffer = true;
  std::deque<std::uint32_t> events;
  /// Reads whose reply does not convert, by field ("process_value", "set_point", "low", "high",
  /// "ambient", "fault"), with the text the device sent.
  std::map<std::string, std::string> malformed;
  /// Exchanges that fail (DeviceConnectionError with the text), by field: those above and
  /// "serial", "delay", "components", "events".
  std::map<std::string, std::string> failing;

  /// Throws the failure of the exchange, if it fails.
  void exchange(const std::string& name) const {
    const auto failure = failing.find(name);
    if (failure != failing.end()) {
      throw DeviceConnectionError(failure->second);
    }
  }
  /// The value, or the library's error for an exchange that fails or a field that does not convert.
  template <typename T>
  T field(const std::string& name, T value) const {
    exchange(name);
    const auto text = malformed.find(name);
    if (text != malformed.end()) {
      throw DeviceValueError("Unknown reply: " + text->second);
    }
    return value;
  }

  std::string get_serial_number() override { return field("serial", serial_number); }
  std::string get_type() override { return type; }
  std::string get_typename() override { return type_name; }
  bool test_connection() override { return true; }
  std::unique_ptr<ITemperatureControl> get_main_temperature_control() override {
    return std::make_unique<Control>(*this);
  }
  std::unique_ptr<ISensor> get_probe_2() override { return nullptr; }
  std::unique_ptr<ISensor> get_probe_3() override { return nullptr; }
  std::unique_ptr<ISensor> get_ambient_temperature() override {
    return ambient ? std::make_unique<Ambient>(*this) : nullptr;
  }
  std::unique_ptr<IFault> get_fault_state() override {
    return has_fault_state ? std::make_unique<Fault>(*this) : nullptr;
  }
  std::unique_ptr<IEvent> get_event_buffer() override {
    return has_event_buffer ? std::make_unique<Buffer>(*this) : nullptr;
  }
  bool any_component_error() override { return field("components", component_error); }
  std::string get_sw_version() override { return sw_version; }

 private:
  struct Control : ITemperatureControl {
    explicit Control(FakeFreezer& fake) : owner(fake) {}
    float get_process_value() override { return owner.field("process_value", owner.process_value); }
    std::uint16_t get_alarm_state() override { return 0; }
    std::chrono::seconds get_alarm_delay() override { return owner.remote_alarm_delay; }
    std::chrono::seconds get_remote_alarm_delay() override { return owner.field("delay", owner.remote_alarm_delay); }
    float get_low_alarm_limit() override { return owner.field("low", owner.low_alarm_limit); }
    float get_low_warn_limit() override { return owner.low_alarm_limit; }
    float get_high_warn_limit() override { return owner.high_alarm_limit; }
    float get_high_alarm_limit() override { return owner.field("high", owner.high_alarm_limit); }
    float get_set_point() override { return owner.field("set_point", owner.set_point); }
    std::uint16_t get_state() override { return 1; }
    FakeFreezer& owner;
  };
  struct Ambient : ISensor {
    explicit Ambient(FakeFreezer& fake) : owner(fake) {}
    float get_process_value() override {
      if (owner.ambient_fails) {
        throw DeviceConnectionError("no reply");
      }
      return owner.field("ambient", *owner.ambient);
    }
    FakeFreezer& owner;
  };
  struct Fault : IFault {
    explicit Fault(FakeFreezer& fake) : owner(fake) {}
    std::uint8_t get_fault() override {
      if (owner.fault > 12) {
        throw std::logic_error("Unknown fault code: " + std::to_string(owner.fault));
      }
      return owner.field("fault", static_cast<std::uint8_t>(owner.fault));
    }
    FakeFreezer& owner;
  };
  struct Buffer : IEvent {
    explicit Buffer(FakeFreezer& fake) : owner(fake) {}
    std::optional<std::uint32_t> next_event_code() override {
      owner.exchange("events");
      if (owner.events.empty()) {
        return std::nullopt;
      }
      const std::uint32_t code = owner.events.front();
      owner.events.pop_front();
      return code;
    }
    std::uint16_t pending_count() override { return static_cast<std::uint16_t>(owner.events.size()); }
    FakeFreezer& owner;
  };
};

/// A telegram freezer: no ambient sensor, no event buffer, a fault code.
inline std::unique_ptr<FakeFreezer> make_telegram_freezer(PROTOCOL_TYPE type) {
  auto fake = std::make_unique<FakeFreezer>(type);
  fake->ambient.reset();
  fake->has_event_buffer = false;
  fake->has_fault_state = true;
  fake->type = "XXXX";
  fake->type_name = "Qualified Freezer";
  return fake;
}

}  // namespace kx::device::freezer::test
