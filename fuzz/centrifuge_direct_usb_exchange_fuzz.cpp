// The direct-USB centrifuge's exchanges as the connection reads them from the line. First byte
// even: the rest is the device's reply to the object-pool request (0xA0), which gives a usable
// connection or an exception of the centrifuge family (anything else escapes and is a finding).
// Odd: the device answers with a pool built from the bytes (the serial number a string of a
// chosen length at a chosen record index and offset) and then the read of that string with a
// chosen text; the connection sends the requests the frame format gives and reads the text up to
// its first NUL. The device answers whenever the requests come and stops when the connection is
// done; the checked exchanges run with read deadlines that a loaded core keeps, so that how busy
// the machine is never decides the verdict.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "gzip.hpp"
#include "kx/device/centrifuge/direct_usb_connection.hpp"
#include "kx/device/centrifuge/exceptions.hpp"

namespace centrifuge_direct_usb_exchange_fuzz {

namespace centrifuge = kx::device::centrifuge;
using kx::fuzz::check;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The device side: for each reply, reads one request (02, command, 16-bit length, body) and sends
// the reply; keeps the requests read whole. Ends when stop becomes readable.
void answer(int master, int stop, const std::vector<Bytes>& replies, std::vector<Bytes>* requests) {
  const auto wait = [&](short events) {
    pollfd ready[2] = {{master, events, 0}, {stop, POLLIN, 0}};
    while (::poll(ready, 2, -1) < 0) {
    }
    return ready[1].revents == 0;
  };
  for (const Bytes& reply : replies) {
    Bytes request;
    std::size_t wanted = 4;
    while (request.size() < wanted) {
      if (!wait(POLLIN)) return;
      std::uint8_t chunk[256];
      const ssize_t n = ::read(master, chunk, std::min(sizeof chunk, wanted - request.size()));
      if (n > 0) request.insert(request.end(), chunk, chunk + n);
      if (request.size() == 4) wanted = 4 + (request[2] | std::size_t{request[3]} << 8);
    }
    requests->push_back(request);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      if (!wait(POLLOUT)) return;
      const ssize_t n = ::write(master, reply.data() + sent, reply.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
  }
}

void le16(Bytes& bytes, unsigned value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A reply frame: 02, command, the length of the data (and acknowledge), data, ACK but for 0xA0,
// CR LF.
Bytes frame(std::uint8_t command, const Bytes& data) {
  Bytes reply{0x02, command};
  le16(reply, static_cast<unsigned>(data.size() + (command == 0xA0 ? 0 : 1)));
  reply.insert(reply.end(), data.begin(), data.end());
  if (command != 0xA0) reply.push_back(0x06);
  reply.push_back(0x0D);
  reply.push_back(0x0A);
  return reply;
}

// Runs the connection on a pseudo-terminal against the replies, with the read deadline given;
// the serial number read, or nothing when the connection refused.
std::vector<Bytes> run(const std::vector<Bytes>& replies, std::chrono::milliseconds read_deadline,
                       std::string* serial) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  check(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0, "a pseudo-terminal");
  int stop[2];
  check(::pipe2(stop, O_CLOEXEC) == 0, "a pipe");
  const std::string port = ::ptsname(master);
  // Held open for the whole run: a master without an open side reports a hang-up at once.
  const int held = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(held >= 0, "the pseudo-terminal's other side");
  std::vector<Bytes> requests;
  std::thread device(answer, master, stop[0], std::cref(replies), &requests);
  bool read = false;
  try {
    centrifuge::DirectUSBConnection line(port, read_deadline);
    try {
      *serial = line.get_string({"DeviceInfo", "SerialNo"});
      read = true;
    } catch (const centrifuge::CentrifugeException&) {
    }
  } catch (const centrifuge::CentrifugeException&) {
  }
  ::close(stop[1]);
  device.join();
  ::close(stop[0]);
  ::close(held);
  ::close(master);
  if (!read) serial->clear();
  return requests;
}

void check_serial_number(const std::uint8_t* data, std::size_t size) {
  kx::fuzz::FuzzBytes input{data, size};
  const unsigned index = input.next() | input.next() << 8;
  const unsigned offset = input.next() | input.next() << 8;
  const unsigned length = 1 + input.next() % 40;
  std::string text;
  for (unsigned i = 0; i < length; ++i) text += static_cast<char>(input.next());
  const std::string pool = "<cefu><record name='DeviceInfo' index='" + std::to_string(index) +
                           "'><variable name='SerialNo' id='" + std::to_string(offset) +
                           "' typ='string' length='" + std::to_string(length) + "'/></record></cefu>";
  const std::string packed = kx::fuzz::gzip(pool);
  Bytes header;
  le16(header, index);
  le16(header, 0);
  le16(header, offset);
  le16(header, 8 * length);
  Bytes value = header;
  value.insert(value.end(), text.begin(), text.end());

  std::string serial;
  // Every read ends as soon as its bytes are there: the long deadline costs nothing but holds
  // however late a busy machine lets the device side run.
  const auto requests =
      run({frame(0xA0, Bytes(packed.begin(), packed.end())), frame(0xA3, value)}, std::chrono::seconds(10), &serial);
  check(requests.size() == 2 && requests[0] == Bytes({0x02, 0xA0, 0x00, 0x00}), "the object-pool request");
  Bytes read_request{0x02, 0xA3, 0x08, 0x00};
  read_request.insert(read_request.end(), header.begin(), header.end());
  check(requests[1] == read_request, "the read request of the string's index, offset and size");
  check(serial == text.substr(0, text.find('\0')), "the string up to its first NUL");
}

}  // namespace

KX_FUZZ_TARGET(centrifuge_direct_usb_exchange) {
  if (size == 0) return 0;
  if ((data[0] & 1) != 0) {
    check_serial_number(data + 1, size - 1);
    return 0;
  }
  std::string serial;
  // Only what escapes is judged here, never the time: the connection's own read deadline.
  (void)run({Bytes(data + 1, data + std::min<std::size_t>(size, 16384))}, std::chrono::milliseconds(300), &serial);
  return 0;
}

}  // namespace centrifuge_direct_usb_exchange_fuzz
