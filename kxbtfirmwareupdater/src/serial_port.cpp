// The termios2 interface sets an arbitrary baud rate; its header clashes with <termios.h>.
#include "serial_port.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kx::btfirmware {

namespace {

// Set as an explicit speed in both directions through BOTHER below.
constexpr unsigned BAUD_RATE = 921600;

// errno is saved before close can overwrite it, and the descriptor is closed so a failed setup
// does not leak it.
[[noreturn]] void fail(int fd, const char* what) {
  const int error = errno;
  ::close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

int open_serial_port(const std::string& path) {
  // Opened non-blocking so open does not wait on modem lines; blocking mode returns after
  // configuration.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  // While this descriptor is open, further opens of the line are refused.
  if (::ioctl(fd, TIOCEXCL) != 0) fail(fd, "TIOCEXCL");

  struct termios2 settings {};
  if (::ioctl(fd, TCGETS2, &settings) != 0) fail(fd, "TCGETS2");
  settings.c_iflag = IGNPAR;
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  // BOTHER shifted by IBSHIFT makes the input speed come from c_ispeed as well.
  settings.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = BAUD_RATE;
  settings.c_ospeed = BAUD_RATE;
  // A read returns at once with whatever is buffered, possibly nothing.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &settings) != 0) fail(fd, "TCSETS2");

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(fd, "fcntl");
  const int dtr = TIOCM_DTR;
  (void)::ioctl(fd, TIOCMBIS, &dtr);
  return fd;
}

}  // namespace kx::btfirmware
