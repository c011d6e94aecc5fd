// The direct-USB centrifuge's exchanges as the connection reads them from the line. First byte
// even: the rest is the device's reply to the object-pool request (0xA0), which gives a usable
// connection or an exception of the centrifuge family (anything else escapes and is a finding).
// Odd: the device answers with a pool built from the bytes (the serial number a string of a
// chosen length at a chosen record index and offset) and then the read of that string with a
// chosen text; the connection sends the requests the frame format gives and reads the text up to
// its first NUL.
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
// the reply, all within a second; keeps the requests read.
void answer(int master, const std::vector<Bytes>& replies, std::vector<Bytes>* requests) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const auto wait = [&](short events) {
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{master, events, 0};
      if (::poll(&ready, 1, 50) > 0) return true;
    }
    return false;
  };
  for (const Bytes& reply : replies) {
    Bytes request;
    std::size_t wanted = 4;
    while (request.size() < wanted && wait(POLLIN)) {
      std::uint8_t chunk[256];
      const ssize_t n = ::read(master, chunk, std::min(sizeof chunk, wanted - request.size()));
      if (n > 0) request.insert(request.end(), chunk, chunk + n);
      if (request.size() == 4) wanted = 4 + (request[2] | std::size_t{request[3]} << 8);
    }
    requests->push_back(request);
    std::size_t sent = 0;
    while (sent < reply.size() && wait(POLLOUT)) {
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

// Runs the connection on a pseudo-terminal against the replies; the serial number read, or
// nothing when the connection refused.
std::vector<Bytes> run(const std::vector<Bytes>& replies, std::string* serial) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  check(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0, "a pseudo-terminal");
  const std::string port = ::ptsname(master);
  std::vector<Bytes> requests;
  std::thread device(answer, master, std::cref(replies), &requests);
  bool read = false;
  try {
    centrifuge::DirectUSBConnection line(port);
    try {
      *serial = line.get_string({"DeviceInfo", "SerialNo"});
      read = true;
    } catch (const centrifuge::CentrifugeException&) {
    }
  } catch (const centrifuge::CentrifugeException&) {
  }
  device.join();
  ::close(master);
  if (!read) serial->clear();
  return requests;
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  unsigned next() { return at < size ? data[at++] : 0u; }
};

void check_serial_number(const std::uint8_t* data, std::size_t size) {
  Input input{data, size};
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
  const auto requests = run({frame(0xA0, Bytes(packed.begin(), packed.end())), frame(0xA3, value)}, &serial);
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
  (void)run({Bytes(data + 1, data + std::min<std::size_t>(size, 16384))}, &serial);
  return 0;
}

}  // namespace centrifuge_direct_usb_exchange_fuzz
