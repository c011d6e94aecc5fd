#include "kx/device/freezer/m127_connection.hpp"

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "kx/device/freezer/exceptions.hpp"

namespace kx::device::freezer::M127 {

namespace {

constexpr auto pause_after_read = std::chrono::milliseconds(50);
constexpr auto pause_after_write = std::chrono::milliseconds(500);

bool is_lost(int error) {
  return error == ECONNREFUSED || error == EIO || error == ECONNABORTED || error == ECONNRESET;
}

}  // namespace

Connection::Connection(const std::string& port, std::shared_ptr<utils::Clock> time)
    : clock(time ? std::move(time) : utils::Clock::real()) {
  context = modbus_new_rtu(port.c_str(), 38400, 'N', 8, 2);
  if (context == nullptr) throw DeviceConnectionClosed(modbus_strerror(errno));
  if (modbus_set_slave(context, 1) != 0 || modbus_connect(context) != 0) {
    const int error = errno;
    modbus_close(context);
    modbus_free(context);
    throw DeviceConnectionClosed(modbus_strerror(error));
  }
}

Connection::~Connection() {
  modbus_close(context);
  modbus_free(context);
}

void Connection::begin_transaction() {
  const auto now = clock->steady_now();
  if (settled_at > now) clock->sleep_for(settled_at - now);
  modbus_flush(context);
}

void Connection::fail(const char* what) {
  const int error = errno;
  if (is_lost(error)) throw DeviceConnectionClosed(modbus_strerror(error));
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  (void)modbus_get_response_timeout(context, &seconds, &microseconds);
  settled_at = clock->steady_now() + std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
  throw DeviceConnectionError(std::string(what) + modbus_strerror(error));
}

void Connection::readRegister(int address, std::uint16_t* destination, int count) {
  std::lock_guard<std::mutex> lock(mutex);
  begin_transaction();
  if (modbus_read_registers(context, address, count, destination) == -1) fail("Reading register failed:");
  clock->sleep_for(pause_after_read);
}

void Connection::writeRegister(int address, const std::uint16_t* source, int count) {
  std::lock_guard<std::mutex> lock(mutex);
  begin_transaction();
  if (modbus_write_registers(context, address, count, source) == -1) fail("Writing register failed:");
  clock->sleep_for(pause_after_write);
}

Version Connection::readVersion(int address) { return version_from_register(readUnsignedShort(address)); }

std::chrono::seconds Connection::readDurationSeconds(int address) {
  const std::uint32_t value = readUnsignedInt(address);
  return seconds_from_registers(static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value & 0xFFFF));
}

std::chrono::seconds Connection::readDuration(int address) {
  const std::uint32_t value = readUnsignedInt(address);
  return signed_duration_from_registers(static_cast<std::uint16_t>(value >> 16),
                                        static_cast<std::uint16_t>(value & 0xFFFF));
}

}  // namespace kx::device::freezer::M127
