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
#include "kx/device/serial/modbus_rtu.hpp"

namespace kx::device::freezer::M127 {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::uint8_t slave = 1;
constexpr auto pause_after_read = std::chrono::milliseconds(50);
constexpr auto pause_after_write = std::chrono::milliseconds(500);
/// After a frame the line must stay quiet this long for the frame to count as the whole reply;
/// watched in real time at the start of the pause that follows a transaction.
constexpr auto trailing_window = std::chrono::milliseconds(10);
/// The trailing window while a late reply of a failed transaction may still come, for ten
/// response time-outs after the failure; at most a quarter of the time-out.
constexpr auto suspect_window = std::chrono::milliseconds(50);
constexpr int suspect_timeouts = 10;
/// Silence that ends the draining of a line out of step.
constexpr auto quiet_gap = std::chrono::milliseconds(10);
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

std::chrono::milliseconds left_until(steady::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - steady::now());
  return std::max(left, std::chrono::milliseconds(0));
}

/// Waits until the descriptor is readable or the time is up; false at the time.
bool readable_within(int fd, std::chrono::milliseconds wait) {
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

/// Function and register count of a request of function 3 or 16.
std::pair<std::uint8_t, std::uint16_t> shape_of(const std::vector<std::uint8_t>& request) {
  return {request[1], static_cast<std::uint16_t>((request[4] << 8) | request[5])};
}

int error_of(const rtu::FrameResult& result) {
  switch (result.status) {
    case rtu::FrameStatus::bad_crc: return EMBBADCRC;
    case rtu::FrameStatus::exception: return MODBUS_ENOBASE + result.exception_code;
    default: return EMBBADDATA;
  }
}

}  // namespace

Connection::Connection(const std::string& port, std::shared_ptr<utils::Clock> time,
                       std::chrono::milliseconds response_timeout_)
    : clock(time ? std::move(time) : utils::Clock::real()), response_timeout(response_timeout_) {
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

std::size_t Connection::receive(const Judge& judge, std::chrono::steady_clock::time_point end, bool suspect) {
  const int fd = modbus_get_socket(context);
  std::vector<std::uint8_t> received;
  while (true) {
    if (!received.empty()) {
      const rtu::FrameResult result = judge(received);
      if (result.status == rtu::FrameStatus::ok) {
        // Bytes beyond the frame, at once or right after it: the reply was not this request's.
        const auto window =
            suspect ? std::max(trailing_window, std::min(suspect_window, response_timeout / 4)) : trailing_window;
        if (received.size() > result.length || readable_within(fd, window)) throw Failed{EMBBADDATA};
        return result.length;
      }
      if (result.status != rtu::FrameStatus::incomplete) throw Failed{error_of(result)};
    }
    if (!readable_within(fd, left_until(end))) throw Failed{ETIMEDOUT};
    take_available(fd, received);
  }
}

void Connection::drain_until_quiet(std::chrono::steady_clock::time_point end) {
  const int fd = modbus_get_socket(context);
  std::vector<std::uint8_t> dropped;
  while (readable_within(fd, std::min(quiet_gap, left_until(end)))) {
    if (steady::now() >= end) throw Failed{ETIMEDOUT};
    take_available(fd, dropped);
    dropped.clear();
  }
  if (steady::now() >= end) throw Failed{ETIMEDOUT};
}

void Connection::resynchronise(std::chrono::steady_clock::time_point end) {
  // Until the line is quiet and the known read is answered as asked, what arrives may be the
  // late reply of an earlier request.
  while (true) {
    drain_until_quiet(end);
    send(rtu::read_request(slave, reg::identification, step_registers), end);
    std::uint16_t values[step_registers] = {};
    try {
      receive(
          [&](const std::vector<std::uint8_t>& bytes) {
            return rtu::decode_read_response(bytes.data(), bytes.size(), slave, step_registers, values);
          },
          end);
    } catch (const Failed& failed) {
      if (failed.error == ETIMEDOUT || is_lost(failed.error)) throw;
      continue;
    }
    const std::vector<std::uint16_t> answer(values, values + step_registers);
    if (!identification.empty() && answer != identification) continue;
    identification = answer;
    in_step = true;
    return;
  }
}

void Connection::transact(const std::vector<std::uint8_t>& request, const Judge& judge, const char* what,
                          std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto end = steady::now() + response_timeout;
  try {
    const int fd = modbus_get_socket(context);
    // Bytes waiting before the request belong to no request of ours: a late reply.
    if (readable_within(fd, std::chrono::milliseconds(0))) in_step = false;
    if (!in_step) resynchronise(end);
    (void)tcflush(fd, TCIFLUSH);
    send(request, end);
    // Only a late reply of a request like this one could pass for its reply: another's frame
    // differs in function or length.
    const auto late = suspects.find(shape_of(request));
    receive(judge, end, late != suspects.end() && steady::now() < late->second);
  } catch (const Failed& failed) {
    if (is_lost(failed.error)) throw DeviceConnectionClosed(modbus_strerror(failed.error));
    in_step = false;
    suspects[shape_of(request)] = steady::now() + suspect_timeouts * response_timeout;
    throw DeviceConnectionError(std::string(what) + modbus_strerror(failed.error));
  }
  // The quiet trailing window was part of the pause.
  clock->sleep_for(pause - trailing_window);
}

void Connection::readRegister(int address, std::uint16_t* destination, int count) {
  const auto first = static_cast<std::uint16_t>(address);
  const auto registers = static_cast<std::uint16_t>(count);
  std::vector<std::uint16_t> values(registers);
  transact(
      rtu::read_request(slave, first, registers),
      [&](const std::vector<std::uint8_t>& bytes) {
        return rtu::decode_read_response(bytes.data(), bytes.size(), slave, registers, values.data());
      },
      "Reading register failed:", pause_after_read);
  std::copy(values.begin(), values.end(), destination);
}

void Connection::writeRegister(int address, const std::uint16_t* source, int count) {
  const auto first = static_cast<std::uint16_t>(address);
  const auto registers = static_cast<std::uint16_t>(count);
  transact(
      rtu::write_request(slave, first, source, registers),
      [&](const std::vector<std::uint8_t>& bytes) {
        return rtu::decode_write_response(bytes.data(), bytes.size(), slave, first, registers);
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
