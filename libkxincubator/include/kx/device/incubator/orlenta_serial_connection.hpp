#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kx::device::serial {
class SerialLine;
}

namespace kx::device::incubator {

/// The serial line of an Orlenta incubator: blocking reads and writes with a deadline each.
/// A failed read or write throws DeviceConnectionClosed. Not copyable.
class OrlentaSerialConnection {
 public:
  /// Opens port at 19200 baud, 8 data bits, no parity, 1 stop bit, no flow control, and
  /// discards pending input and output. Failures of open pass (boost::system::system_error).
  OrlentaSerialConnection(const std::string& port, std::chrono::milliseconds timeout);
  ~OrlentaSerialConnection();
  OrlentaSerialConnection(const OrlentaSerialConnection&) = delete;
  OrlentaSerialConnection& operator=(const OrlentaSerialConnection&) = delete;

  /// Settings as boost.asio's enumeration values (see kx::device::serial::SerialLine::open).
  void open(const std::string& port, unsigned baud_rate, int flow_control, int stop_bits,
            int parity, unsigned character_size, boost::posix_time::time_duration timeout);
  /// The received text up to and including the first terminator.
  std::string read_until(const std::string& terminator);
  /// read_until("\r\n").
  std::string read_until_message_terminator();
  std::string read(std::size_t count, boost::posix_time::time_duration timeout);
  std::string read(std::size_t count);
  /// The lines received until the line stays silent for one gap (CR LF or LF removed);
  /// ends after 1 s or 64 KiB in total as well.
  std::vector<std::string> read_to_timeout(std::chrono::milliseconds gap);
  /// The same, ending after limit at the latest.
  std::vector<std::string> read_to_timeout(std::chrono::milliseconds gap, std::chrono::milliseconds limit);
  /// Drops the received bytes not yet taken and the kernel's unread input; true when there were any.
  bool discard_input();
  /// True when no byte arrives within gap (a byte received but not taken counts as arrived).
  bool quiet_for(std::chrono::milliseconds gap);
  void write(const std::string& data);
  void write(const char* data, std::size_t length);
  /// Writes command + argument + CR LF, then reads count lines (each with its CR LF).
  /// A negative count throws std::length_error "vector::reserve".
  std::vector<std::string> exchangeCommand(const std::string& command, const std::string& argument,
                                           int count);
  int flush();
  void close();
  std::chrono::milliseconds get_timeout() const;
  void set_timeout(std::chrono::milliseconds timeout);
  bool read_from_buffer(std::size_t& count, std::string& out);
  bool read_from_buffer(const std::string& terminator, std::string& out);
  void check_connection();

 private:
  std::unique_ptr<serial::SerialLine> line;
  std::mutex exchange_mutex;
};

}  // namespace kx::device::incubator
