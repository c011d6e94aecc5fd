#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/freezer/m127_registers.hpp"
#include "kx/device/serial/line_sync.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/device/serial/register_accessors.hpp"
#include "kx/gateway/utils/clock.hpp"

struct _modbus;

namespace kx::device::freezer::M127 {

class ReplyReader;

/// Modbus RTU to slave 1 at 38400 8N2 (the port opened by libmodbus, the frames the project's
/// codec). One transaction at a time, within one response time-out for the whole of it, followed
/// by 50 ms (read) or 500 ms (write) of silence. Lost device (ECONNREFUSED, EIO, ECONNABORTED,
/// ECONNRESET, a hung-up line): DeviceConnectionClosed; other failures DeviceConnectionError
/// "Reading register failed:" / "Writing register failed:" + the library's text for the cause.
/// Replies carry no transaction id: a reply followed by further bytes within the pause after it
/// (the first 50 ms of a write's) is refused; while a late reply may still come (for ten
/// time-outs after a failure), that quiet is watched in real time whatever the clock. Bytes that
/// arrive later still, before the next request, fail that next transaction ("Invalid data"): the
/// reply taken before them may have been a foreign one (on a new line, or after a failure, they
/// are drained as for a failure). After a failed transaction the line is
/// out of step until it was quiet and answered a known read, the identification, as the device
/// gave it when asked for it first; only then is the next request sent. The pauses are waited on
/// the clock (the real one when none is given).
class Connection : public registers::RegisterAccessors<Connection> {
 public:
  /// The response time-out of libmodbus's default.
  static constexpr std::chrono::milliseconds default_response_timeout{500};

  /// Throws DeviceConnectionClosed with the library's text when the port cannot be opened.
  explicit Connection(const std::string& port, std::shared_ptr<utils::Clock> clock = nullptr,
                      std::chrono::milliseconds response_timeout = default_response_timeout);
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
  /// Judges the bytes received so far as the reply awaited.
  using Judge = std::function<rtu::FrameResult(const std::uint8_t* data, std::size_t size)>;

  /// One request and its reply before end (resynchronising first when out of step), then the pause.
  void transact(const std::vector<std::uint8_t>& request, const Judge& judge, const char* what,
                std::chrono::milliseconds pause);
  void send(const std::vector<std::uint8_t>& frame, std::chrono::steady_clock::time_point end);
  /// Reads until the reply is whole; throws when it is refused or the time is up.
  void receive(ReplyReader& reply, std::chrono::steady_clock::time_point end);
  /// The pause after a whole reply, which is also its quiet window: a byte arriving in it refuses
  /// the reply.
  void settle(ReplyReader& reply, std::chrono::milliseconds pause);
  void drain_until_quiet(std::chrono::steady_clock::time_point end);
  void resynchronise(std::chrono::steady_clock::time_point end);

  std::shared_ptr<utils::Clock> clock;
  std::chrono::milliseconds response_timeout;
  _modbus* context = nullptr;
  std::mutex mutex;
  /// Whether the next request may go out without a resynchronisation first.
  bool in_step = true;
  /// Whether the last transaction took a reply (none has on a new line).
  bool took_reply = false;
  /// Out of step since a failure: a late reply may still come.
  serial::LineSync sync;
  /// The identification as the device gave it when first asked for it: the known answer of a
  /// resynchronisation (none is known before).
  std::vector<std::uint16_t> identification;
};

}  // namespace kx::device::freezer::M127
