#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/freezer/m127_registers.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/device/serial/register_accessors.hpp"
#include "kx/gateway/utils/clock.hpp"

struct _modbus;

namespace kx::device::freezer::M127 {

/// Modbus RTU to slave 1 at 38400 8N2 (the port opened by libmodbus, the frames the project's
/// codec). One transaction at a time, within one response time-out for the whole of it, followed
/// by 50 ms (read) or 500 ms (write) of silence. Lost device (ECONNREFUSED, EIO, ECONNABORTED,
/// ECONNRESET, a hung-up line): DeviceConnectionClosed; other failures DeviceConnectionError
/// "Reading register failed:" / "Writing register failed:" + the library's text for the cause.
/// Replies carry no transaction id: a reply followed by further bytes (within 10 ms; 50 ms, at
/// most a quarter of the time-out, for a request like one that failed within ten time-outs) is refused, and after a
/// failed transaction (or bytes waiting before a request) the line is out of step until it was
/// quiet and answered a known read, the identification, as asked; only then is the next request
/// sent. The silences are waited on the clock (the real one when none is given).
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
  using Judge = std::function<rtu::FrameResult(const std::vector<std::uint8_t>&)>;

  /// One request and its reply before end (resynchronising first when out of step), then the pause.
  void transact(const std::vector<std::uint8_t>& request, const Judge& judge, const char* what,
                std::chrono::milliseconds pause);
  void send(const std::vector<std::uint8_t>& frame, std::chrono::steady_clock::time_point end);
  /// The length of the reply judged ok, after a quiet trailing window.
  /// suspect: a late reply that looks the same may still come, so the quiet after it is longer.
  std::size_t receive(const Judge& judge, std::chrono::steady_clock::time_point end, bool suspect = false);
  void drain_until_quiet(std::chrono::steady_clock::time_point end);
  void resynchronise(std::chrono::steady_clock::time_point end);

  std::shared_ptr<utils::Clock> clock;
  std::chrono::milliseconds response_timeout;
  _modbus* context = nullptr;
  std::mutex mutex;
  bool in_step = true;
  /// Requests (function, count) that failed, and until when a late reply to them may still come.
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::chrono::steady_clock::time_point> suspects;
  /// The identification as first read by a resynchronisation: the known answer of later ones.
  std::vector<std::uint16_t> identification;
};

}  // namespace kx::device::freezer::M127
