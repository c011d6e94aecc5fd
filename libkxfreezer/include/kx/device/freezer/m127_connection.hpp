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
/// (the first 50 ms of a write's) is refused. The line is in doubt from its opening and after a
/// failure, until the late replies of its failures were drained or twenty response time-outs
/// passed; in doubt the quiet is watched in real time whatever the clock, for 80 ms (at most a
/// quarter of the time-out), and bytes waiting before a request are drained as a late reply. In step, bytes waiting before a request fail
/// that transaction ("Invalid data"): the reply taken before them may have been a foreign one.
/// After a failed transaction the line is resynchronised before the next request: drained until
/// quiet, then a known read, the identification, must be answered as the device gave it when
/// asked for it first. A resynchronisation answered otherwise asks again; its answer never
/// replaces the known identification. The pauses are waited on the clock (the real one when none
/// is given).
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

  /// One request and its reply before end (resynchronising first after a failure), then the pause.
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
  /// Whether the next request needs a resynchronisation first (after a failed transaction).
  bool resync_due = false;
  /// In doubt since the opening or a failure: a late reply may still come.
  serial::LineSync sync;
  /// The identification as the device gave it when first asked for it: the known answer of a
  /// resynchronisation (none is known before).
  std::vector<std::uint16_t> identification;
};

}  // namespace kx::device::freezer::M127
