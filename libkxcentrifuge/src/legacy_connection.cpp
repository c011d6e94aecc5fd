/*
 * Drives a centrifuge over a serial port whose modem lines also serve as a bit-banged I2C bus: RTS
 * is the clock, DTR drives the data line and DSR reads it back. Opening configures the port raw at
 * 9600 baud with even parity and 8 data bits; connect then writes setup bytes over I2C and probes
 * which protocol definition matches the identity reply. exchangeCommand sends checksummed
 * telegrams, reads replies through that definition and reports to sync whether the line stayed in
 * step, reconnecting after repeated mismatching replies. line_mutex guards the descriptors, which
 * read -1 while the port is closed.
 */
#include "kx/device/centrifuge/legacy_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <optional>
#include <thread>

#include "kx/device/centrifuge/legacy_protocol.hpp"
#include "kx/device/serial/input_deadline.hpp"

namespace kx::device::centrifuge {
namespace {

// Modem control bits and ioctl request numbers used by setLine and getSDA for the I2C lines.
constexpr int kRts = 0x004;
constexpr int kDtr = 0x002;
constexpr int kDsr = 0x100;
constexpr unsigned long kGetModem = 0x5415;  // TIOCMGET
constexpr unsigned long kSetBits = 0x5416;   // TIOCMBIS
constexpr unsigned long kClearBits = 0x5417;  // TIOCMBIC
// Largest number of bytes serialRead gathers in one call.
constexpr std::size_t kReadBuffer = 100;

void pause_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// One read-modify-write of the terminal attributes.
template <typename Change>
void change_attributes(int fd, Change change) {
  termios attributes{};
  if (::tcgetattr(fd, &attributes) != 0) throw DeviceConnectionClosed();
  change(attributes);
  if (::tcsetattr(fd, TCSANOW, &attributes) != 0) throw DeviceConnectionClosed();
}

// Only these five rates map to a termios speed; any other throws invalid_argument.
speed_t speed_of(std::int32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: throw std::system_error(std::make_error_code(std::errc::invalid_argument), "set_option");
  }
}

}  // namespace

// sync gets ten times the read deadline and the quiet gap. A throwing or failed connect closes the
// port again before the exception leaves, since a constructor that throws runs no destructor.
LegacyCentrifugeUsbConnection::LegacyCentrifugeUsbConnection(std::string port, LegacyLineTimings line_timings)
    : port_name(std::move(port)), timings(line_timings), sync(10 * line_timings.read_deadline, line_timings.quiet_gap) {
  openSerialPort();
  bool connected = false;
  try {
    connected = connect();
  } catch (...) {
    closeSerialPort();
    throw;
  }
  if (!connected) {
    closeSerialPort();
    throw DeviceConnectionClosed("Could not connect to device");
  }
}

// Register 1 gets 0xF3 before the port closes; any failure of that write is swallowed so the
// destructor cannot throw.
LegacyCentrifugeUsbConnection::~LegacyCentrifugeUsbConnection() {
  try {
    writeToI2C(bus_address, 1, 0xF3);
  } catch (...) {
  }
  closeSerialPort();
  definition.reset();
}

void LegacyCentrifugeUsbConnection::openSerialPort() {
  std::lock_guard<std::mutex> lock(line_mutex);
  // Opening while already open does nothing.
  if (descriptor >= 0) return;
  // O_NONBLOCK makes reads and writes return at once, which is why serialWrite polls and
  // serialRead waits through InputDeadline.
  const int fd = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw DeviceConnectionClosed();
  try {
    change_attributes(fd, [](termios& t) {
      ::cfmakeraw(&t);
      t.c_iflag |= IGNPAR;
      t.c_cflag |= CREAD | CLOCAL;
    });
    change_attributes(fd, [](termios& t) { ::cfsetspeed(&t, B9600); });
    change_attributes(fd, [](termios& t) {
      // Even parity is generated and checked; with IGNPAR and PARMRK cleared, a byte with a parity
      // error is read as zero.
      t.c_cflag |= PARENB;
      t.c_cflag &= ~PARODD;
      t.c_iflag |= INPCK;
      t.c_iflag &= ~(IGNPAR | PARMRK);
    });
    change_attributes(fd, [](termios& t) {
      t.c_cflag &= ~CSIZE;
      t.c_cflag |= CS8;
    });
    change_attributes(fd, [](termios& t) { t.c_cflag &= ~CSTOPB; });
    change_attributes(fd, [](termios& t) {
      t.c_iflag &= ~(IXON | IXOFF);
      t.c_cflag &= ~CRTSCTS;
    });
  } catch (...) {
    ::close(fd);
    throw;
  }
  descriptor = fd;
  // The I2C lines share the descriptor of the data path.
  modem_descriptor = fd;
}

void LegacyCentrifugeUsbConnection::closeSerialPort() {
  std::lock_guard<std::mutex> lock(line_mutex);
  if (descriptor >= 0) ::close(descriptor);
  // Both descriptors go to -1 together, so later calls see the port as closed.
  descriptor = -1;
  modem_descriptor = -1;
}

void LegacyCentrifugeUsbConnection::flush() {
  std::lock_guard<std::mutex> lock(line_mutex);
  // Discards input received but not yet read; output is left alone.
  if (modem_descriptor >= 0) ::tcflush(modem_descriptor, TCIFLUSH);
}

void LegacyCentrifugeUsbConnection::setBaudrate(std::int32_t baud) {
  // The rate is mapped before locking, so an unsupported rate throws without touching the port; a
  // failing termios call throws with errno.
  const speed_t speed = speed_of(baud);
  std::lock_guard<std::mutex> lock(line_mutex);
  if (descriptor < 0) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "set_option");
  termios attributes{};
  if (::tcgetattr(descriptor, &attributes) != 0 || ::cfsetspeed(&attributes, speed) != 0 ||
      ::tcsetattr(descriptor, TCSANOW, &attributes) != 0)
    throw std::system_error(errno, std::generic_category(), "set_option");
}

// Returns false when the port is closed or only part of the telegram went out; a partial write is
// not continued. EINTR retries at once, a full output buffer waits in poll without timeout, and
// any other error throws.
bool LegacyCentrifugeUsbConnection::serialWrite(std::vector<std::uint8_t> telegram) {
  std::lock_guard<std::mutex> lock(line_mutex);
  if (descriptor < 0) return false;
  for (;;) {
    const ssize_t written = ::write(descriptor, telegram.data(), telegram.size());
    if (written >= 0) return static_cast<std::size_t>(written) == telegram.size();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw DeviceConnectionClosed();
    pollfd ready{descriptor, POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) throw DeviceConnectionClosed();
  }
}

// All bytes must arrive within one read_deadline; a timed-out wait, end of file or a read error
// other than EINTR or EAGAIN throws DeviceConnectionClosed.
std::vector<std::uint8_t> LegacyCentrifugeUsbConnection::serialRead(std::uint16_t count) {
  std::lock_guard<std::mutex> lock(line_mutex);
  const std::size_t target = std::min<std::size_t>(count, kReadBuffer);
  std::vector<std::uint8_t> received;
  received.reserve(target);
  serial::InputDeadline until(timings.read_deadline);
  // Done only when exactly count bytes arrived; a full buffer short of count waits out the deadline.
  while (!(count > 0 && received.size() == count)) {
    if (descriptor < 0) throw DeviceConnectionClosed();
    if (received.size() >= target) {
      const auto left = until.deadline() - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) throw DeviceConnectionClosed();
      std::this_thread::sleep_for(left);
      continue;
    }
    if (until.wait(descriptor) != serial::InputDeadline::Input::ready) throw DeviceConnectionClosed();
    std::uint8_t chunk[kReadBuffer];
    // Asking only for the missing bytes leaves any bytes of a later reply on the line.
    const ssize_t n = ::read(descriptor, chunk, target - received.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw DeviceConnectionClosed();
    }
    if (n == 0) throw DeviceConnectionClosed();
    received.insert(received.end(), chunk, chunk + n);
  }
  return received;
}

bool LegacyCentrifugeUsbConnection::verifyData(const std::vector<std::uint8_t>& telegram) {
  return legacy::verify_data(telegram);
}

void LegacyCentrifugeUsbConnection::addChecksumAndLength(std::vector<std::uint8_t>& telegram) {
  legacy::add_checksum_and_length(telegram);
}

// Appends checksum and length to request in place before any attempt, so the caller's vector
// changes even when false is returned. There are up to retries + 1 attempts; a missing reply ends
// them at once with false, while a mismatching or not-quiet reply is retried after a flush and
// retry_delay. More than three mismatching replies, counted across calls, trigger reconnect before
// the next attempt.
bool LegacyCentrifugeUsbConnection::exchangeCommand(std::vector<std::uint8_t>& request,
                                                    std::vector<std::uint8_t>& response,
                                                    std::int32_t retries) {
  addChecksumAndLength(request);
  if (retries < 0) return false;
  for (std::int32_t attempt = 0; attempt <= retries; ++attempt) {
    if (failure_count > 3) {
      // The counter is zeroed before reconnect because reconnect's own probe exchanges run through
      // this method and must not start another reconnect.
      failure_count = 0;
      reconnect();
      pause_for(timings.reconnect_delay);
    }
    // Whatever arrived before this request (a late reply, noise) answers none of it.
    drainBeforeRequest();
    // Its result is not checked; an unsent request shows up as a missing or mismatching reply.
    serialWrite(request);
    pause_for(timings.reply_delay);
    if (!definition)
      throw std::runtime_error("exchangeCommand called without a valid protocol definition!");
    std::optional<std::vector<std::uint8_t>> reply;
    try {
      reply = legacy::read_reply(*definition, request[0],
                                 [this](std::uint16_t count) { return serialRead(count); });
    } catch (const DeviceConnectionClosed&) {
      sync.failed();
      throw;
    }
    if (!reply) {
      // The request went out, its reply is not read.
      sync.failed();
      return false;
    }
    response = std::move(*reply);
    if (legacy::answers(request, response)) {
      // In doubt, a reply with more input behind it may be a late one: the attempt is repeated.
      if (quietAfterReply()) {
        sync.took_reply();
        failure_count = 0;
        return true;
      }
    } else {
      // Only replies that do not answer the request count toward reconnecting; a matching reply
      // followed by more input is retried without counting.
      ++failure_count;
    }
    sync.failed();
    flush();
    pause_for(timings.retry_delay);
  }
  return false;
}

// Probes the identity command with the C9267 definition first: an 11-byte reply gives a
// four-character code from bytes 2–5, any other valid reply leaves no definition. Without a valid
// reply it switches to C9272, drops the request's last byte and expects 34 bytes, taking six
// characters from bytes 19–24; 009520 and 009528 pick their own definitions, six more codes keep
// C9272, others leave none. When that second exchange fails, the code is empty and C9272 stays
// set; DeviceConnectionClosed propagates.
std::string LegacyCentrifugeUsbConnection::findCorrectProtoDefinition() {
  std::vector<std::uint8_t> request{0x41, 0x01};
  std::vector<std::uint8_t> reply;
  std::string code;
  definition = std::make_shared<C9267>();
  if (exchangeCommand(request, reply, 0)) {
    if (reply.size() == 11)
      code.assign(reply.begin() + 2, reply.begin() + 6);
    else
      definition.reset();
  } else {
    definition = std::make_shared<C9272>();
    flush();
    request.pop_back();
    if (exchangeCommand(request, reply, 0) && reply.size() == 34) {
      code.assign(reply.begin() + 19, reply.begin() + 25);
      if (code == "009520") {
        definition = std::make_shared<C9587>();
      } else if (code == "009528") {
        definition = std::make_shared<C9547>();
      } else if (code != "009272" && code != "009273" && code != "009275" && code != "009285" &&
                 code != "009281" && code != "009280") {
        definition.reset();
      }
    }
  }
  flush();
  return code;
}

// Two rounds; a missing acknowledge at register 3 switches to the other bus address for the next
// round. Returns true once the probe ran, even if it read no code or left no definition; types
// 009281 and 009280 also get 0xF9 in register 1.
bool LegacyCentrifugeUsbConnection::connect() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!writeToI2C(bus_address, 3, 0x00)) {
      switchI2cAddress();
      continue;
    }
    // These two writes are not checked for acknowledges.
    writeToI2C(bus_address, 1, 0xF3);
    writeToI2C(bus_address, 1, 0xF1);
    std::string code;
    try {
      code = findCorrectProtoDefinition();
    } catch (const DeviceConnectionClosed&) {
      continue;
    }
    if (code == "009281" || code == "009280") writeToI2C(bus_address, 1, 0xF9);
    return true;
  }
  return false;
}

// After a successful connect the protocol probe runs a second time on a flushed line; an error
// while reopening the port propagates to the caller of exchangeCommand.
void LegacyCentrifugeUsbConnection::reconnect() {
  flush();
  closeSerialPort();
  openSerialPort();
  // The device may still answer a request made before the reconnection.
  sync.opened();
  if (connect()) {
    flush();
    findCorrectProtoDefinition();
  }
}

// A high level clears the modem bit and a low level sets it; ioctl errors are ignored.
void LegacyCentrifugeUsbConnection::setLine(int bit, bool level) {
  if (modem_descriptor < 0) return;
  int word = 0;
  ::ioctl(modem_descriptor, kGetModem, &word);
  ::ioctl(modem_descriptor, level ? kClearBits : kSetBits, &bit);
}

void LegacyCentrifugeUsbConnection::setSCL(bool level) { setLine(kRts, level); }
void LegacyCentrifugeUsbConnection::setSDA(bool level) { setLine(kDtr, level); }

bool LegacyCentrifugeUsbConnection::getSDA() {
  // A port without modem lines reads high: no acknowledge.
  if (modem_descriptor < 0) return true;
  int word = 0;
  if (::ioctl(modem_descriptor, kGetModem, &word) != 0) return true;
  return (word & kDsr) != 0;
}

// The receiver acknowledges by pulling the data line low during the ninth clock.
bool LegacyCentrifugeUsbConnection::getAck() { return !getSDA(); }

// Data falls while the clock is high, the I2C start condition, and the clock is then lowered for
// the first bit.
void LegacyCentrifugeUsbConnection::i2cStart() {
  setSDA(true);
  setSCL(true);
  setSDA(false);
  setSCL(false);
}

// Data rises while the clock is high, the stop condition, repeated up to 21 times until the data
// line reads back high; the clock is left high.
void LegacyCentrifugeUsbConnection::i2cStop() {
  for (int i = 0; i < 21; ++i) {
    setSDA(false);
    setSCL(true);
    setSDA(true);
    if (getSDA()) break;
  }
}

// Sends the most significant bit first with one clock pulse per bit, then samples the acknowledge
// during a ninth pulse.
bool LegacyCentrifugeUsbConnection::i2cWriteByte(std::uint8_t value) {
  for (int bit = 7; bit >= 0; --bit) {
    setSDA(((value >> bit) & 1) != 0);
    setSCL(true);
    setSCL(false);
  }
  setSCL(true);
  const bool ack = getAck();
  setSCL(false);
  return ack;
}

// Sends the 7-bit address with the write bit clear, e.g. 0x41 becomes 0x82, then register and
// value, skipping the rest after the first missing acknowledge. The stop condition is sent in
// every case; true only when all three bytes were acknowledged.
bool LegacyCentrifugeUsbConnection::writeToI2C(std::uint8_t address, std::uint8_t reg,
                                               std::uint8_t value) {
  i2cStart();
  bool ok = i2cWriteByte(static_cast<std::uint8_t>((address & 0x7F) << 1));
  if (ok) ok = i2cWriteByte(reg);
  if (ok) ok = i2cWriteByte(value);
  i2cStop();
  return ok;
}

void LegacyCentrifugeUsbConnection::drainBeforeRequest() {
  std::lock_guard<std::mutex> lock(line_mutex);
  // Nothing is flushed when quiet_for with a zero wait reports the line quiet.
  if (descriptor < 0 || serial::quiet_for(descriptor, std::chrono::milliseconds(0))) return;
  ::tcflush(descriptor, TCIFLUSH);
  // A line in step that finds bytes no request was waiting for is not: the exchange is made in
  // doubt.
  sync.stray_drained();
}

bool LegacyCentrifugeUsbConnection::quietAfterReply() {
  std::lock_guard<std::mutex> lock(line_mutex);
  // A closed port never counts as quiet.
  return descriptor >= 0 && sync.quiet_after_reply(descriptor);
}

void LegacyCentrifugeUsbConnection::switchI2cAddress() {
  // Toggles between 0x41 and 0x20; any other address moves to 0x41.
  bus_address = bus_address == 0x41 ? 0x20 : 0x41;
}

}  // namespace kx::device::centrifuge
