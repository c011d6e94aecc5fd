#include "kx/device/shaker/serial_connection.hpp"

#include <algorithm>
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
  const std::size_t discarded = dropped.size() + held.size();
  held.clear();
  return discarded;
}

std::size_t SerialConnection::drain() {
  // What the kernel holds is taken block by block and counted; a line that keeps sending is cut
  // off after a few blocks and the rest discarded unread.
  constexpr int blocks = 8;
  int taken = 0;
  while (taken < blocks && line->take_waiting()) ++taken;
  std::size_t dropped = discardBuffered();
  if (taken == blocks) {
    (void)flush();
    dropped = std::max<std::size_t>(dropped, 1);
  }
  return dropped;
}

bool SerialConnection::inputWaiting() { return !held.empty() || line->input_within(boost::posix_time::seconds(0)); }

void SerialConnection::hold(const std::string& bytes) {
  for (const char c : bytes) {
    if (c != '\0') held += c;
  }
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
  // Every read is bounded by what is left of the deadline, so a line that keeps sending holds
  // the caller no longer than a silent one. A line's first bytes are read as they come (an
  // answer is short); a longer run is taken in blocks within short slices. Past the deadline the
  // line's reads take only what came by it.
  constexpr std::size_t short_line = 64;
  constexpr std::size_t block = 512;
  constexpr auto slice = std::chrono::milliseconds(5);
  while (true) {
    if (const std::size_t at = held.find(delimiter); at != std::string::npos) {
      std::string text = held.substr(0, at + delimiter.size());
      held.erase(0, at + delimiter.size());
      return text;
    }
    if (held.size() >= max_line) {
      held.clear();
      throw DeviceConnectionClosed();
    }
    std::size_t count = std::numeric_limits<std::size_t>::max();
    std::string buffered;
    if (line->read_from_buffer(count, buffered) || !buffered.empty()) {
      hold(buffered);
      continue;
    }
    const boost::posix_time::time_duration left = remaining(deadline);
    if (held.size() < short_line) {
      // What arrives, at least one byte: the rest of the block stays in the line's buffer.
      hold(line->read(1, left));
      continue;
    }
    const auto wait = std::min(std::chrono::microseconds(left.total_microseconds()),
                               std::chrono::duration_cast<std::chrono::microseconds>(slice));
    const auto started = std::chrono::steady_clock::now();
    try {
      hold(line->read(block, boost::posix_time::microseconds(wait.count())));
    } catch (const DeviceConnectionClosed&) {
      // The slice ended: what came meanwhile is in the line's buffer. A failure before it is
      // the line's own.
      if (std::chrono::steady_clock::now() - started < wait / 2) throw;
    }
  }
}

SerialConnection::Deadline SerialConnection::now_plus_timeout() const {
  return std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.total_microseconds());
}

void SerialConnection::close() { line->close(); }

void SerialConnection::checkConnection() { line->check_connection(); }

}  // namespace kx::device::shaker
