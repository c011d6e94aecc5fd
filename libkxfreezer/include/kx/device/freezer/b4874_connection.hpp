#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "kx/device/freezer/b4874_protocol.hpp"
#include "kx/device/freezer/freezer.hpp"
#include "kx/device/serial/line_sync.hpp"

namespace kx::device::freezer {
class SerialConnection;
}

namespace kx::device::freezer::B4874 {

/// The telegram link of a B4874 freezer on one serial line; exchanges of all threads are
/// serialised. Type 0: 9600 8N1 without checksum; type 1: 38400 8N2 with CRC-16.
class Connection {
 public:
  /// Opens the line; throws std::logic_error "Protocol type not supported by this freezer
  /// type." for type 2 and the line's DeviceConnectionClosed when the port cannot be opened.
  Connection(const std::string& port, PROTOCOL_TYPE type, boost::posix_time::time_duration timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// One request and its checked reply, all within one time-out. Bytes received before the
  /// request are discarded first, and a well-formed reply for another command (a late reply of
  /// an earlier exchange) is dropped while the exchange waits for its own; when none comes, it
  /// fails with "Reply command not expected: " + the dropped reply's command. A second reply of
  /// the same command behind the own one fails the exchange the same way: the bytes there at
  /// once, and while the line is out of step (for ten time-outs after a failed exchange, or after
  /// bytes of another exchange were waiting) those within 50 ms.
  Reply exchangeCommand(unsigned char address, COMMAND command, const std::string& data);

  /// The reply check (see check_reply).
  static Reply verify(char command, const std::string& reply) { return check_reply(command, reply); }

  PROTOCOL_TYPE get_protocol_type() const { return type; }

 private:
  /// The reply to the request just sent, as exchangeCommand describes.
  Reply read_reply(bool with_checksum, char expected);

  std::unique_ptr<SerialConnection> line;
  std::mutex mutex;
  PROTOCOL_TYPE type;
  /// Out of step: a reply needs a quiet after it, since a late one of a failed exchange may come.
  serial::LineSync sync;
};

}  // namespace kx::device::freezer::B4874
