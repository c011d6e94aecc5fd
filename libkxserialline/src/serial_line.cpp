/*
 * Implements SerialLine with two paths. Reads poll the descriptor through InputDeadline and read()
 * straight into a streambuf capped at max_buffered. Writes run asio's async_write on the line's
 * own io_context, while a deadline_timer watcher cancels the port once the write's end passes. An
 * open exchange clamps both paths to its end: operation_end does this for writes and input_within,
 * and input_deadline does it for reads. Every failure goes through fail, which throws, so no code
 * after a fail call runs for that operation.
 */
#include "kx/device/serial/serial_line.hpp"

#include <poll.h>
#include <unistd.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace kx::device::serial {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The size check comes first so that text.size() - tail.size() cannot wrap around, and an empty
// tail matches any text.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The streambuf's maximum is max_buffered; every prepare() below asks for at most the room left
// under it.
SerialLine::SerialLine(Options options_, FailureHandler fail_)
    : options(options_),
      fail(std::move(fail_)),
      port(io_context),
      deadline(io_context),
      timeout(boost::posix_time::seconds(0)),
      buffer(max_buffered) {
  // With an infinite expiry, the watcher started by open never cancels anything until write sets a
  // real end.
  deadline.expires_at(boost::posix_time::pos_infin);
}

SerialLine::~SerialLine() {
  error_code ignored;
  if (port.is_open()) port.close(ignored);
  // Ends the watcher's pending wait; its handler can only run if the io_context runs again.
  deadline.cancel(ignored);
}

void SerialLine::open(const std::string& path, unsigned baud_rate, int flow_control, int stop_bits,
                      int parity, unsigned character_size,
                      boost::posix_time::time_duration timeout_) {
  port.open(path);
  port.set_option(asio::serial_port_base::baud_rate(baud_rate));
  port.set_option(asio::serial_port_base::flow_control(
      static_cast<asio::serial_port_base::flow_control::type>(flow_control)));
  port.set_option(asio::serial_port_base::stop_bits(
      static_cast<asio::serial_port_base::stop_bits::type>(stop_bits)));
  port.set_option(asio::serial_port_base::parity(
      static_cast<asio::serial_port_base::parity::type>(parity)));
  port.set_option(asio::serial_port_base::character_size(character_size));
  timeout = timeout_;
  // VMIN 1 with VTIME 1 makes a read return once one byte came and the line then stays quiet for
  // 0.1 s. A failing tcgetattr or tcsetattr leaves the settings as they were, and the flush then
  // drops anything left from before the open.
  if (options.raw_timing_at_open) {
    termios attributes{};
    const int fd = port.native_handle();
    if (tcgetattr(fd, &attributes) == 0) {
      attributes.c_cc[VMIN] = 1;
      attributes.c_cc[VTIME] = 1;
      (void)tcsetattr(fd, TCSANOW, &attributes);
    }
    (void)tcflush(fd, TCIOFLUSH);
  }
  // Arms the watcher. Its handler runs only while the io_context runs, which happens inside write.
  check_connection();
}

void SerialLine::check_connection() {
  // The handler ignores its error code because resetting the expiry also completes the pending
  // wait, with operation_aborted; the expiry is checked again each time and the wait re-armed.
  if (deadline.expires_at() <= asio::deadline_timer::traits_type::now()) {
    error_code ignored;
    if (port.is_open()) port.cancel(ignored);
    deadline.expires_at(boost::posix_time::pos_infin);
  }
  deadline.async_wait([this](const error_code&) { check_connection(); });
}

// Example: now plus a 2 s time-out, in an exchange ending 500 ms from now, gives now + 500 ms.
boost::posix_time::ptime SerialLine::operation_end(boost::posix_time::time_duration duration) const {
  const auto end = asio::deadline_timer::traits_type::now() + duration;
  return exchange_end.is_not_a_date_time() ? end : std::min(end, exchange_end);
}

void SerialLine::begin_exchange(boost::posix_time::time_duration duration) {
  // Cleared first so that the new end is not clamped to a previous exchange's end.
  exchange_end = boost::posix_time::not_a_date_time;
  exchange_input.emplace(std::chrono::microseconds(duration.total_microseconds()));
  exchange_end = operation_end(duration);
}

void SerialLine::end_exchange() {
  exchange_end = boost::posix_time::not_a_date_time;
  exchange_input.reset();
}

InputDeadline SerialLine::input_deadline(boost::posix_time::time_duration duration) const {
  const std::chrono::microseconds within(duration.total_microseconds());
  // The exchange's deadline is used only when it is no later than this read's own time-out;
  // otherwise the read gets a fresh deadline of its own.
  if (exchange_input && exchange_input->deadline() <= InputDeadline::Clock::now() + within) return *exchange_input;
  return InputDeadline(within);
}

void SerialLine::run_until_done(error_code& result) {
  while (result == asio::error::would_block) {
    // run_one returns at once on a stopped context, so each later write needs restart.
    if (io_context.stopped()) io_context.restart();
    io_context.run_one();
  }
}

bool SerialLine::read_from_buffer(std::size_t& count, std::string& out) {
  while (count > 0 && buffer.size() > 0) {
    out.push_back(static_cast<char>(buffer.sgetc()));
    buffer.consume(1);
    --count;
  }
  return count == 0;
}

// Each character is matched against everything taken so far, so a terminator split across calls
// still completes. The read stops right after the terminator and leaves any later bytes buffered.
bool SerialLine::read_from_buffer(const std::string& terminator, std::string& out) {
  while (buffer.size() > 0) {
    const char c = static_cast<char>(buffer.sgetc());
    buffer.consume(1);
    if (options.drop_nul && c == '\0') continue;
    out.push_back(c);
    if (ends_with(out, terminator)) return true;
  }
  return ends_with(out, terminator);
}

bool SerialLine::take_waiting() {
  if (!port.is_open()) return false;
  // Room is capped at 512 bytes per read and at what keeps the buffer within max_buffered.
  const std::size_t room = std::min<std::size_t>(max_buffered - buffer.size(), 512);
  if (room == 0) return false;
  pollfd watched{port.native_handle(), POLLIN, 0};
  // A zero time-out makes poll only look, never wait.
  if (::poll(&watched, 1, 0) <= 0 || (watched.revents & POLLIN) == 0) return false;
  const auto space = buffer.prepare(room);
  const ssize_t n = ::read(port.native_handle(), space.data(), space.size());
  if (n <= 0) return false;
  buffer.commit(static_cast<std::size_t>(n));
  return true;
}

void SerialLine::read_some_before(InputDeadline& until) {
  const std::size_t room = std::min<std::size_t>(max_buffered - buffer.size(), 512);
  if (room == 0) fail(Failure::read_error, asio::error::no_buffer_space);
  if (!port.is_open()) fail(Failure::read_error, asio::error::bad_descriptor);
  const int fd = port.native_handle();
  while (true) {
    // wait blocks on fd until input comes or the deadline passes; any result other than ready ends
    // the read.
    const InputDeadline::Input input = until.wait(fd);
    if (input == InputDeadline::Input::failed)
      fail(Failure::read_error, error_code(errno, boost::system::system_category()));
    if (input != InputDeadline::Input::ready) fail(Failure::read_error, asio::error::operation_aborted);
    const auto space = buffer.prepare(room);
    const ssize_t n = ::read(fd, space.data(), space.size());
    if (n > 0) {
      buffer.commit(static_cast<std::size_t>(n));
      return;
    }
    if (n == 0) fail(Failure::read_error, asio::error::eof);
    // EINTR and EAGAIN go back to waiting on the same deadline instead of failing.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      fail(Failure::read_error, error_code(errno, boost::system::system_category()));
  }
}

std::string SerialLine::read_until(const std::string& terminator) {
  std::string out;
  if (read_from_buffer(terminator, out)) return out;
  InputDeadline until = input_deadline(timeout);
  // Reads whatever arrives and matches the terminator across the text taken so far, so a
  // terminator split between the buffered remainder and new data completes at once.
  while (true) {
    // Caps one line at max_buffered, so a stream that never sends the terminator still fails.
    if (out.size() >= max_buffered) fail(Failure::read_error, asio::error::no_buffer_space);
    read_some_before(until);
    if (read_from_buffer(terminator, out)) return out;
  }
}

std::string SerialLine::read(std::size_t count) { return read(count, timeout); }

std::string SerialLine::read(std::size_t count, boost::posix_time::time_duration read_timeout) {
  std::string out;
  if (read_from_buffer(count, out)) return out;
  InputDeadline until = input_deadline(read_timeout);
  while (!read_from_buffer(count, out)) read_some_before(until);
  return out;
}

bool SerialLine::input_within(boost::posix_time::time_duration wait) {
  if (buffer.size() > 0) return true;
  const auto left = operation_end(wait) - asio::deadline_timer::traits_type::now();
  pollfd watched{port.native_handle(), POLLIN, 0};
  // A negative time left is waited as 0. A poll error gives false, the same as no input.
  const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(0, left.total_milliseconds())));
  return ready > 0;
}

void SerialLine::write(const std::string& data) { write(data.data(), data.size()); }

void SerialLine::write(const char* data, std::size_t length) {
  // An empty write returns without touching the deadline.
  if (length == 0) return;
  const auto end = operation_end(timeout);
  // If the exchange has already ended, the write fails before anything is queued.
  if (asio::deadline_timer::traits_type::now() >= end) fail(Failure::write_error, asio::error::operation_aborted);
  // Resetting the expiry wakes the watcher, which sees a future end and waits again.
  deadline.expires_at(end);
  error_code result = asio::error::would_block;
  asio::async_write(port, asio::buffer(data, length),
                    [&result](const error_code& ec, std::size_t) { result = ec; });
  run_until_done(result);
  if (result) fail(Failure::write_error, result);
}

int SerialLine::flush() { return tcflush(port.native_handle(), TCIOFLUSH); }

int SerialLine::discard_input() {
  // Also empties the line's own buffer, unlike flush_input.
  buffer.consume(buffer.size());
  return tcflush(port.native_handle(), TCIFLUSH);
}

void SerialLine::close() { port.close(); }

bool SerialLine::is_open() const { return port.is_open(); }

int SerialLine::flush_input() { return tcflush(port.native_handle(), TCIFLUSH); }

}  // namespace kx::device::serial
