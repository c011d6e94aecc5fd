#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/device/serial/register_accessors.hpp"

namespace kx::device::incubator {

/// Register access to a T24k: Modbus RTU frames (slave 1) on a TCP stream, functions 3 and 16,
/// a 2 s response time-out. A failed request throws DeviceConnectionClosed with the Modbus
/// error text ("Connection timed out", "Invalid CRC", ...). RTU frames carry nothing that ties
/// a reply to its request, so after a failed request the next one goes over a new connection:
/// a late reply never answers it; and a complete reply counts only when no byte follows it within
/// the trailing window, so that a foreign frame arriving first never passes for the reply ("Invalid
/// data"). Each request holds the mutex.
class T24kConnection : public registers::RegisterAccessors<T24kConnection> {
 public:
  /// The quiet a complete reply must be followed by.
  static constexpr std::chrono::milliseconds default_trailing_window{10};

  /// Connects; a refused or failed connection throws DeviceConnectionClosed
  /// "device disconnected or couldn't be opened".
  T24kConnection(const std::string& host, unsigned short port,
                 std::chrono::milliseconds response_timeout = std::chrono::seconds(2),
                 std::chrono::milliseconds trailing_window = default_trailing_window);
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
  void exchange_in_step(const std::uint8_t* request, std::size_t size, const Judge& judge);

  std::string host;
  unsigned short port;
  std::chrono::milliseconds response_timeout;
  std::chrono::milliseconds trailing_window;
  int socket_fd = -1;
  /// A request failed: the connection may still carry its reply.
  bool out_of_step = false;
  std::mutex mutex;
};

}  // namespace kx::device::incubator
