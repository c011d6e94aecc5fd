// The simulator programs as the local bring-up runs them, without a wire log: nothing reads what
// they see, so a long run of requests leaves their memory where it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {
// Its own names in the test binary's unity batches.
namespace sim_memory {

using kx::testsupport::ChildProcess;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

/// Growth of a simulator's resident memory over a run of requests that counts as bounded: a
/// record of the run would take several times as much.
constexpr std::size_t BOUND = 4u << 20;

std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// Bytes the process took with read(2) and the like so far.
std::uint64_t bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

/// How the test reaches the simulator: its pseudo-terminal (--link), its socket of HID reports
/// (--socket), a Modbus RTU stream on TCP, or HTTP requests (one connection each).
enum class Medium { pty, hid, tcp, http };

struct Case {
  std::string name;
  std::vector<std::string> argv;
  Medium medium;
  /// One request (HTTP: its body), recorded by a simulator that keeps what it sees.
  std::string request;
  /// Requests in the measured run.
  std::size_t count;
  /// Pseudo-terminal: the line settings under which the simulator takes requests.
  speed_t speed = B38400;
  bool two_stop_bits = false;
};

std::string modbus_frame(std::vector<std::uint8_t> frame) {
  kx::device::rtu::detail::put_crc(frame);
  return std::string(frame.begin(), frame.end());
}

/// Function 16 at slave, writing the largest number of registers one frame holds.
std::string largest_write(std::uint8_t slave) {
  const std::uint16_t count = kx::device::rtu::max_write_count;
  std::vector<std::uint8_t> frame = {slave, kx::device::rtu::write_function, 0, 0, 0,
                                     static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(2 * count)};
  frame.resize(frame.size() + 2u * count, 0x11);
  return modbus_frame(frame);
}

std::string xmlrpc_call(const std::string& method, const std::string& text) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
         "</methodName><params><param><value><string>" + text + "</string></value></param></params></methodCall>";
}

/// A connected stream that the test writes requests into while it throws away what comes back.
class Stream {
 public:
  explicit Stream(int fd) : fd(fd) {}
  ~Stream() {
    if (fd >= 0) ::close(fd);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  int descriptor() const { return fd; }

  /// Writes the bytes, reading whatever the other end answers meanwhile; false on a failure or
  /// when the other end takes nothing for 10 s.
  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd event{fd, POLLIN | POLLOUT, 0};
      if (::poll(&event, 1, 10000) <= 0) return false;
      if ((event.revents & POLLIN) != 0) drain();
      if ((event.revents & POLLOUT) != 0) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) done += static_cast<std::size_t>(n);
      } else if ((event.revents & (POLLERR | POLLHUP)) != 0) {
        return false;
      }
    }
    drain();
    return true;
  }

 private:
  void drain() {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  int fd;
};

int open_line(const std::string& path, const Case& c) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios line{};
  ::tcgetattr(fd, &line);
  ::cfmakeraw(&line);
  ::cfsetispeed(&line, c.speed);
  ::cfsetospeed(&line, c.speed);
  if (c.two_stop_bits) line.c_cflag |= CSTOPB;
  ::tcsetattr(fd, TCSANOW, &line);
  return fd;
}

/// "address:port" of a READY line.
sockaddr_in address_of(const std::string& where) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const auto colon = where.rfind(':');
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(colon + 1))));
  ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &address.sin_addr);
  return address;
}

int connect_tcp(const std::string& where) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = address_of(where);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// The simulator, started as the bring-up starts it, and the test's end of its medium.
class Rig {
 public:
  explicit Rig(const Case& c) : c(c) {
    std::vector<std::string> argv = c.argv;
    if (c.medium == Medium::pty) argv.insert(argv.end(), {"--link", dir.file("tty")});
    if (c.medium == Medium::hid) argv.insert(argv.end(), {"--socket", dir.file("hid.sock")});
    // Its temporary files inside the rig's: the end of the rig kills it.
    program = std::make_unique<ChildProcess>(argv, ChildProcess::Environment{{"TMPDIR", dir.path()}});
  }

  /// Waits for READY and opens the test's end; false (with a failure) when it cannot.
  bool start() {
    const bool ready = wait_for([&] { return program->output().find('\n', program->output().find("READY ")) != std::string::npos; });
    EXPECT_TRUE(ready) << program->output();
    if (!ready) return false;
    const std::string output = program->output();
    const auto at = output.find("READY ") + 6;
    where = output.substr(at, output.find('\n', at) - at);
    if (c.medium == Medium::pty) {
      stream = std::make_unique<Stream>(open_line(dir.file("tty"), c));
    } else if (c.medium == Medium::hid) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", where.c_str());
      EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << where;
      stream = std::make_unique<Stream>(fd);
    } else if (c.medium == Medium::tcp) {
      const int fd = connect_tcp(where);
      if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
      stream = std::make_unique<Stream>(fd);
    }
    EXPECT_TRUE(c.medium == Medium::http || stream->descriptor() >= 0) << where;
    return c.medium == Medium::http || stream->descriptor() >= 0;
  }

  /// Sends count requests and waits until the simulator has taken them all.
  bool run(std::size_t count) {
    if (c.medium == Medium::http) {
      for (std::size_t i = 0; i < count; ++i) {
        if (!http(c.request)) return false;
      }
      return true;
    }
    if (c.medium == Medium::hid) {
      for (std::size_t i = 0; i < count; ++i) {
        if (!stream->write(c.request)) return false;
      }
      // The reports are taken once none waits in the socket; one more taken then shows that
      // the simulator is done with the last of them.
      for (int round = 0; round < 2; ++round) {
        if (!wait_for([&] { return unsent() == 0; }, 20s)) return false;
        if (round == 0 && !stream->write(c.request)) return false;
      }
      return true;
    }
    // Pseudo-terminal and TCP: the simulator has read as many bytes as were written, and once
    // it read one more request it is done with those before.
    const std::uint64_t before = bytes_read(program->pid());
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes += c.request;
    if (!stream->write(bytes)) return false;
    if (!wait_for([&] { return bytes_read(program->pid()) >= before + bytes.size(); }, 20s)) return false;
    const std::uint64_t then = bytes_read(program->pid());
    return stream->write(c.request) &&
           wait_for([&] { return bytes_read(program->pid()) >= then + c.request.size(); }, 20s);
  }

  pid_t pid() const { return program->pid(); }
  std::string output() const { return program->output(); }

 private:
  std::size_t unsent() const {
    int queued = 0;
    return ::ioctl(stream->descriptor(), SIOCOUTQ, &queued) == 0 ? static_cast<std::size_t>(queued) : 1;
  }

  /// One POST on a connection of its own, and its whole answer.
  bool http(const std::string& body) {
    const int fd = connect_tcp(where);
    if (fd < 0) return false;
    Stream connection(fd);
    const std::string request = "POST / HTTP/1.1\r\nHost: " + where +
                                "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t done = 0;
    while (done < request.size()) {
      const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    timeval deadline{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    }
    return n == 0;
  }

  const Case& c;
  TempDir dir;
  std::unique_ptr<ChildProcess> program;
  std::string where;
  std::unique_ptr<Stream> stream;
};

TEST(SimulatorProgramMemoryTest, WithoutAWireLogARunOfRequestsLeavesTheSimulatorsMemoryBounded) {
  const std::string large(64 * 1024 - 8, 'a');
  // A request of the direct-USB framing (start, command, length) that no command answers.
  std::string usb_request = {'\x02', '\x55', '\xf8', '\xff'};
  usb_request += std::string(0xfff8, 'b');
  // A legacy telegram of the longest length byte; unanswered on a line that is not at 9600 baud.
  std::string legacy_request = {'\x7e', '\xff'};
  legacy_request += std::string(255, 'c');
  // A telegram with a wrong checksum: taken, not answered.
  std::string telegram = "\x81" "A" + std::string(250, 'd') + "\r";
  telegram += std::string(2, '\0');
  std::string hid_report(64, '\0');
  hid_report[0] = 0x01;
  const Case cases[] = {
      {"centrifuge direct USB", {KXSIM_CENTRIFUGE_USB}, Medium::pty, usb_request, 256},
      {"centrifuge legacy", {KXSIM_CENTRIFUGE_LEGACY}, Medium::pty, legacy_request, 64 * 1024},
      // Slave 2: taken from the line, answered by no one.
      {"freezer Modbus", {KXSIM_FREEZER, "--protocol", "m127"}, Medium::pty, largest_write(2), 64 * 1024, B38400,
       true},
      {"freezer telegrams", {KXSIM_FREEZER, "--protocol", "b4874-1"}, Medium::pty, telegram, 64 * 1024, B38400,
       true},
      {"shaker", {KXSIM_SHAKER}, Medium::pty, std::string(255, 'e') + "\r", 64 * 1024},
      {"incubator Orlenta", {KXSIM_ORLENTA}, Medium::pty, std::string(254, 'f') + "\r\n", 64 * 1024},
      {"incubator T24k", {KXSIM_T24K}, Medium::tcp, largest_write(1), 64 * 1024},
      {"mixer", {KXSIM_MIXER}, Medium::hid, hid_report, 80 * 1024},
      {"incubator H417", {KXSIM_H417}, Medium::http, R"({"jsonrpc":"2.0","id":1,"method":"GetX","params":[")" + large + "\"]}",
       256},
      {"cycler", {KXSIM_CYCLER}, Medium::http, xmlrpc_call("getX", large), 256},
      {"spectrometer", {KXSIM_SPECTROMETER}, Medium::http, xmlrpc_call("getX", large), 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      Rig rig(c);
      ASSERT_TRUE(rig.start());
      // A first run brings the simulator to the memory its work takes.
      ASSERT_TRUE(rig.run(c.count / 4)) << rig.output();
      const std::size_t before = resident_bytes(rig.pid());
      ASSERT_TRUE(rig.run(c.count)) << rig.output();
      const std::size_t after = resident_bytes(rig.pid());
      EXPECT_LT(after, before + BOUND) << "resident " << before / 1024 << " KiB before " << c.count
                                       << " requests of " << c.request.size() << " bytes, " << after / 1024
                                       << " KiB after\n"
                                       << rig.output();
    }();
  }
}

}  // namespace sim_memory
}  // namespace
