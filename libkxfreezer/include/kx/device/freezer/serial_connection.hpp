#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/serial_port_base.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kx::device::serial {
class SerialLine;
}

namespace kx::device::freezer {

/// The blocking serial line of the telegram freezers: created closed, opened with explicit
/// settings, VMIN 1 and VTIME 1 and a discard of pending data at open. A lost line throws
/// DeviceConnectionClosed, a failed read DeviceConnectionError. One thread at a time.
class SerialConnection {
 public:
  using time_duration = boost::posix_time::time_duration;
  using flow_control = boost::asio::serial_port_base::flow_control;
  using stop_bits = boost::asio::serial_port_base::stop_bits;
  using parity = boost::asio::serial_port_base::parity;

  /// While it lives, every read and write of the line ends within one time-out from its
  /// construction: one deadline for an exchange of several operations.
  class Exchange {
   public:
    Exchange(SerialConnection& line, time_duration timeout);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

   private:
    SerialConnection& line;
  };

  SerialConnection();
  ~SerialConnection();
  SerialConnection(const SerialConnection&) = delete;
  SerialConnection& operator=(const SerialConnection&) = delete;

  /// Throws DeviceConnectionClosed with the system's text when the port cannot be opened;
  /// option values the terminal refuses raise the serial-port layer's errors.
  void open(const std::string& port, unsigned int baud_rate, flow_control::type flow,
            stop_bits::type stops, parity::type parity_mode, unsigned int character_size,
            time_duration timeout);
  time_duration getTimeout() const;
  void setTimeout(time_duration timeout);
  /// Discards the kernel's pending input and output; the read buffer stays.
  void flush();
  /// Discards the read buffer and the kernel's unread input.
  void discardInput();
  /// The next characters up to and including the delimiter, within the time-out.
  std::string readUntil(const std::string& delimiter);
  /// Exactly the next count characters, within the time-out.
  std::string read(std::size_t count);
  void write(const std::string& data);
  void write(const unsigned char* data, std::size_t length);
  /// Whether received bytes wait or arrive within wait.
  bool inputWithin(time_duration wait);
  bool readFromBuffer(std::size_t& count, std::string& out);
  bool readFromBuffer(const std::string& delimiter, std::string& out);
  void close();
  /// The deadline watcher of the line.
  void checkConnection();

 private:
  std::unique_ptr<serial::SerialLine> line;
};

}  // namespace kx::device::freezer
