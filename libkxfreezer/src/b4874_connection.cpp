#include "kx/device/freezer/b4874_connection.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/freezer/serial_connection.hpp"

namespace kx::device::freezer::B4874 {

namespace {
/// In doubt, a reply counts only when the line stays quiet this long after it: a late reply of a
/// failed exchange followed by the own one up to this much later is refused.
constexpr std::chrono::milliseconds doubt_window(80);
/// The doubt lasts thirty time-outs after an opening or failure: the latest reply these freezers
/// were seen to send came some twenty time-outs after its request.
constexpr int doubt_timeouts = 30;

std::chrono::milliseconds milliseconds_of(boost::posix_time::time_duration duration) {
  return std::chrono::milliseconds(duration.total_milliseconds());
}
}  // namespace

Connection::Connection(const std::string& port, PROTOCOL_TYPE type_, boost::posix_time::time_duration timeout)
    : line(std::make_unique<SerialConnection>()),
      type(type_),
      sync(doubt_timeouts * milliseconds_of(timeout), doubt_window) {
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

void Connection::late_reply_seen() {
  // In step, bytes nobody waited for mean that the line was not: a reply taken before them may
  // have been foreign.
  sync.stray_drained();
}

Reply Connection::exchangeCommand(unsigned char address, COMMAND command, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex);
  const bool with_checksum = type == PROTOCOL_TYPE::B4874_CRC;
  const char expected = static_cast<char>(command);
  // Bytes waiting before the request answer none of ours: the late reply of an earlier one.
  if (line->inputWithin(boost::posix_time::milliseconds(0))) late_reply_seen();
  line->discardInput();
  // The request and every reply read for it share one time-out, whatever the device sends; in
  // doubt the quiet after the reply is watched in full beyond it.
  const SerialConnection::Exchange scope(
      *line, line->getTimeout() + boost::posix_time::milliseconds(sync.quiet_wanted().count()));
  line->write(request_telegram(address, command, data, with_checksum));
  try {
    Reply reply = read_reply(with_checksum, expected);
    sync.took_reply();
    return reply;
  } catch (const DeviceConnectionError&) {
    sync.failed();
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
        late_reply_seen();
      }
    } catch (const DeviceConnectionError&) {
      if (!foreign.empty()) throw DeviceConnectionError("Reply command not expected: " + foreign);
      throw;
    }
  }
  // A reply behind the own one: one of the two may be the late reply of an earlier request, and
  // nothing tells which. In step only what is there already counts; in doubt the line must stay
  // quiet for the window.
  if (line->inputWithin(boost::posix_time::milliseconds(sync.quiet_wanted().count()))) {
    const ReplyTelegram telegram = next_reply();
    throw DeviceConnectionError("Reply command not expected: " + std::string(1, telegram.command));
  }
  return *own;
}

}  // namespace kx::device::freezer::B4874
