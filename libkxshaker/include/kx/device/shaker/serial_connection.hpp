#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/serial_port_base.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kx::device::serial {
class SerialLine;
}

namespace kx::device::shaker {

/// The shaker's serial line: created closed and opened explicitly, a deadline on every read
/// and write. Every read or write failure throws DeviceConnectionClosed. One thread at a time.
class SerialConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  /// The longest text one read returns.
  static constexpr std::size_t max_line = 64 * 1024;

  using time_duration = boost::posix_time::time_duration;
  using flow_control = boost::asio::serial_port_base::flow_control;
  using stop_bits = boost::asio::serial_port_base::stop_bits;
  using parity = boost::asio::serial_port_base::parity;

  SerialConnection();
  ~SerialConnection();
  SerialConnection(const SerialConnection&) = delete;
  SerialConnection& operator=(const SerialConnection&) = delete;

  /// Opens the device file and applies the settings in order; a failing open or option
  /// throws the serial layer's boost::system::system_error ("open: ...", "set_option: ..."),
  /// a value outside its range std::out_of_range.
  void open(const std::string& port, unsigned baud_rate, flow_control::type flow, stop_bits::type stops,
            parity::type parity_mode, unsigned character_size, time_duration timeout);
  /// Discards the kernel's unread input; bytes already taken into the buffer stay.
  int flush();
  /// Drops the received bytes taken into the buffers and not yet read; their number.
  std::size_t discardBuffered();
  /// Drops every received byte not yet read, in the buffers or waiting in the kernel; how many
  /// there were (at least one when the kernel's input had to be discarded unread).
  std::size_t drain();
  /// Whether received bytes wait to be read, in the buffers or in the kernel.
  bool inputWaiting();
  /// Writes all of text within the time-out.
  void write(const std::string& text);
  /// Writes all of text before the deadline.
  void write(const std::string& text, Deadline deadline);
  /// The received text up to and including the first delimiter, NUL bytes dropped, within the
  /// time-out.
  std::string read_until(const std::string& delimiter);
  /// The same before the deadline, however the bytes arrive: a line that goes on without the
  /// delimiter ends at the deadline, one longer than max_line at once.
  std::string read_until(const std::string& delimiter, Deadline deadline);
  void close();
  /// The deadline watcher of the line.
  void checkConnection();

 private:
  Deadline now_plus_timeout() const;
  /// Appends bytes to held, NUL bytes dropped.
  void hold(const std::string& bytes);

  std::unique_ptr<serial::SerialLine> line;
  time_duration timeout;
  /// Bytes taken from the line and not yet returned: what followed a delimiter.
  std::string held;
};

}  // namespace kx::device::shaker
