#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kx/device/serial/line_sync.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/device/serial/register_accessors.hpp"

namespace kx::device::incubator {

/// Register access to a T24k: Modbus RTU frames (slave 1) on a TCP stream, functions 3 and 16,
/// a 2 s response time-out. A failed request throws DeviceConnectionClosed with the Modbus
/// error text ("Connection timed out", "Invalid CRC", ...). RTU frames carry nothing that ties
/// a reply to its request, so after a failed request the next one goes over a new connection.
/// The line is in doubt from its first connection and after every failed request, until the late
/// replies of the failures were drained or ten response time-outs have passed (serial::LineSync).
/// Bytes found before a request are drained, never failing it (on a line in step they put it in
/// doubt). In doubt a complete reply counts only when no byte follows it within the window, so
/// that a foreign frame arriving first never passes for the reply ("Invalid data"); in step it is
/// taken at once (a foreign one too: frames carry no request id), and bytes already behind it fail
/// the request. Each request holds the mutex.
class T24kConnection : public registers::RegisterAccessors<T24kConnection> {
 public:
  /// The quiet a complete reply must be followed by while the line is in doubt.
  static constexpr std::chrono::milliseconds default_window{10};
  /// Response time-outs after an opening or a failure within which a late reply may still come.
  static constexpr int doubt_timeouts = 10;

  /// Connects; a refused or failed connection throws DeviceConnectionClosed
  /// "device disconnected or couldn't be opened".
  T24kConnection(const std::string& host, unsigned short port,
                 std::chrono::milliseconds response_timeout = std::chrono::seconds(2),
                 std::chrono::milliseconds window = default_window);
  ~T24kConnection();
  T24kConnection(const T24kConnection&) = delete;
  T24kConnection& operator=(const T24kConnection&) = delete;

  /// One write request of count registers.
  void writeRegister(int address, const std::uint16_t* values, int count);
  /// One read request of count registers.
  void readRegister(int address, std::uint16_t* values, int count);

 private:
  void connect();
  /// Judges the bytes received so far as the reply awaited.
  using Judge = std::function<rtu::FrameResult(const std::uint8_t*, std::size_t)>;

  void exchange(const std::uint8_t* request, std::size_t size, const Judge& judge);
  void exchange_once(const std::uint8_t* request, std::size_t size, const Judge& judge);

  std::string host;
  unsigned short port;
  std::chrono::milliseconds response_timeout;
  /// Kept across reconnections: the doubt of a failure outlasts its connection.
  serial::LineSync sync;
  int socket_fd = -1;
  /// A request failed: the next one goes over a new connection.
  bool reconnect = false;
  std::mutex mutex;
};

}  // namespace kx::device::incubator
