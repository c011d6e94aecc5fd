#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kx/device/freezer/m127_registers.hpp"
#include "kx/device/serial/register_accessors.hpp"
#include "kx/gateway/utils/clock.hpp"

struct _modbus;

namespace kx::device::freezer::M127 {

/// Modbus RTU to slave 1 at 38400 8N2 (libmodbus, its default time-outs). One transaction at
/// a time, followed by 50 ms (read) or 500 ms (write) of silence. Lost device (ECONNREFUSED,
/// EIO, ECONNABORTED, ECONNRESET): DeviceConnectionClosed; other failures DeviceConnectionError
/// "Reading register failed:" / "Writing register failed:" + the library's text. Replies carry no
/// transaction id: each transaction starts on an empty line, and one after a failed transaction
/// waits until a response time has passed since the failure, so that a late reply to the failed
/// request cannot pass for its own. The silences and the settling are waited on the clock (the
/// real one when none is given).
class Connection : public registers::RegisterAccessors<Connection> {
 public:
  /// Throws DeviceConnectionClosed with the library's text when the port cannot be opened.
  explicit Connection(const std::string& port, std::shared_ptr<utils::Clock> clock = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void readRegister(int address, std::uint16_t* destination, int count);
  void writeRegister(int address, const std::uint16_t* source, int count);

  /// Major in the high byte, minor in the low byte of one register.
  Version readVersion(int address);
  /// The unsigned 32-bit value of two registers, in seconds.
  std::chrono::seconds readDurationSeconds(int address);
  /// The signed 32-bit value of two registers, in seconds; the largest duration when negative.
  std::chrono::seconds readDuration(int address);

 private:
  /// Waits out the settling time of a failed transaction and empties the line.
  void begin_transaction();
  /// Throws the exception of the failure in errno; a failed transaction settles first.
  [[noreturn]] void fail(const char* what);

  std::shared_ptr<utils::Clock> clock;
  _modbus* context = nullptr;
  std::mutex mutex;
  std::chrono::steady_clock::time_point settled_at{};
};

}  // namespace kx::device::freezer::M127
