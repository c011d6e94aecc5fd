/*
 * Talks to a direct USB centrifuge over a raw serial line in framed requests and replies, and
 * reads or writes typed variables located through the object pool the device sends at
 * construction. Each access looks up index, offset and size in the pool, runs one exchange (0xA3
 * to read, 0xA7 to write), takes its value off the reply and hands the rest to check_frame.
 * exchange_frames drops leftover input, writes the request and reads frames until one answers it,
 * skipping late replies to other requests. The mutex guards the descriptor in each low-level step,
 * and sync is told of failures, stray input and accepted replies.
 */
#include "kx/device/centrifuge/direct_usb_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <optional>

#include "kx/device/serial/input_deadline.hpp"

namespace kx::device::centrifuge {
namespace {

// While the line is in doubt, the silence a reply must be followed by.
constexpr auto kQuietGap = std::chrono::milliseconds(20);
// How long the line is in doubt after its opening or a failed exchange, in read deadlines.
constexpr int kDoubtBoundReads = 10;

// Gives the size in bits as the header carries it: 1 for bool, else 8 per byte, so unsigned int
// gives 32.
template <typename T>
constexpr std::uint16_t size_bits() {
  return std::is_same_v<T, bool> ? 1 : static_cast<std::uint16_t>(8 * sizeof(T));
}

// The header shared by reads and writes: index, a zero word, offset and size in bits, each pushed
// as a 16-bit value.
void push_header(DirectUSBPayload& body, const DirectUSBVariableParameters& p, std::uint16_t size) {
  body.push_value<std::uint16_t>(p.index);
  body.push_value<std::uint16_t>(0);
  body.push_value<std::uint16_t>(p.offset);
  body.push_value<std::uint16_t>(size);
}

}  // namespace

// With a 300 ms read deadline the doubt window is 3 s. The pool is loaded before any lookup can
// use it, and a failure in either step throws out of the constructor.
DirectUSBConnection::DirectUSBConnection(std::string port, std::chrono::milliseconds read_deadline_)
    : port_name(std::move(port)), read_deadline(read_deadline_), sync(kDoubtBoundReads * read_deadline_, kQuietGap) {
  open_serial_port();
  load_object_pool();
}

DirectUSBConnection::~DirectUSBConnection() {
  if (input_descriptor >= 0) ::close(input_descriptor);
}

// Sets raw mode with the receiver on, modem lines ignored and bytes with parity or framing errors
// dropped; the port keeps the speed it already had. A failing step closes the new descriptor and
// throws, and any earlier descriptor stays in use.
void DirectUSBConnection::open_serial_port() {
  std::lock_guard<std::mutex> lock(mutex);
  const int fd = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw DeviceConnectionClosed();
  termios attributes{};
  if (::tcgetattr(fd, &attributes) != 0) {
    ::close(fd);
    throw DeviceConnectionClosed();
  }
  ::cfmakeraw(&attributes);
  attributes.c_iflag |= IGNPAR;
  attributes.c_cflag |= CREAD | CLOCAL;
  if (::tcsetattr(fd, TCSANOW, &attributes) != 0) {
    ::close(fd);
    throw DeviceConnectionClosed();
  }
  if (input_descriptor >= 0) {
    ::close(input_descriptor);
    // Opened again: the device may still answer a request made before.
    sync.opened();
  }
  input_descriptor = fd;
}

void DirectUSBConnection::flush() {
  std::lock_guard<std::mutex> lock(mutex);
  if (input_descriptor >= 0) ::tcflush(input_descriptor, TCIFLUSH);
}

// A short write throws. On EAGAIN the call waits for POLLOUT with no timeout, and it holds the
// mutex while it waits.
void DirectUSBConnection::serial_write(const std::vector<std::uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex);
  if (input_descriptor < 0) throw DeviceConnectionClosed();
  for (;;) {
    const ssize_t written = ::write(input_descriptor, data.data(), data.size());
    if (written >= 0) {
      if (static_cast<std::size_t>(written) != data.size()) throw DeviceConnectionClosed("USB write error");
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw DeviceConnectionClosed();
    pollfd ready{input_descriptor, POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) throw DeviceConnectionClosed();
  }
}

void DirectUSBConnection::serial_read(std::size_t count, std::vector<std::uint8_t>* data) {
  serial_read(count, data, std::chrono::steady_clock::now() + read_deadline);
}

// A timeout, end of file or hard error throws DeviceConnectionClosed. data is resized to count
// first, so after a throw only the bytes actually read are set: with count 2 and one byte arrived,
// the second byte is left unset.
void DirectUSBConnection::serial_read(std::size_t count, std::vector<std::uint8_t>* data,
                                      std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex);
  data->resize(count);
  std::size_t have = 0;
  serial::InputDeadline until(deadline);
  while (have < count) {
    if (input_descriptor < 0) throw DeviceConnectionClosed();
    if (until.wait(input_descriptor) != serial::InputDeadline::Input::ready) throw DeviceConnectionClosed();
    const ssize_t n = ::read(input_descriptor, data->data() + have, count - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw DeviceConnectionClosed();
    }
    if (n == 0) throw DeviceConnectionClosed();
    have += static_cast<std::size_t>(n);
  }
}

bool DirectUSBConnection::quiet_after_reply() {
  std::lock_guard<std::mutex> lock(mutex);
  return input_descriptor >= 0 && sync.quiet_after_reply(input_descriptor);
}

// Every CentrifugeException, whether a timeout or a protocol error, is reported to sync as a
// failure and then rethrown unchanged.
DirectUSBPayload DirectUSBConnection::exchange_command(std::uint8_t command,
                                                       const std::function<void(DirectUSBPayload&)>& fill) {
  try {
    return exchange_frames(command, fill);
  } catch (const CentrifugeException&) {
    sync.failed();
    throw;
  }
}

void DirectUSBConnection::late_seen() {
  // A line in step that meets bytes no request was waiting for is not: the exchange goes on in
  // doubt.
  sync.stray_drained();
}

// Returns true only when input was waiting and has been flushed.
bool DirectUSBConnection::drain_input() {
  std::lock_guard<std::mutex> lock(mutex);
  if (input_descriptor < 0 || serial::quiet_for(input_descriptor, std::chrono::milliseconds(0))) return false;
  ::tcflush(input_descriptor, TCIFLUSH);
  return true;
}

// The whole exchange, including any resend, shares one end time set three read deadlines after the
// first write, and each read is capped by it: 900 ms with a 300 ms deadline.
DirectUSBPayload DirectUSBConnection::exchange_frames(std::uint8_t command,
                                                      const std::function<void(DirectUSBPayload&)>& fill) {
  // Input before the request (a late reply, noise) answers none of it.
  if (drain_input()) late_seen();
  DirectUSBPayload request{0x02, command, 0x00, 0x00};
  fill(request);
  // The body length goes low byte first: a 10-byte body gives 0x0A, 0x00.
  const auto length = static_cast<std::uint16_t>(request.size() - 4);
  request[2] = static_cast<std::uint8_t>(length);
  request[3] = static_cast<std::uint8_t>(length >> 8);
  serial_write(request);
  // The three reads of a reply have 300 ms each; the whole exchange ends within their sum.
  const auto end = std::chrono::steady_clock::now() + 3 * read_deadline;
  const auto read = [&](std::size_t count) {
    std::vector<std::uint8_t> bytes;
    serial_read(count, &bytes, std::min(end, std::chrono::steady_clock::now() + read_deadline));
    return bytes;
  };
  // foreign holds the latest reply to this command that names another variable. command_differed
  // marks that a reply to another command was seen.
  std::optional<DirectUSBPayload> foreign;
  bool command_differed = false;
  bool repeated = false;
  for (;;) {
    std::vector<std::uint8_t> start;
    try {
      // Only this first read is caught; a timeout inside a frame propagates.
      start = read(2);
    } catch (const DeviceConnectionClosed&) {
      // A reply that belongs to another request and no reply of this one: that reply's fault.
      if (command_differed) throw ProtocolErrorException("Command does not match");
      // When no reply of its own comes before the end, the last same-command reply for another
      // variable goes to reply_data, after sync is told of the failure.
      if (foreign) {
        sync.failed();
        return direct_usb::reply_data(command, std::move(*foreign));
      }
      throw;
    }
    if (start[0] != 0x02) throw ProtocolErrorException("Wrong frame format");
    const std::vector<std::uint8_t> length_field = read(2);
    // For example, 0x05 0x00 gives 5, so 7 tail bytes are read.
    const std::size_t reply_length = length_field[0] | (std::size_t{length_field[1]} << 8);
    DirectUSBPayload tail;
    serial_read(reply_length + 2, &tail, std::min(end, std::chrono::steady_clock::now() + read_deadline));
    const bool framed = direct_usb::ends_frame(tail);
    // The reply is read whole and dropped. When it is not framed, check_reply_start first judges
    // its start bytes against the command.
    if (start[1] != command) {
      if (!framed) direct_usb::check_reply_start(start.data(), start.size(), command);
      // A complete frame of another request (a late reply): dropped, the own one may follow.
      late_seen();
      command_differed = true;
      continue;
    }
    if (framed && !direct_usb::names_variable_of(tail, request)) {
      late_seen();
      foreign = std::move(tail);
      continue;
    }
    // In doubt, a reply with more input behind it within the window may be a late one: the
    // request is repeated once (reads only; a write is not sent twice), the late one now past.
    if (command != 0xA7 && !repeated && !quiet_after_reply()) {
      // The resend flushes input first and keeps the original end time, so it gets only the time
      // that is left.
      late_seen();
      repeated = true;
      flush();
      serial_write(request);
      continue;
    }
    // A frame with the right command but no valid end also reaches this point and is left to
    // reply_data.
    DirectUSBPayload data = direct_usb::reply_data(command, std::move(tail));
    sync.took_reply();
    return data;
  }
}

// Sends 0xA0 with an empty body; the reply replaces any earlier pool.
void DirectUSBConnection::load_object_pool() {
  const auto data = exchange_command(0xA0, [](DirectUSBPayload&) {});
  object_pool = std::make_unique<direct_usb::ObjectPool>(direct_usb::inflate_object_pool(data));
}

DirectUSBConnection::VariableParameters DirectUSBConnection::get_variable_parameters(const Path& path) {
  return object_pool->lookup(path);
}

DirectUSBPayload DirectUSBConnection::read_exchange(const VariableParameters& parameters, std::uint16_t size) {
  return exchange_command(0xA3, [&](DirectUSBPayload& body) { push_header(body, parameters, size); });
}

// Pops one byte for bool and sizeof(T) bytes otherwise. A short takes the value modulo 2^16, so
// 0xFFFE gives -2.
template <typename T>
T DirectUSBConnection::get_variable(const Path& path) {
  const auto parameters = get_variable_parameters(path);
  constexpr std::uint16_t size = size_bits<T>();
  auto data = read_exchange(parameters, size);
  const auto raw = data.pop_value(std::is_same_v<T, bool> ? 1 : sizeof(T));
  direct_usb::check_frame(std::move(data), parameters, size);
  if constexpr (std::is_same_v<T, bool>) {
    return raw != 0;
  } else {
    return static_cast<T>(raw);
  }
}

// The value is sent as the unsigned type of the same width, and bool as 1 or 0: a short of -5 goes
// as 0xFFFB.
template <typename T>
void DirectUSBConnection::set_variable(const Path& path, T value) {
  const auto parameters = get_variable_parameters(path);
  constexpr std::uint16_t size = size_bits<T>();
  auto data = exchange_command(0xA7, [&](DirectUSBPayload& body) {
    push_header(body, parameters, size);
    if constexpr (std::is_same_v<T, bool>) {
      body.push_value<std::uint8_t>(value ? 1 : 0);
    } else {
      body.push_value(static_cast<std::make_unsigned_t<T>>(value));
    }
  });
  direct_usb::check_frame(std::move(data), parameters, size);
}

// The bits asked are the element bits times the element count modulo 2048, so three unsigned ints
// give 96. Elements are filled from the last index down, so the first value popped lands last.
template <typename T>
std::vector<T> DirectUSBConnection::get_vector(const Path& path) {
  const auto parameters = get_variable_parameters(path);
  if (parameters.array_size == 0) throw ProtocolErrorException("Array wrongly requested");
  const auto size = static_cast<std::uint16_t>(8 * sizeof(T) * (parameters.array_size % 2048));
  auto data = read_exchange(parameters, size);
  std::vector<T> values(parameters.array_size);
  for (std::size_t i = values.size(); i-- > 0;) values[i] = static_cast<T>(data.pop_value(sizeof(T)));
  direct_usb::check_frame(std::move(data), parameters, size);
  return values;
}

// A length of 16 asks for 128 bits. The last length bytes form the text and are cut off before
// check_frame sees the rest, and the text ends at its first NUL.
std::string DirectUSBConnection::get_string(const Path& path) {
  const auto parameters = get_variable_parameters(path);
  const auto size = static_cast<std::uint16_t>(8 * (parameters.length % 8192));
  auto data = read_exchange(parameters, size);
  if (data.size() < parameters.length) throw ProtocolErrorException("USB error: Wrong received frame format");
  const auto first = data.end() - parameters.length;
  std::string text(first, data.end());
  data.erase(first, data.end());
  direct_usb::check_frame(std::move(data), parameters, size);
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// The string must match the variable's length exactly, padding included, or it is refused before
// any I/O.
void DirectUSBConnection::set_string(const Path& path, const std::string& value) {
  const auto parameters = get_variable_parameters(path);
  if (value.size() != parameters.length) throw ProtocolErrorException("String size does not match");
  const auto size = static_cast<std::uint16_t>(8 * (parameters.length % 8192));
  auto data = exchange_command(0xA7, [&](DirectUSBPayload& body) {
    push_header(body, parameters, size);
    body.insert(body.end(), value.begin(), value.end());
  });
  direct_usb::check_frame(std::move(data), parameters, size);
}

// The templates are defined only here, so these instantiations are the only types other files can
// use.
template bool DirectUSBConnection::get_variable<bool>(const Path&);
template unsigned char DirectUSBConnection::get_variable<unsigned char>(const Path&);
template short DirectUSBConnection::get_variable<short>(const Path&);
template unsigned short DirectUSBConnection::get_variable<unsigned short>(const Path&);
template unsigned int DirectUSBConnection::get_variable<unsigned int>(const Path&);
template void DirectUSBConnection::set_variable<bool>(const Path&, bool);
template void DirectUSBConnection::set_variable<short>(const Path&, short);
template void DirectUSBConnection::set_variable<unsigned int>(const Path&, unsigned int);
template std::vector<unsigned int> DirectUSBConnection::get_vector<unsigned int>(const Path&);

}  // namespace kx::device::centrifuge
