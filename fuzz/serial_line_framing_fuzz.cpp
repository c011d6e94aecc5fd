// The serial line's framing, as the device libraries read replies: bytes arriving on a pseudo-
// terminal are cut into lines at the terminator. Every line ends with the terminator and holds no
// NUL when NULs are dropped, and the lines are the start of what arrived, in order.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/serial/serial_line.hpp"

namespace serial_line_framing_fuzz {

namespace serial = kx::device::serial;

namespace {

struct LineFailed : std::runtime_error {
  LineFailed() : std::runtime_error("line failed") {}
};

}  // namespace

KX_FUZZ_TARGET(serial_line_framing) {
  if (size == 0) return 0;
  // First byte: the options; the rest (bounded by what a pseudo-terminal buffers) arrives.
  const bool drop_nul = (data[0] & 1) != 0;
  const std::string terminator = (data[0] & 2) != 0 ? "\r\n" : "\r";
  const std::string sent(reinterpret_cast<const char*>(data + 1), std::min<std::size_t>(size - 1, 2048));

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  kx::fuzz::check(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0, "a pseudo-terminal");
  serial::SerialLine line({false, drop_nul}, [](serial::Failure, const boost::system::error_code&) { throw LineFailed(); });
  line.open(::ptsname(master), 9600, 0, 0, 0, 8, boost::posix_time::milliseconds(20));
  kx::fuzz::check(::write(master, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()), "input written");

  std::string expected;
  for (const char c : sent) {
    if (!(drop_nul && c == '\0')) expected.push_back(c);
  }
  std::string lines;
  try {
    for (;;) {
      const std::string text = line.read_until(terminator);
      kx::fuzz::check(text.size() >= terminator.size() &&
                          text.compare(text.size() - terminator.size(), terminator.size(), terminator) == 0,
                      "a line ends with the terminator");
      kx::fuzz::check(!drop_nul || text.find('\0') == std::string::npos, "no NUL in a line when NULs are dropped");
      kx::fuzz::check(text.size() <= serial::SerialLine::max_buffered, "a line within the buffer bound");
      lines += text;
    }
  } catch (const LineFailed&) {
  }
  kx::fuzz::check(expected.compare(0, lines.size(), lines) == 0, "the lines are what arrived, in order");
  kx::fuzz::check(expected.find(terminator, lines.size()) == std::string::npos, "no complete line is left behind");
  line.close();
  ::close(master);
  return 0;
}

}  // namespace serial_line_framing_fuzz
