#include "kx/device/freezer/m127_connection.hpp"

#include <modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/freezer/m127_reply.hpp"
#include "kx/device/serial/input_deadline.hpp"
#include "kx/device/serial/modbus_rtu.hpp"

namespace kx::device::freezer::M127 {

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t slave = 1;
constexpr auto pause_after_read = milliseconds(50);
constexpr auto pause_after_write = milliseconds(500);
/// A reply counts only when the line stays quiet this long after it: the pause after a read,
/// which every transaction waits anyway (a write its first part).
constexpr auto quiet_window = pause_after_read;
/// In doubt, the quiet a reply needs: the own reply up to 80 ms behind a late one refuses it.
constexpr auto doubt_window = milliseconds(80);
/// In doubt for twenty response time-outs after an opening or failure: the latest reply these
/// freezers were seen to send came ten time-outs after its request.
constexpr int doubt_timeouts = 20;
/// Silence that ends the draining of a line, and that the known reply must keep.
constexpr auto quiet_gap = milliseconds(10);
/// The known read that puts a line back in step: the identification, four registers, a reply
/// length that no other read of the map has.
constexpr std::uint16_t step_registers = 4;

bool is_lost(int error) {
  return error == ECONNREFUSED || error == EIO || error == ECONNABORTED || error == ECONNRESET;
}

/// A failed transaction, with errno's code for the library's text.
struct Failed {
  int error;
};

milliseconds left_until(steady::time_point end) {
  const auto left = std::chrono::ceil<milliseconds>(end - steady::now());
  return std::max(left, milliseconds(0));
}

/// Waits until the descriptor is readable (or hung up) or the time is up; false at the time.
bool readable_within(int fd, milliseconds wait) {
  pollfd watched{fd, POLLIN, 0};
  while (true) {
    const int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw Failed{errno};
  }
}

/// Appends what the line holds now; a hung-up line is lost.
void take_available(int fd, std::vector<std::uint8_t>& into) {
  std::uint8_t chunk[512];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.insert(into.end(), chunk, chunk + n);
    return;
  }
  if (n == 0) throw Failed{ECONNRESET};
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw Failed{errno};
}

/// Adds to the reply what arrives within wait (the first bytes that do); a hung-up line is lost.
void take_within(int fd, milliseconds wait, ReplyReader& reply) {
  if (!readable_within(fd, wait)) return;
  std::vector<std::uint8_t> bytes;
  take_available(fd, bytes);
  reply.add(bytes.data(), bytes.size());
}

/// The quiet after a reply that is watched in real time while the line is in doubt: the doubt
/// window, at most a quarter of the time-out.
milliseconds watched_quiet(milliseconds response_timeout) {
  return std::max(quiet_gap, std::min(doubt_window, response_timeout / 4));
}

int error_of(const rtu::FrameResult& result) {
  switch (result.status) {
    case rtu::FrameStatus::bad_crc: return EMBBADCRC;
    case rtu::FrameStatus::exception: return MODBUS_ENOBASE + result.exception_code;
    default: return EMBBADDATA;
  }
}

void require_whole(const ReplyReader& reply) {
  if (reply.verdict().status != rtu::FrameStatus::ok) throw Failed{error_of(reply.verdict())};
}

}  // namespace

Connection::Connection(const std::string& port, std::shared_ptr<utils::Clock> time,
                       std::chrono::milliseconds response_timeout_)
    : clock(time ? std::move(time) : utils::Clock::real()),
      response_timeout(response_timeout_),
      sync(doubt_timeouts * response_timeout_, watched_quiet(response_timeout_)) {
  context = modbus_new_rtu(port.c_str(), 38400, 'N', 8, 2);
  if (context == nullptr) throw DeviceConnectionClosed(modbus_strerror(errno));
  if (modbus_set_slave(context, 1) != 0 || modbus_connect(context) != 0) {
    const int error = errno;
    modbus_close(context);
    modbus_free(context);
    throw DeviceConnectionClosed(modbus_strerror(error));
  }
  (void)tcflush(modbus_get_socket(context), TCIFLUSH);
}

Connection::~Connection() {
  modbus_close(context);
  modbus_free(context);
}

void Connection::send(const std::vector<std::uint8_t>& frame, std::chrono::steady_clock::time_point end) {
  const int fd = modbus_get_socket(context);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::write(fd, frame.data() + sent, frame.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw Failed{errno};
    if (steady::now() >= end) throw Failed{ETIMEDOUT};
    pollfd watched{fd, POLLOUT, 0};
    (void)::poll(&watched, 1, static_cast<int>(std::min<long>(left_until(end).count(), 10)));
  }
}

void Connection::receive(ReplyReader& reply, std::chrono::steady_clock::time_point end) {
  const int fd = modbus_get_socket(context);
  serial::InputDeadline until(end);
  while (reply.verdict().status == rtu::FrameStatus::incomplete) {
    const serial::InputDeadline::Input input = until.wait(fd);
    if (input == serial::InputDeadline::Input::failed) throw Failed{errno};
    if (input != serial::InputDeadline::Input::ready) throw Failed{ETIMEDOUT};
    std::vector<std::uint8_t> bytes;
    take_available(fd, bytes);
    reply.add(bytes.data(), bytes.size());
  }
  require_whole(reply);
}

void Connection::settle(ReplyReader& reply, std::chrono::milliseconds pause) {
  const int fd = modbus_get_socket(context);
  // In doubt, a reply behind this one is watched for in real time, even on a clock that passes
  // the pauses at once; that quiet is part of the pause.
  const milliseconds watched = sync.quiet_wanted();
  if (watched.count() > 0) take_within(fd, watched, reply);
  require_whole(reply);
  const milliseconds window = std::max(watched, std::min(pause, quiet_window));
  if (window > watched) clock->sleep_for(window - watched);
  take_within(fd, milliseconds(0), reply);
  require_whole(reply);
  if (pause > window) clock->sleep_for(pause - window);
}

void Connection::drain_until_quiet(std::chrono::steady_clock::time_point end) {
  const int fd = modbus_get_socket(context);
  std::vector<std::uint8_t> dropped;
  while (readable_within(fd, std::min(quiet_gap, left_until(end)))) {
    if (steady::now() >= end) throw Failed{ETIMEDOUT};
    take_available(fd, dropped);
  }
  if (!dropped.empty()) sync.drained();
  if (steady::now() >= end) throw Failed{ETIMEDOUT};
}

void Connection::resynchronise(std::chrono::steady_clock::time_point end) {
  const int fd = modbus_get_socket(context);
  // Until the line is quiet and the known read is answered as asked, what arrives may be the
  // late reply of an earlier request. When the time is up, the error is why the last answer
  // did not count (a time-out only when none came).
  int cause = ETIMEDOUT;
  while (true) {
    try {
      drain_until_quiet(end);
      send(rtu::read_request(slave, reg::identification, step_registers), end);
      std::uint16_t values[step_registers] = {};
      ReplyReader reply([&](const std::uint8_t* bytes, std::size_t size) {
        return rtu::decode_read_response(bytes, size, slave, step_registers, values);
      });
      receive(reply, end);
      take_within(fd, quiet_gap, reply);
      require_whole(reply);
      const std::vector<std::uint16_t> answer(values, values + step_registers);
      // An answer that is not the device's identification is no sign of being in step: it
      // neither replaces the known one nor counts as a reply taken.
      if (!identification.empty() && answer != identification) throw Failed{EMBBADDATA};
      resync_due = false;
      if (!identification.empty()) sync.took_reply();
      return;
    } catch (const Failed& failed) {
      if (is_lost(failed.error)) throw;
      if (failed.error == ETIMEDOUT) throw Failed{cause};
      sync.failed();
      cause = failed.error;
    }
  }
}

void Connection::transact(const std::vector<std::uint8_t>& request, const Judge& judge, const char* what,
                          std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto end = steady::now() + response_timeout;
  try {
    const int fd = modbus_get_socket(context);
    // Bytes waiting before the request belong to no request of ours: a late reply. In doubt
    // (a new line, a failure not long ago) it is drained. In step, what the transaction before
    // took may have been a foreign reply and this one its own: this transaction fails, so that
    // the caller does not trust the one before it either.
    if (readable_within(fd, milliseconds(0))) {
      if (sync.in_doubt()) {
        drain_until_quiet(end);
      } else {
        std::vector<std::uint8_t> waiting;
        take_available(fd, waiting);  // a hung-up line is lost
        if (!waiting.empty()) throw Failed{EMBBADDATA};
      }
    }
    if (resync_due) resynchronise(end);
    (void)tcflush(fd, TCIFLUSH);
    send(request, end);
    ReplyReader reply(judge);
    receive(reply, end);
    settle(reply, pause);
    sync.took_reply();
  } catch (const Failed& failed) {
    if (is_lost(failed.error)) throw DeviceConnectionClosed(modbus_strerror(failed.error));
    resync_due = true;
    sync.failed();
    throw DeviceConnectionError(std::string(what) + modbus_strerror(failed.error));
  }
}

void Connection::readRegister(int address, std::uint16_t* destination, int count) {
  const auto first = static_cast<std::uint16_t>(address);
  const auto registers = static_cast<std::uint16_t>(count);
  std::vector<std::uint16_t> values(registers);
  transact(
      rtu::read_request(slave, first, registers),
      [&](const std::uint8_t* bytes, std::size_t size) {
        return rtu::decode_read_response(bytes, size, slave, registers, values.data());
      },
      "Reading register failed:", pause_after_read);
  // The identification as the device gave it when it was first asked for it: the known answer
  // that puts the line back in step.
  if (first == reg::identification && registers == step_registers && identification.empty()) {
    std::lock_guard<std::mutex> lock(mutex);
    identification = values;
  }
  std::copy(values.begin(), values.end(), destination);
}

void Connection::writeRegister(int address, const std::uint16_t* source, int count) {
  const auto first = static_cast<std::uint16_t>(address);
  const auto registers = static_cast<std::uint16_t>(count);
  transact(
      rtu::write_request(slave, first, source, registers),
      [&](const std::uint8_t* bytes, std::size_t size) {
        return rtu::decode_write_response(bytes, size, slave, first, registers);
      },
      "Writing register failed:", pause_after_write);
}

Version Connection::readVersion(int address) { return version_from_register(readUnsignedShort(address)); }

std::chrono::seconds Connection::readDurationSeconds(int address) {
  const std::uint32_t value = readUnsignedInt(address);
  return seconds_from_registers(static_cast<std::uint16_t>(value >> 16),
                                static_cast<std::uint16_t>(value & 0xFFFF));
}

std::chrono::seconds Connection::readDuration(int address) {
  const std::uint32_t value = readUnsignedInt(address);
  return signed_duration_from_registers(static_cast<std::uint16_t>(value >> 16),
                                        static_cast<std::uint16_t>(value & 0xFFFF));
}

}  // namespace kx::device::freezer::M127
