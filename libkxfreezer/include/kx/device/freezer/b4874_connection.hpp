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

  /// One request and its checked reply, all within one time-out (in doubt, plus the window
  /// after the reply). Bytes received before the request are a late reply of an earlier one and
  /// are discarded first, and a well-formed reply for another command is dropped while the
  /// exchange waits for its own; when none comes, it fails with "Reply command not expected: " +
  /// the dropped reply's command. Bytes behind the own reply fail the exchange the same way: in
  /// step those there at once, in doubt those within 80 ms. The line is in doubt from its
  /// opening and after a failure (or bytes nobody waited for), until the late replies were seen
  /// or thirty time-outs passed.
  Reply exchangeCommand(unsigned char address, COMMAND command, const std::string& data);

  /// The reply check (see check_reply).
  static Reply verify(char command, const std::string& reply) { return check_reply(command, reply); }

  PROTOCOL_TYPE get_protocol_type() const { return type; }

 private:
  /// The reply to the request just sent, as exchangeCommand describes.
  Reply read_reply(bool with_checksum, char expected);
  /// A reply that no request of this exchange was waiting for was read and dropped.
  void late_reply_seen();

  std::unique_ptr<SerialConnection> line;
  std::mutex mutex;
  PROTOCOL_TYPE type;
  /// In doubt, a reply needs a quiet after it, since a late one of a failed exchange may come.
  serial::LineSync sync;
};

}  // namespace kx::device::freezer::B4874
