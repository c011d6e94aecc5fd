#include "kx/device/freezer/b4874_connection.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/freezer/serial_connection.hpp"

namespace kx::device::freezer::B4874 {

namespace {
/// The quiet asked for after a reply while a late reply of a failed exchange may still come: for
/// ten time-outs after the failure, or after bytes of another exchange were waiting.
constexpr std::chrono::milliseconds suspect_window(50);
constexpr int suspect_timeouts = 10;

std::chrono::milliseconds milliseconds_of(boost::posix_time::time_duration duration) {
  return std::chrono::milliseconds(duration.total_milliseconds());
}
}  // namespace

Connection::Connection(const std::string& port, PROTOCOL_TYPE type_, boost::posix_time::time_duration timeout)
    : line(std::make_unique<SerialConnection>()),
      type(type_),
      sync(suspect_timeouts * milliseconds_of(timeout), suspect_window) {
  using Line = SerialConnection;
  switch (type) {
    case PROTOCOL_TYPE::B4874_CRC:
      line->open(port, 38400, Line::flow_control::none, Line::stop_bits::two, Line::parity::none, 8, timeout);
      break;
    case PROTOCOL_TYPE::B4874_PLAIN:
      line->open(port, 9600, Line::flow_control::none, Line::stop_bits::one, Line::parity::none, 8, timeout);
      break;
    default: throw std::logic_error("Protocol type not supported by this freezer type.");
  }
  line->flush();
}

Connection::~Connection() = default;

Reply Connection::exchangeCommand(unsigned char address, COMMAND command, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex);
  const bool with_checksum = type == PROTOCOL_TYPE::B4874_CRC;
  const char expected = static_cast<char>(command);
  // A reply that came after its exchange timed out would otherwise answer this request; with
  // one waiting, the line is out of step.
  if (line->inputWithin(boost::posix_time::milliseconds(0))) sync.lost_step();
  line->discardInput();
  // The request and every reply read for it share one time-out, whatever the device sends.
  const SerialConnection::Exchange scope(*line, line->getTimeout());
  line->write(request_telegram(address, command, data, with_checksum));
  try {
    return read_reply(with_checksum, expected);
  } catch (const DeviceConnectionError&) {
    sync.lost_step();
    throw;
  }
}

Reply Connection::read_reply(bool with_checksum, char expected) {
  const auto next_reply = [&] {
    std::string reply = line->readUntil("\r");
    if (with_checksum) reply = strip_checked_reply(std::move(reply), line->read(2));
    return reply_of(reply);
  };
  std::string foreign;
  std::optional<Reply> own;
  while (!own) {
    try {
      const ReplyTelegram telegram = next_reply();
      if (telegram.command == expected) {
        own = telegram.reply;
      } else {
        // The late reply of an earlier request: it answers nothing now.
        foreign.assign(1, telegram.command);
        sync.lost_step();
      }
    } catch (const DeviceConnectionError&) {
      if (!foreign.empty()) throw DeviceConnectionError("Reply command not expected: " + foreign);
      throw;
    }
  }
  // A second reply of this command right after it: one of the two is the late reply of an
  // earlier request, and nothing tells which. In step only what is there already counts; while
  // a late reply may still come, the line must stay quiet for a while.
  const auto quiet = boost::posix_time::milliseconds(sync.quiet_wanted().count());
  while (line->inputWithin(quiet)) {
    const ReplyTelegram telegram = next_reply();
    if (telegram.command == expected)
      throw DeviceConnectionError("Reply command not expected: " + std::string(1, telegram.command));
  }
  return *own;
}

}  // namespace kx::device::freezer::B4874
