#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "kx/device/serial/input_deadline.hpp"

namespace kx::device::serial {

/// Why a read or write of the line failed.
enum class Failure {
  /// A read completed with an error (deadline passed, end of file, I/O error, port not open).
  read_error,
  /// A write completed with an error.
  write_error,
  /// A read completed without error but its data are still incomplete.
  unfulfilled,
};

/// Turns a failure into the owning library's exception; must throw.
using FailureHandler = std::function<void(Failure, const boost::system::error_code&)>;

/// The differences between the libraries that compile this line.
struct Options {
  /// At open: VMIN 1, VTIME 1 (0.1 s) and a discard of pending input and output.
  bool raw_timing_at_open = false;
  /// NUL characters are dropped while reading to a terminator (neither returned nor matched).
  bool drop_nul = false;
};

/// A blocking serial line with a deadline on every read and write. A read waits for input as
/// InputDeadline says (past its deadline it takes only input that came by it); a write runs the
/// line's own io context on the calling thread until it completed or the deadline cancelled it.
/// Used by one thread at a time; starts no thread.
class SerialLine {
 public:
  /// Bytes a line keeps received but not yet taken, and the longest text one read returns.
  static constexpr std::size_t max_buffered = 64 * 1024;

  SerialLine(Options options, FailureHandler fail);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  /// Opens and configures the port; settings use boost.asio's enumeration values
  /// (flow control none 0, software 1, hardware 2; stop bits one 0, one and a half 1, two 2;
  /// parity none 0, odd 1, even 2). Throws boost::system::system_error, or std::out_of_range
  /// for a value outside its enumeration.
  void open(const std::string& port, unsigned baud_rate, int flow_control, int stop_bits,
            int parity, unsigned character_size, boost::posix_time::time_duration timeout);

  /// Bounds every read and write until end_exchange to end within duration from now (each
  /// still within its own time-out), so that one exchange of several operations has one deadline.
  void begin_exchange(boost::posix_time::time_duration duration);
  void end_exchange();

  /// The received text up to and including the first terminator; a terminator split between
  /// buffered and new data completes the line at once. The time-out bounds the whole read,
  /// however the data trickle in.
  std::string read_until(const std::string& terminator);
  /// Exactly count received characters within the line's time-out.
  std::string read(std::size_t count);
  /// Exactly count received characters within the given time-out.
  std::string read(std::size_t count, boost::posix_time::time_duration timeout);
  /// Whether received bytes are buffered or arrive within wait (no later than the exchange's end).
  bool input_within(boost::posix_time::time_duration wait);
  /// Moves what the kernel holds of the input now into the buffer, without waiting (at most one
  /// block); true when it took any.
  bool take_waiting();
  /// Writes all bytes within one time-out.
  void write(const std::string& data);
  void write(const char* data, std::size_t length);
  /// Discards the kernel's unread input and unsent output; the result of tcflush.
  int flush();
  /// Drops the received bytes not yet taken and the kernel's unread input; the result of
  /// tcflush.
  int discard_input();
  void close();
  bool is_open() const;

  boost::posix_time::time_duration get_timeout() const { return timeout; }
  void set_timeout(boost::posix_time::time_duration value) { timeout = value; }
  /// Discards the kernel's unread input only; the result of tcflush.
  int flush_input();

  /// Moves up to count characters from the buffer to out, counting count down; true when it
  /// reached zero.
  bool read_from_buffer(std::size_t& count, std::string& out);
  /// Moves characters from the buffer to out until out ends with the terminator; true then.
  bool read_from_buffer(const std::string& terminator, std::string& out);
  /// The deadline watcher: cancels the port's pending operations once the deadline passed.
  void check_connection();

 private:
  /// Now plus duration, no later than the end of the exchange.
  boost::posix_time::ptime operation_end(boost::posix_time::time_duration duration) const;
  /// A read's deadline: within duration, no later than the end of the exchange.
  InputDeadline input_deadline(boost::posix_time::time_duration duration) const;
  /// One read of input that came by the deadline into the buffer; fails once none did.
  void read_some_before(InputDeadline& until);
  void run_until_done(boost::system::error_code& result);

  Options options;
  FailureHandler fail;
  boost::asio::io_context io_context;
  boost::asio::serial_port port;
  boost::asio::deadline_timer deadline;
  boost::posix_time::time_duration timeout;
  boost::asio::streambuf buffer;
  boost::posix_time::ptime exchange_end{boost::posix_time::not_a_date_time};
  /// The end of the exchange for its reads, followed from its beginning.
  std::optional<InputDeadline> exchange_input;
};

}  // namespace kx::device::serial
