#include "kx/device/shaker/serial_connection.hpp"

#include <limits>

#include "kx/device/serial/serial_line.hpp"
#include "kx/device/shaker/exceptions.hpp"

namespace kx::device::shaker {

namespace {

[[noreturn]] void to_shaker_exception(serial::Failure, const boost::system::error_code&) {
  throw DeviceConnectionClosed();
}

}  // namespace

SerialConnection::SerialConnection()
    : line(std::make_unique<serial::SerialLine>(serial::Options{false, true}, &to_shaker_exception)) {}

SerialConnection::~SerialConnection() = default;

void SerialConnection::open(const std::string& port, unsigned baud_rate, flow_control::type flow,
                            stop_bits::type stops, parity::type parity_mode, unsigned character_size,
                            time_duration timeout) {
  line->open(port, baud_rate, static_cast<int>(flow), static_cast<int>(stops), static_cast<int>(parity_mode),
             character_size, timeout);
}

int SerialConnection::flush() { return line->flush_input(); }

std::size_t SerialConnection::discardBuffered() {
  std::size_t count = std::numeric_limits<std::size_t>::max();
  std::string dropped;
  line->read_from_buffer(count, dropped);
  return dropped.size();
}

void SerialConnection::write(const std::string& text) { line->write(text); }

std::string SerialConnection::read_until(const std::string& delimiter) { return line->read_until(delimiter); }

void SerialConnection::close() { line->close(); }

void SerialConnection::checkConnection() { line->check_connection(); }

}  // namespace kx::device::shaker
