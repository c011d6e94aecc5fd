/*
 * Adapts a serial::SerialLine to the freezer connection interface, forwarding each call and
 * turning line failures into DeviceConnectionError or DeviceConnectionClosed. The line is built
 * with to_freezer_exception as its failure handler, and open() maps a system error that leaves the
 * port closed to DeviceConnectionClosed. Exchange is a scope guard: it begins an exchange with a
 * timeout when built and ends it when destroyed, so an exception between a request and its reply
 * still ends the exchange.
 */
#include "kx/device/freezer/serial_connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/serial/serial_line.hpp"

namespace kx::device::freezer {

namespace {

// Asio's misc category holds conditions such as end of file, which are taken here as the far end
// being gone.
bool is_misc_condition(const boost::system::error_code& error) {
  return error.category() == boost::asio::error::get_misc_category();
}

// Always throws. An unfulfilled read is a connection error and a write error means closed; a read
// error means closed only for a misc-category condition.
[[noreturn]] void to_freezer_exception(serial::Failure failure, const boost::system::error_code& error) {
  switch (failure) {
    case serial::Failure::unfulfilled: throw DeviceConnectionError("Could not fulfill read.");
    case serial::Failure::write_error: throw DeviceConnectionClosed(error.message());
    case serial::Failure::read_error:
      if (is_misc_condition(error)) throw DeviceConnectionClosed(error.message());
      throw DeviceConnectionError(error.message());
  }
  // Reached only for a failure value outside the three handled cases.
  throw DeviceConnectionError(error.message());
}

}  // namespace

SerialConnection::Exchange::Exchange(SerialConnection& line_, time_duration timeout) : line(line_) {
  line.line->begin_exchange(timeout);
}

SerialConnection::Exchange::~Exchange() { line.line->end_exchange(); }

SerialConnection::SerialConnection()
    : line(std::make_unique<serial::SerialLine>(serial::Options{true, false}, &to_freezer_exception)) {}

SerialConnection::~SerialConnection() = default;

void SerialConnection::open(const std::string& port, unsigned int baud_rate, flow_control::type flow,
                            stop_bits::type stops, parity::type parity_mode, unsigned int character_size,
                            time_duration timeout) {
  try {
    line->open(port, baud_rate, static_cast<int>(flow), static_cast<int>(stops), static_cast<int>(parity_mode),
               character_size, timeout);
  } catch (const boost::system::system_error& error) {
    // A failure that leaves the port unopened becomes DeviceConnectionClosed; a system error with
    // the port open propagates unchanged.
    if (!line->is_open()) throw DeviceConnectionClosed(error.what());
    throw;
  }
}

SerialConnection::time_duration SerialConnection::getTimeout() const { return line->get_timeout(); }

void SerialConnection::setTimeout(time_duration timeout) { line->set_timeout(timeout); }

void SerialConnection::flush() { (void)line->flush(); }

void SerialConnection::discardInput() { (void)line->discard_input(); }

std::string SerialConnection::readUntil(const std::string& delimiter) { return line->read_until(delimiter); }

std::string SerialConnection::read(std::size_t count) { return line->read(count); }

void SerialConnection::write(const std::string& data) { line->write(data); }

void SerialConnection::write(const unsigned char* data, std::size_t length) {
  line->write(reinterpret_cast<const char*>(data), length);
}

bool SerialConnection::inputWithin(time_duration wait) { return line->input_within(wait); }

bool SerialConnection::readFromBuffer(std::size_t& count, std::string& out) {
  return line->read_from_buffer(count, out);
}

bool SerialConnection::readFromBuffer(const std::string& delimiter, std::string& out) {
  return line->read_from_buffer(delimiter, out);
}

void SerialConnection::close() { line->close(); }

void SerialConnection::checkConnection() { line->check_connection(); }

}  // namespace kx::device::freezer
