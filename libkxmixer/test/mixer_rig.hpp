#pragma once

// The fake USB bus of the mixer tests: a directory with devices.json and, per device, the "hid"
// socket that a peer in the test or the simulator program plays.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/fake_usb_bus.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::mixer::test {

using Bytes = std::vector<std::uint8_t>;

struct FakeDevice {
  int bus;
  int address;
  std::uint16_t vendor = MIXER_VENDOR_ID;
  std::uint16_t product = MIXER_PRODUCT_ID;
  std::string hid = "mixer.sock";
  // Bytes the bus holds for a device that does not read (0: the system's default).
  int send_buffer = 0;
};

struct FakeBus {
  using Device = FakeDevice;
  FakeBus() : FakeBus(std::vector<Device>{Device{1, 4}}) {}
  explicit FakeBus(const std::vector<Device>& devices) {
    std::string json = "[";
    for (const Device& device : devices) {
      json += (json.size() > 1 ? "," : "") + std::string("{\"bus\":") + std::to_string(device.bus) +
              ",\"address\":" + std::to_string(device.address) + ",\"ports\":[1],\"vendor\":" +
              std::to_string(device.vendor) + ",\"product\":" + std::to_string(device.product) + ",\"hid\":\"" +
              device.hid + "\",\"send_buffer\":" + std::to_string(device.send_buffer) + "}";
    }
    dir.write("devices.json", json + "]");
  }
  std::string socket_path() const { return dir.file("mixer.sock"); }
  std::string hid_log() const { return kx::testsupport::read_file(dir.file("hid.log")); }

  kx::testsupport::TempDir dir;
  std::shared_ptr<kx::gateway::test::FakeUsbBus> port = std::make_shared<kx::gateway::test::FakeUsbBus>(dir.path());
};

/// The device end of a "hid" socket played by the test: one report per packet.
class HidPeer {
 public:
  explicit HidPeer(const std::string& path) : listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
  }
  ~HidPeer() {
    close();
    ::close(listener);
  }
  HidPeer(const HidPeer&) = delete;
  HidPeer& operator=(const HidPeer&) = delete;

  /// The next report from the host; empty when none comes within the time.
  Bytes receive(int milliseconds = 2000) {
    accept();
    pollfd descriptor{connection, POLLIN, 0};
    if (::poll(&descriptor, 1, milliseconds) <= 0) {
      return {};
    }
    Bytes report(64);
    const ssize_t size = ::recv(connection, report.data(), report.size(), 0);
    report.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return report;
  }
  void send(const Bytes& report) {
    accept();
    EXPECT_EQ(::send(connection, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(report.size()));
  }
  void close() {
    if (connection >= 0) {
      ::close(connection);
      connection = -1;
    }
  }

 private:
  void accept() {
    if (connection < 0) {
      connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  int listener;
  int connection = -1;
};

/// kxsim-mixer on the bus's socket, with its control FIFO and wire log.
struct Simulator {
  explicit Simulator(const FakeBus& bus, const std::vector<std::string>& options = {}) : bus(bus) {
    EXPECT_EQ(::mkfifo(control_path.c_str(), 0600), 0);
    std::vector<std::string> argv = {KXSIM_MIXER, "--socket", bus.socket_path(), "--control", control_path,
                                     "--wire", wire_path};
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<kx::testsupport::ChildProcess>(argv);
    EXPECT_TRUE(kx::testsupport::wait_for(
        [&] { return child->output().find("READY " + bus.socket_path()) != std::string::npos; }))
        << child->output();
  }
  /// Sends a control line and waits until the simulator applied it.
  void control(const std::string& line) {
    std::ofstream(control_path) << line << std::endl;
    EXPECT_TRUE(kx::testsupport::wait_for([&] { return wire().find("control " + line + "\n") != std::string::npos; }))
        << line;
  }
  std::string wire() const { return kx::testsupport::read_file(wire_path); }
  /// The reports from the host so far, in hex.
  std::vector<std::string> host_reports() const {
    std::vector<std::string> reports;
    std::istringstream lines(wire());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("out ", 0) == 0) {
        reports.push_back(line.substr(4));
      }
    }
    return reports;
  }

  const FakeBus& bus;
  std::string control_path = bus.dir.file("control");
  std::string wire_path = bus.dir.file("wire");
  std::unique_ptr<kx::testsupport::ChildProcess> child;
};

}  // namespace kx::device::mixer::test
