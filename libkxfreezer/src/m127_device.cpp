/*
 * Drives a Modbus register-mapped freezer through M127::Connection. Each getter is one read, or a
 * write, of a reg:: address, with the connection decoding floats, integers, durations and
 * versions. Device, its state components and the Temperature, AmbientTemperature and Event helpers
 * share one Connection through shared_ptr, so a helper stays usable while it holds the pointer and
 * always reads live values. The serial number depends on firmware: new firmware keeps text in six
 * registers, while older firmware uses a 32-bit code that is given a random value once if it reads
 * 0. Events are read code first, then the buffer is advanced by writing event_id.
 */
#include "kx/device/freezer/m127_device.hpp"

#include <random>
#include <utility>

#include "kx/device/freezer/m127_connection.hpp"

namespace kx::device::freezer::M127 {

namespace {
// Four registers is also the read the connection uses to get back in step, and only that exact
// read stores the identification.
constexpr int identification_registers = 4;
constexpr int serial_number_registers = 6;
}  // namespace

// The connection opens the port while it is constructed, so any failure to open propagates out of
// this constructor.
Device::Device(const std::string& port, std::shared_ptr<utils::Clock> clock, std::chrono::milliseconds response_timeout)
    : IFreezer(PROTOCOL_TYPE::M127),
      connection(std::make_shared<Connection>(port, std::move(clock), response_timeout)) {}

Device::~Device() = default;

std::string Device::get_id() {
  std::uint16_t values[identification_registers] = {};
  connection->readRegister(reg::identification, values, identification_registers);
  return text_from_registers(values, identification_registers, true);
}

Version Device::get_profile_version() { return connection->readVersion(reg::profile_version); }

Version Device::get_fw_version() { return connection->readVersion(reg::firmware_version); }

Version Device::get_hw_version() { return connection->readVersion(reg::hardware_version); }

std::uint32_t Device::get_serial_code() { return connection->readUnsignedInt(reg::serial_code); }

void Device::set_serial_code(std::uint32_t code) { connection->writeUnsignedInt(reg::serial_code, code); }

void Device::set_serial_number(const std::string& serial) {
  // On older firmware the method returns without writing anything, and the caller gets no sign of
  // it.
  if (!get_fw_version().isNewFirmware()) return;
  const auto values = registers_from_text(serial, serial_number_registers);
  connection->writeRegister(reg::serial_number, values.data(), serial_number_registers);
}

std::string Device::get_serial_number() {
  // Every call first reads the firmware version, which costs one extra transaction.
  if (get_fw_version().isNewFirmware()) {
    std::uint16_t values[serial_number_registers] = {};
    connection->readRegister(reg::serial_number, values, serial_number_registers);
    return text_from_registers(values, serial_number_registers, false);
  }
  std::uint32_t code = get_serial_code();
  // A code of 0 means no code is set yet: a random 32-bit value is written and then read back, so
  // the returned text is what the device stored. For example, 12345 gives "FREEZER12345".
  if (code == 0) {
    // The drawn code is the device's identity from now on; it is written once.
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<std::uint32_t> any(0, 4294967295U);
    set_serial_code(any(generator));
    code = get_serial_code();
  }
  return "FREEZER" + std::to_string(code);
}

std::string Device::get_type() { return get_id(); }

std::string Device::get_typename() { return "Brimsel " + get_type(); }

// Connected means the profile version could be read. Exceptions derived from std::runtime_error
// give false; any other exception propagates.
bool Device::test_connection() {
  try {
    (void)get_profile_version();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::unique_ptr<ITemperatureControl> Device::get_main_temperature_control() {
  return std::make_unique<Temperature>(connection);
}

// Null means the device has no such sensor, and the same holds for probe 3 and the fault state;
// callers must check.
std::unique_ptr<ISensor> Device::get_probe_2() { return nullptr; }

std::unique_ptr<ISensor> Device::get_probe_3() { return nullptr; }

std::unique_ptr<ISensor> Device::get_ambient_temperature() { return std::make_unique<AmbientTemperature>(connection); }

std::unique_ptr<IFault> Device::get_fault_state() { return nullptr; }

std::unique_ptr<IEvent> Device::get_event_buffer() { return std::make_unique<Event>(connection); }

// Checks mains supply, battery, chamber, both compressors and four fans in that order and stops at
// the first state equal to state_error, so a call makes up to nine separate reads.
bool Device::any_component_error() {
  if (get_mains_supply().get_state() == state_error) return true;
  if (get_battery().get_state() == state_error) return true;
  if (Temperature(connection).get_state() == state_error) return true;
  for (int state_register : {reg::low_stage_compressor_state, reg::high_stage_compressor_state, reg::fan1_state,
                             reg::fan2_state, reg::fan3_state, reg::fan4_state})
    if (StateComponent(connection, state_register).get_state() == state_error) return true;
  return false;
}

std::string Device::get_sw_version() { return get_fw_version().toString(); }

// The getters return small value objects bound to the shared connection; each get_state on them
// reads the device again.
Device::LowStageCompressor Device::get_low_stage_compressor() { return LowStageCompressor(connection); }
Device::HighStageCompressor Device::get_high_stage_compressor() { return HighStageCompressor(connection); }
Device::Fan1 Device::get_fan1() { return Fan1(connection); }
Device::Fan2 Device::get_fan2() { return Fan2(connection); }
Device::Fan3 Device::get_fan3() { return Fan3(connection); }
Device::Fan4 Device::get_fan4() { return Fan4(connection); }
Device::MainsSupply Device::get_mains_supply() { return MainsSupply(connection); }
Device::Battery Device::get_battery() { return Battery(connection); }

Device::StateComponent::StateComponent(std::shared_ptr<Connection> connection_, int state_register_)
    : connection(std::move(connection_)), state_register(state_register_) {}

// Subclasses differ only in the register they pass to this base, which does the read.
std::uint16_t Device::StateComponent::get_state() { return connection->readUnsignedShort(state_register); }

Device::LowStageCompressor::LowStageCompressor(std::shared_ptr<Connection> c)
    : StateComponent(std::move(c), reg::low_stage_compressor_state) {}
Device::HighStageCompressor::HighStageCompressor(std::shared_ptr<Connection> c)
    : StateComponent(std::move(c), reg::high_stage_compressor_state) {}
Device::Fan1::Fan1(std::shared_ptr<Connection> c) : StateComponent(std::move(c), reg::fan1_state) {}
Device::Fan2::Fan2(std::shared_ptr<Connection> c) : StateComponent(std::move(c), reg::fan2_state) {}
Device::Fan3::Fan3(std::shared_ptr<Connection> c) : StateComponent(std::move(c), reg::fan3_state) {}
Device::Fan4::Fan4(std::shared_ptr<Connection> c) : StateComponent(std::move(c), reg::fan4_state) {}
Device::MainsSupply::MainsSupply(std::shared_ptr<Connection> c) : StateComponent(std::move(c), reg::mains_supply_state) {}
Device::Battery::Battery(std::shared_ptr<Connection> c) : StateComponent(std::move(c), reg::battery_state) {}

// Battery value and alarm thresholds are separate float reads, so values taken in one call
// sequence can come from different moments.
float Device::Battery::get_pv() { return connection->readFloat(reg::battery_value); }
float Device::Battery::get_alarm_low_alarm() { return connection->readFloat(reg::battery_low_alarm); }
float Device::Battery::get_alarm_low_warn() { return connection->readFloat(reg::battery_low_warn); }

Device::Temperature::Temperature(std::shared_ptr<Connection> connection_) : connection(std::move(connection_)) {}

float Device::Temperature::get_process_value() { return connection->readFloat(reg::chamber_temperature); }
std::uint16_t Device::Temperature::get_alarm_state() { return connection->readUnsignedShort(reg::chamber_alarm_state); }
// Both delays are read as a 32-bit seconds value, split into high and low register words by the
// connection.
std::chrono::seconds Device::Temperature::get_alarm_delay() { return connection->readDurationSeconds(reg::alarm_delay); }
std::chrono::seconds Device::Temperature::get_remote_alarm_delay() {
  return connection->readDurationSeconds(reg::remote_alarm_delay);
}
float Device::Temperature::get_low_alarm_limit() { return connection->readFloat(reg::chamber_low_alarm); }
float Device::Temperature::get_low_warn_limit() { return connection->readFloat(reg::chamber_low_warn); }
float Device::Temperature::get_high_warn_limit() { return connection->readFloat(reg::chamber_high_warn); }
float Device::Temperature::get_high_alarm_limit() { return connection->readFloat(reg::chamber_high_alarm); }
float Device::Temperature::get_set_point() { return connection->readFloat(reg::chamber_set_point); }
std::uint16_t Device::Temperature::get_state() { return connection->readUnsignedShort(reg::chamber_state); }

Device::AmbientTemperature::AmbientTemperature(const std::shared_ptr<Connection>& connection_)
    : connection(connection_) {}

float Device::AmbientTemperature::get_process_value() { return connection->readFloat(reg::ambient_temperature); }
std::uint16_t Device::AmbientTemperature::get_alarm_state() {
  return connection->readUnsignedShort(reg::ambient_alarm_state);
}
float Device::AmbientTemperature::get_alarm_low_alarm() { return connection->readFloat(reg::ambient_low_alarm); }
float Device::AmbientTemperature::get_alarm_low_warn() { return connection->readFloat(reg::ambient_low_warn); }
float Device::AmbientTemperature::get_alarm_high_warn() { return connection->readFloat(reg::ambient_high_warn); }
float Device::AmbientTemperature::get_alarm_high_alarm() { return connection->readFloat(reg::ambient_high_alarm); }

Device::Event::Event(std::shared_ptr<Connection> connection_) : connection(std::move(connection_)) {}

// Returns the current event code and advances the buffer only when there was one. An empty buffer
// gives nullopt and no write; otherwise the call makes a count read, a code read and a write.
std::optional<std::uint32_t> Device::Event::next_event_code() {
  const auto code = get_code();
  if (code) get_next_event();
  return code;
}

std::chrono::seconds Device::Event::get_system_time() { return connection->readDurationSeconds(reg::system_time); }
std::uint32_t Device::Event::get_id() { return connection->readUnsignedInt(reg::event_id); }
std::chrono::seconds Device::Event::get_timestamp() { return connection->readDurationSeconds(reg::event_timestamp); }
std::uint32_t Device::Event::get_context() { return connection->readUnsignedInt(reg::event_context); }

std::optional<std::uint32_t> Device::Event::get_code() {
  // A zero count skips reading the code register.
  if (get_buffer_count() == 0) return std::nullopt;
  return connection->readUnsignedInt(reg::event_code);
}

std::uint16_t Device::Event::get_priority() { return connection->readUnsignedShort(reg::event_priority); }
std::uint16_t Device::Event::get_visibilty() { return connection->readUnsignedShort(reg::event_visibility); }
std::uint32_t Device::Event::get_value() { return connection->readUnsignedInt(reg::event_value); }
std::uint16_t Device::Event::get_buffer_count() { return connection->readUnsignedShort(reg::event_count); }
// next_event_code writes 0 to the event_id register to move past the event it just read; get_id
// reads the same register.
void Device::Event::get_next_event() { connection->writeUnsignedInt(reg::event_id, 0); }

}  // namespace kx::device::freezer::M127
