#include "kx/device/shaker/serial_connection.hpp"

#include <limits>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "kx/device/serial/serial_line.hpp"
#include "kx/device/shaker/exceptions.hpp"

namespace kx::device::shaker {

namespace {

[[noreturn]] void to_shaker_exception(serial::Failure, const boost::system::error_code&) {
  throw DeviceConnectionClosed();
}

// What is left of the deadline as the line's time-out; DeviceConnectionClosed once it passed.
boost::posix_time::time_duration remaining(SerialConnection::Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) throw DeviceConnectionClosed();
  return boost::posix_time::microseconds(left);
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

SerialConnection::SerialConnection()
    : line(std::make_unique<serial::SerialLine>(serial::Options{false, true}, &to_shaker_exception)) {}

SerialConnection::~SerialConnection() = default;

void SerialConnection::open(const std::string& port, unsigned baud_rate, flow_control::type flow,
                            stop_bits::type stops, parity::type parity_mode, unsigned character_size,
                            time_duration line_timeout) {
  line->open(port, baud_rate, static_cast<int>(flow), static_cast<int>(stops), static_cast<int>(parity_mode),
             character_size, line_timeout);
  timeout = line_timeout;
}

int SerialConnection::flush() { return line->flush_input(); }

std::size_t SerialConnection::discardBuffered() {
  std::size_t count = std::numeric_limits<std::size_t>::max();
  std::string dropped;
  line->read_from_buffer(count, dropped);
  return dropped.size();
}

void SerialConnection::write(const std::string& text) { write(text, now_plus_timeout()); }

void SerialConnection::write(const std::string& text, Deadline deadline) {
  line->set_timeout(remaining(deadline));
  line->write(text);
}

std::string SerialConnection::read_until(const std::string& delimiter) {
  return read_until(delimiter, now_plus_timeout());
}

std::string SerialConnection::read_until(const std::string& delimiter, Deadline deadline) {
  // One byte per read, each read bounded by what is left of the deadline: a line that keeps
  // sending can hold the caller no longer than a silent one.
  std::string out;
  while (!ends_with(out, delimiter)) {
    if (out.size() >= max_line) throw DeviceConnectionClosed();
    const std::string byte = line->read(1, remaining(deadline));
    if (byte != std::string(1, '\0')) out += byte;
  }
  return out;
}

SerialConnection::Deadline SerialConnection::now_plus_timeout() const {
  return std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.total_microseconds());
}

void SerialConnection::close() { line->close(); }

void SerialConnection::checkConnection() { line->check_connection(); }

}  // namespace kx::device::shaker
