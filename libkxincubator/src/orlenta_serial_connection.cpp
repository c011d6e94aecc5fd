/*
 * Wraps a serial::SerialLine as the Orlenta link. The constructor opens the port at 19200 baud
 * with 8-bit characters, and the handler given to the line turns every line failure into
 * DeviceConnectionClosed. exchangeCommand writes one CRLF-terminated command and reads a fixed
 * number of CRLF-terminated lines, while read_to_timeout drains whatever arrives until the line
 * goes quiet. Both hold exchange_mutex, so a drain never interleaves with a command exchange. The
 * other methods forward to the line, converting between std::chrono and boost::posix_time
 * durations.
 */
#include "kx/device/incubator/orlenta_serial_connection.hpp"

#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/serial/serial_line.hpp"

#include <algorithm>
#include <sstream>

namespace kx::device::incubator {

namespace {

// This failure handler is passed to the SerialLine: any failure becomes DeviceConnectionClosed,
// with a message only for unfulfilled reads.
[[noreturn]] void to_incubator_exception(serial::Failure failure, const boost::system::error_code&) {
  if (failure == serial::Failure::unfulfilled) throw DeviceConnectionClosed("Could not fulfill read.");
  throw DeviceConnectionClosed();
}

// These bound one drain in read_to_timeout to at most 64 KiB of text and at most one second,
// whatever limit the caller asks for.
constexpr std::size_t max_drained = 64 * 1024;
constexpr auto max_drain_time = std::chrono::seconds(1);

}  // namespace

OrlentaSerialConnection::OrlentaSerialConnection(const std::string& port,
                                                 std::chrono::milliseconds timeout)
    : line(std::make_unique<serial::SerialLine>(serial::Options{}, &to_incubator_exception)) {
  // The timeout is set before open, so the same value reaches open through get_timeout.
  line->set_timeout(boost::posix_time::milliseconds(timeout.count()));
  open(port, 19200, 0, 0, 0, 8, line->get_timeout());
  flush();
}

OrlentaSerialConnection::~OrlentaSerialConnection() = default;

void OrlentaSerialConnection::open(const std::string& port, unsigned baud_rate, int flow_control,
                                   int stop_bits, int parity, unsigned character_size,
                                   boost::posix_time::time_duration timeout) {
  line->open(port, baud_rate, flow_control, stop_bits, parity, character_size, timeout);
}

std::string OrlentaSerialConnection::read_until(const std::string& terminator) {
  return line->read_until(terminator);
}

std::string OrlentaSerialConnection::read_until_message_terminator() { return read_until("\r\n"); }

std::string OrlentaSerialConnection::read(std::size_t count, boost::posix_time::time_duration timeout) {
  return line->read(count, timeout);
}

std::string OrlentaSerialConnection::read(std::size_t count) { return line->read(count); }

std::vector<std::string> OrlentaSerialConnection::read_to_timeout(std::chrono::milliseconds gap) {
  return read_to_timeout(gap, max_drain_time);
}

bool OrlentaSerialConnection::discard_input() {
  // Nothing waiting, nothing to drop: no flush.
  if (!line->input_within(boost::posix_time::milliseconds(0))) return false;
  line->discard_input();
  return true;
}

bool OrlentaSerialConnection::quiet_for(std::chrono::milliseconds gap) {
  // Returns true when no input arrives within gap.
  return !line->input_within(boost::posix_time::milliseconds(gap.count()));
}

std::vector<std::string> OrlentaSerialConnection::read_to_timeout(std::chrono::milliseconds gap,
                                                                  std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(exchange_mutex);
  std::string text;
  // The caller's limit is capped at max_drain_time, so asking for 5 s still stops after 1 s.
  const auto end = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, max_drain_time);
  try {
    // Reads one byte at a time, each allowed gap to arrive. A DeviceConnectionClosed from a read
    // ends the drain and keeps the text read so far instead of propagating.
    while (text.size() < max_drained && std::chrono::steady_clock::now() < end)
      text += line->read(1, boost::posix_time::milliseconds(gap.count()));
  } catch (const DeviceConnectionClosed&) {
  }
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string piece;
  // Splits on '\n' and strips a trailing '\r', so "A\r\n\r\nB" gives {"A", "", "B"}: empty lines
  // are kept, and so is a last piece without a newline.
  while (std::getline(stream, piece)) {
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    lines.push_back(piece);
  }
  return lines;
}

void OrlentaSerialConnection::write(const std::string& data) { line->write(data); }

void OrlentaSerialConnection::write(const char* data, std::size_t length) { line->write(data, length); }

std::vector<std::string> OrlentaSerialConnection::exchangeCommand(const std::string& command,
                                                                  const std::string& argument,
                                                                  int count) {
  std::lock_guard<std::mutex> lock(exchange_mutex);
  // Command, argument and CRLF go out as one write, then exactly count lines are read in order
  // under the same lock. No other exchange or drain can take this command's replies.
  line->write(command + argument + "\r\n");
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count)));
  for (int i = 0; i < count; ++i) lines.push_back(line->read_until("\r\n"));
  return lines;
}

int OrlentaSerialConnection::flush() { return line->flush(); }

void OrlentaSerialConnection::close() { line->close(); }

std::chrono::milliseconds OrlentaSerialConnection::get_timeout() const {
  // The conversion goes through whole milliseconds, so sub-millisecond parts of the line's timeout
  // are dropped.
  return std::chrono::milliseconds(line->get_timeout().total_milliseconds());
}

void OrlentaSerialConnection::set_timeout(std::chrono::milliseconds timeout) {
  line->set_timeout(boost::posix_time::milliseconds(timeout.count()));
}

bool OrlentaSerialConnection::read_from_buffer(std::size_t& count, std::string& out) {
  return line->read_from_buffer(count, out);
}

bool OrlentaSerialConnection::read_from_buffer(const std::string& terminator, std::string& out) {
  return line->read_from_buffer(terminator, out);
}

void OrlentaSerialConnection::check_connection() { line->check_connection(); }

}  // namespace kx::device::incubator
