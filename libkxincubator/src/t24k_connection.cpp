/*
 * Runs Modbus register reads and writes to unit 1 of a T24K over a TCP socket it manages itself:
 * the t24k codec builds requests and judges replies, while socket work, timeouts and error mapping
 * happen here. readRegister and writeRegister validate their arguments, take the mutex and call
 * exchange. exchange reconnects first if the previous exchange failed and reports each outcome to
 * sync. exchange_once drains stale input, sends the whole request, reads until the judge accepts a
 * frame, and rejects a frame with bytes behind it. Every failure is thrown as
 * DeviceConnectionClosed carrying libmodbus error text.
 */
#include "kx/device/incubator/t24k_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/incubator/t24k_codec.hpp"
#include "kx/device/serial/input_deadline.hpp"
#include "kx/device/serial/line_sync.hpp"

namespace kx::device::incubator {

namespace {

constexpr std::uint8_t slave = 1;
constexpr int max_registers = 125;

// errno is set so that the text from modbus_strerror matches the error thrown; this never returns.
[[noreturn]] void fail_with(int error) {
  errno = error;
  throw DeviceConnectionClosed(modbus_strerror(errno));
}

// Maps a judged frame to 0 for a complete reply, -1 for one still needing bytes, or a positive
// libmodbus error code. Exception codes in the known range become MODBUS_ENOBASE plus the code, so
// modbus_strerror names the exception; other codes give EMBBADEXC.
int error_of(const t24k::FrameResult& result) {
  switch (result.status) {
    case t24k::FrameStatus::ok: return 0;
    case t24k::FrameStatus::incomplete: return -1;
    case t24k::FrameStatus::bad_crc: return EMBBADCRC;
    case t24k::FrameStatus::bad_slave: return EMBBADSLAVE;
    case t24k::FrameStatus::bad_data: return EMBBADDATA;
    case t24k::FrameStatus::exception:
      if (result.exception_code >= MODBUS_EXCEPTION_ILLEGAL_FUNCTION &&
          result.exception_code <= MODBUS_EXCEPTION_GATEWAY_TARGET)
        return MODBUS_ENOBASE + result.exception_code;
      return EMBBADEXC;
  }
  return EMBBADDATA;
}

// Whether a byte arrives within wait (0: one waits now, asked without a poll); the peer closing
// the connection is none (the next request meets it).
bool bytes_follow(int fd, std::chrono::milliseconds wait) {
  std::uint8_t next;
  // With a positive wait, a quiet line means no byte follows. Otherwise a non-blocking peek checks
  // one byte without removing it, and both 0 (peer closed) and an error count as no byte.
  if (wait.count() > 0 && serial::quiet_for(fd, wait)) return false;
  return ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

T24kConnection::T24kConnection(const std::string& host_, unsigned short port_,
                               std::chrono::milliseconds response_timeout_, std::chrono::milliseconds window)
    : host(host_), port(port_), response_timeout(response_timeout_), sync(doubt_timeouts * response_timeout_, window) {
  connect();
}

void T24kConnection::connect() {
  if (socket_fd >= 0) ::close(socket_fd);
  // socket_fd is reset before any step that can throw, so a failed connect leaves no closed
  // descriptor in it.
  socket_fd = -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // host must be a dotted IPv4 address; no name lookup is done.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw DeviceConnectionClosed();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw DeviceConnectionClosed();
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // For a non-blocking connect, waits up to response_timeout for writability, then reads SO_ERROR.
  // A poll that times out or fails leaves error at ETIMEDOUT, so the attempt fails.
  if (result != 0 && errno == EINPROGRESS) {
    pollfd out{fd, POLLOUT, 0};
    int error = ETIMEDOUT;
    socklen_t length = sizeof error;
    if (::poll(&out, 1, static_cast<int>(response_timeout.count())) == 1)
      (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    result = error == 0 ? 0 : -1;
  }
  if (result != 0) {
    ::close(fd);
    throw DeviceConnectionClosed();
  }
  // Nagle's algorithm is turned off, so each short request frame goes out without delay.
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  socket_fd = fd;
}

T24kConnection::~T24kConnection() {
  if (socket_fd >= 0) ::close(socket_fd);
}

void T24kConnection::exchange(const std::uint8_t* request, std::size_t size, const Judge& judge) {
  // reconnect is set after any DeviceConnectionClosed from an exchange, so the next exchange
  // reconnects before sending. Argument errors thrown before exchange do not set it.
  if (reconnect) {
    connect();
    sync.opened();
    reconnect = false;
  }
  try {
    exchange_once(request, size, judge);
    sync.took_reply();
  } catch (const DeviceConnectionClosed&) {
    // Only DeviceConnectionClosed marks the link for reconnection; the exception is rethrown
    // unchanged after sync learns of the failure.
    sync.failed();
    reconnect = true;
    throw;
  }
}

void T24kConnection::exchange_once(const std::uint8_t* request, std::size_t size, const Judge& judge) {
  // Bytes left from an earlier reply (late or malformed) must not pass as this reply: drained, and
  // found on a line in step they put it in doubt for this exchange.
  std::uint8_t scratch[512];
  bool drained = false;
  while (true) {
    // Non-blocking reads empty the socket until EAGAIN. A read of 0 means the peer closed and
    // becomes ECONNRESET; EINTR retries.
    const ssize_t n = ::recv(socket_fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      drained = true;
      continue;
    }
    if (n == 0) fail_with(ECONNRESET);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    fail_with(errno);
  }
  // Reported once per exchange, however many bytes were drained.
  if (drained) sync.stray_drained();
  std::size_t sent = 0;
  while (sent < size) {
    // With MSG_NOSIGNAL, a closed peer fails the send with an error instead of raising SIGPIPE.
    // Partial sends loop on, and EAGAIN waits up to response_timeout for room before failing with
    // ETIMEDOUT.
    const ssize_t n = ::send(socket_fd, request + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{socket_fd, POLLOUT, 0};
      if (::poll(&out, 1, static_cast<int>(response_timeout.count())) == 1) continue;
      fail_with(ETIMEDOUT);
    }
    fail_with(n < 0 ? errno : ECONNRESET);
  }
  // until is made once before the receive loop, and every wait for more input goes through it.
  serial::InputDeadline until(response_timeout);
  std::uint8_t reply[512];
  std::size_t received = 0;
  while (true) {
    const serial::InputDeadline::Input input = until.wait(socket_fd);
    if (input == serial::InputDeadline::Input::failed) fail_with(errno);
    if (input == serial::InputDeadline::Input::timed_out) fail_with(ETIMEDOUT);
    // Each read appends after the bytes already received, and the judge sees the whole buffer so
    // far every time.
    const ssize_t n = ::recv(socket_fd, reply + received, sizeof reply - received, 0);
    if (n == 0) fail_with(ECONNRESET);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      fail_with(errno);
    }
    received += static_cast<std::size_t>(n);
    const t24k::FrameResult result = judge(reply, received);
    const int error = error_of(result);
    if (error == 0) {
      // Bytes behind the frame (at once, or in doubt within the window): the frame was not this
      // request's reply.
      if (received > result.length || bytes_follow(socket_fd, sync.quiet_wanted())) fail_with(EMBBADDATA);
      return;
    }
    // A positive code is a definite error and -1 keeps reading, but a full 512-byte buffer with no
    // complete frame ends as EMBBADDATA.
    if (error > 0) fail_with(error);
    if (received == sizeof reply) fail_with(EMBBADDATA);
  }
}

void T24kConnection::writeRegister(int address, const std::uint16_t* values, int count) {
  // This check runs before the lock and outside exchange, so a bad argument throws
  // DeviceConnectionClosed with EMBMDATA without marking the link for reconnection.
  if (address < 0 || address > 0xFFFF || count < 1 || count > max_registers) fail_with(EMBMDATA);
  std::lock_guard<std::mutex> lock(mutex);
  const auto request = t24k::write_request(slave, static_cast<std::uint16_t>(address), values,
                                           static_cast<std::uint16_t>(count));
  // The judge captures address and count, so each response is checked against this request; it
  // runs on every chunk received.
  exchange(request.data(), request.size(), [&](const std::uint8_t* reply, std::size_t size) {
    return t24k::decode_write_response(reply, size, slave, static_cast<std::uint16_t>(address),
                                       static_cast<std::uint16_t>(count));
  });
}

void T24kConnection::readRegister(int address, std::uint16_t* values, int count) {
  if (address < 0 || address > 0xFFFF || count < 1 || count > max_registers) fail_with(EMBMDATA);
  std::lock_guard<std::mutex> lock(mutex);
  const auto request = t24k::read_request(slave, static_cast<std::uint16_t>(address),
                                          static_cast<std::uint16_t>(count));
  // Decoded aside: the registers are the caller's only once the reply was taken.
  std::uint16_t decoded[max_registers];
  exchange(request.data(), request.size(), [&](const std::uint8_t* reply, std::size_t size) {
    return t24k::decode_read_response(reply, size, slave, static_cast<std::uint16_t>(count), decoded);
  });
  std::copy(decoded, decoded + count, values);
}

}  // namespace kx::device::incubator
