/*
 * Fakes a USB bus for tests from files in one directory: every listing re-reads devices.json, and
 * hub port power requests switch ports off and on. Devices behind an off port are hidden, and each
 * completed power cycle raises the listed address. Opening a device connects a FakeHidDevice to a
 * Unix seqpacket socket that carries its interrupt transfers. The mutex guards switched_off,
 * cycles and sockets and serialises the log and claim files. Each FakeHidDevice registers its
 * socket on construction and removes it on destruction, which is how fill_output finds it.
 */
#include "kx/testsupport/fake_usb_bus.hpp"

#include <libusb.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kx::gateway::test {

namespace {

// True when path starts with prefix; an empty prefix matches any path, and {1} matches {1,2} but
// not {2,1}.
bool is_prefix(const PortPath& prefix, const PortPath& path) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

FakeUsbBus::FakeUsbBus(std::string path) : directory(std::move(path)) {}

std::vector<UsbDeviceEntry> FakeUsbBus::list_devices() {
  std::vector<UsbDeviceEntry> devices;
  for (auto& listed : read_devices()) {
    devices.push_back(std::move(listed.entry));
  }
  return devices;
}

std::vector<FakeUsbBus::Listed> FakeUsbBus::read_devices() {
  std::ifstream file(directory + "/devices.json");
  // Parsing without exceptions turns a missing or malformed file into a discarded value, which is
  // not an array, so nothing is listed.
  const nlohmann::json document = nlohmann::json::parse(file, nullptr, false);
  std::vector<Listed> devices;
  if (!document.is_array()) {
    return devices;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // A missing field or wrong type in any element throws out of at or get, and the whole listing is
  // dropped, not just that element.
  try {
    for (const auto& element : document) {
      Listed listed;
      UsbDeviceEntry& device = listed.entry;
      if (element.contains("hid")) {
        listed.hid = element["hid"].get<std::string>();
        // Relative socket names resolve against the directory; an empty name stays empty, which
        // connect_socket rejects.
        if (!listed.hid.empty() && listed.hid.front() != '/') {
          listed.hid = directory + "/" + listed.hid;
        }
      }
      listed.send_buffer = element.value("send_buffer", 0);
      device.bus = element.at("bus").get<std::uint8_t>();
      device.address = element.at("address").get<std::uint8_t>();
      device.port_numbers = element.at("ports").get<PortPath>();
      if (element.contains("vendor") && element.contains("product")) {
        device.has_descriptor = true;
        device.vendor_id = element["vendor"].get<std::uint16_t>();
        device.product_id = element["product"].get<std::uint16_t>();
      }
      bool hidden = false;
      int address_offset = 0;
      // A device is hidden when any switched-off port on its bus is a prefix of its port path,
      // that is, the device sits on that port or behind it.
      for (const auto& port : switched_off) {
        hidden = hidden || (port.first == device.bus && is_prefix(port.second, device.port_numbers));
      }
      // Offsets add up over nested ports: a device at ports {1,2}, address 3, after one cycle of
      // {1} and one of {1,2}, is listed at 5.
      for (const auto& [port, count] : cycles) {
        if (port.first == device.bus && is_prefix(port.second, device.port_numbers)) {
          address_offset += count;
        }
      }
      if (!hidden) {
        // The sum is cast to 8 bits, so it wraps modulo 256.
        device.address = static_cast<std::uint8_t>(device.address + address_offset);
        devices.push_back(std::move(listed));
      }
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return devices;
}

// Every request is logged before anything else, including ones that then fail; the length field is
// always written as 0.
int FakeUsbBus::send_hub_request(std::uint8_t bus, const PortPath& hub, const ControlRequest& request) {
  std::lock_guard<std::mutex> lock(mutex);
  {
    std::ofstream log(directory + "/requests.log", std::ios::app);
    log << fmt::format("{} 0x{:02x} {} {} {} 0 {}\n", port_path_text(bus, hub), request.request_type, request.request,
                       request.value, request.index, request.timeout_ms);
  }
  // bRequest 1 counts as "off" and 3 as "on"; any other request has an empty kind, which fails()
  // never matches.
  const std::string kind = request.request == 1 ? "off" : request.request == 3 ? "on" : "";
  if (fails(kind)) {
    return LIBUSB_ERROR_IO;
  }
  // Only wValue 8 with a port index of 1 to 255 changes state; the port is the hub path extended
  // by the index.
  if (request.value == 8 && request.index > 0 && request.index <= 255) {
    PortPath path = hub;
    path.push_back(static_cast<std::uint8_t>(request.index));
    const Port port{bus, path};
    if (kind == "off") {
      switched_off.insert(port);
    } else if (kind == "on" && switched_off.erase(port) > 0) {
      ++cycles[port];
    }
  }
  return 0;
}

// The fail file is re-read on every request; a missing file fails nothing.
bool FakeUsbBus::fails(const std::string& kind) const {
  std::ifstream file(directory + "/fail");
  std::string word;
  while (file >> word) {
    if (!kind.empty() && word == kind) {
      return true;
    }
  }
  return false;
}

namespace {

namespace usb_error = kx::device::mixer::usb_error;

/// An open device of the fake bus; its HID reports travel through its socket.
class FakeHidDevice : public kx::device::mixer::IUsbHidDevice {
 public:
  // Registers its socket under "bus address", even when connecting failed and the socket is -1.
  FakeHidDevice(FakeUsbBus& bus, std::string name, int socket) : bus(bus), name(std::move(name)), socket(socket) {
    bus.opened(this->name, socket);
  }
  ~FakeHidDevice() override {
    bus.closed(name);
    bus.log("close " + name);
    if (socket >= 0) {
      ::close(socket);
    }
  }
  FakeHidDevice(const FakeHidDevice&) = delete;
  FakeHidDevice& operator=(const FakeHidDevice&) = delete;

  // Always reports an active driver; the other interface calls only log, and claim takes its
  // result from the claim file.
  int kernelDriverActive(int) override { return 1; }
  int detachKernelDriver(int) override { return record("detach", 0); }
  int attachKernelDriver(int) override { return record("attach", 0); }
  int claimInterface(int) override { return record("claim", bus.next_claim_result()); }
  int releaseInterface(int) override { return record("release", 0); }

  // OUT endpoints (bit 7 clear) go to send_report; IN transfers wait for one packet, and a timeout
  // of 0 waits without a limit.
  int interruptTransfer(unsigned char endpoint, unsigned char* data, int length, int* transferred,
                        unsigned int timeout) override {
    *transferred = 0;
    if (socket < 0) {
      return usb_error::NO_DEVICE;
    }
    if ((endpoint & 0x80) == 0) {
      return send_report(data, length, transferred, timeout);
    }
    pollfd descriptor{socket, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&descriptor, 1, timeout == 0 ? -1 : static_cast<int>(timeout));
    if (ready == 0) {
      return usb_error::TIMEOUT;
    }
    if (ready < 0) {
      return usb_error::IO;
    }
    const ssize_t received = ::recv(socket, data, static_cast<std::size_t>(length), 0);
    // An empty packet from a peer still there is a transfer without data.
    if (received == 0 && (descriptor.revents & (POLLHUP | POLLRDHUP)) == 0) {
      return 0;
    }
    if (received <= 0) {
      return usb_error::NO_DEVICE;
    }
    *transferred = static_cast<int>(received);
    return 0;
  }

 private:
  // One packet within timeout ms (0: without a limit), as the USB library's OUT transfer: a peer
  // that takes nothing meanwhile makes it a time-out with nothing sent.
  int send_report(const unsigned char* data, int length, int* transferred, unsigned int timeout) {
    // The deadline is fixed once, so retries after a full buffer all share the original time
    // budget.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
      // A non-blocking send with MSG_NOSIGNAL turns a closed peer into an error return instead of
      // SIGPIPE, and that error becomes NO_DEVICE.
      const ssize_t sent = ::send(socket, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        *transferred = static_cast<int>(sent);
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return usb_error::NO_DEVICE;
      }
      int wait = -1;
      if (timeout != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
          return usb_error::TIMEOUT;
        }
        // The remaining milliseconds are clamped to int range for poll.
        wait = static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max()));
      }
      pollfd descriptor{socket, POLLOUT, 0};
      // After a wait that gives room, times out or is interrupted, the loop retries the send; once
      // the deadline has passed, the next check returns TIMEOUT.
      if (::poll(&descriptor, 1, wait) < 0 && errno != EINTR) {
        return usb_error::IO;
      }
    }
  }

  // Logs "call name", appending the result when it is nonzero, for example "claim 1 3 -6" for a
  // busy claim.
  int record(const std::string& call, int result) {
    bus.log(call + " " + name + (result == 0 ? "" : " " + std::to_string(result)));
    return result;
  }

  FakeUsbBus& bus;
  std::string name;
  int socket;
};

// Returns -1 when the path is empty, too long to fit sun_path with its terminator, or socket or
// connect fails; SO_SNDBUF is set before connecting, and its failure is ignored.
int connect_socket(const std::string& path, int send_buffer) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int descriptor = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (descriptor >= 0 && send_buffer > 0) {
    (void)::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  if (descriptor >= 0 && ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

std::vector<kx::device::mixer::UsbDeviceInfo> FakeUsbBus::listDevices() {
  std::vector<kx::device::mixer::UsbDeviceInfo> devices;
  for (const auto& listed : read_devices()) {
    devices.push_back({listed.entry.bus, listed.entry.address, listed.entry.has_descriptor, listed.entry.vendor_id,
                       listed.entry.product_id});
  }
  return devices;
}

// Matches against a fresh listing, so the address must include any power-cycle offset. A socket
// that fails to connect still yields a device with error 0, whose transfers report NO_DEVICE.
std::unique_ptr<kx::device::mixer::IUsbHidDevice> FakeUsbBus::open(std::uint8_t bus, std::uint8_t address,
                                                                    int* error) {
  for (const auto& listed : read_devices()) {
    if (listed.entry.bus == bus && listed.entry.address == address) {
      // "bus address" is the key for the sockets map and the text in hid.log lines.
      const std::string name = std::to_string(bus) + " " + std::to_string(address);
      log("open " + name);
      *error = 0;
      return std::make_unique<FakeHidDevice>(*this, name, connect_socket(listed.hid, listed.send_buffer));
    }
  }
  *error = LIBUSB_ERROR_NO_DEVICE;
  return nullptr;
}

std::string FakeUsbBus::errorText(int error) { return libusb_strerror(error); }

void FakeUsbBus::opened(const std::string& name, int socket) {
  std::lock_guard<std::mutex> lock(mutex);
  sockets[name] = socket;
}

void FakeUsbBus::closed(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  sockets.erase(name);
}

// Copies the socket under the lock, then sends without it until a non-blocking send fails because
// the buffer is full; the result is 0 when the device is not open or has no socket.
std::size_t FakeUsbBus::fill_output(std::uint8_t bus, std::uint8_t address) {
  int socket = -1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto open = sockets.find(std::to_string(bus) + " " + std::to_string(address));
    socket = open != sockets.end() ? open->second : -1;
  }
  // Reports without payload: a peer that reads them again skips them.
  const unsigned char empty[8] = {0x02, 0x00};
  std::size_t sent = 0;
  while (socket >= 0 && ::send(socket, empty, sizeof empty, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof empty) {
    ++sent;
  }
  return sent;
}

void FakeUsbBus::log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  std::ofstream file(directory + "/hid.log", std::ios::app);
  file << line << "\n";
}

// Reads the claim file: "access" fails every claim; "busy N" with N above 0 rewrites the file as
// N-1 and fails busy, so exactly N claims fail; anything else, including no file, succeeds.
int FakeUsbBus::next_claim_result() {
  std::lock_guard<std::mutex> lock(mutex);
  const std::string path = directory + "/claim";
  std::ifstream file(path);
  std::string kind;
  int count = 0;
  file >> kind >> count;
  file.close();
  if (kind == "access") {
    return LIBUSB_ERROR_ACCESS;
  }
  if (kind == "busy" && count > 0) {
    std::ofstream(path, std::ios::trunc) << "busy " << count - 1 << "\n";
    return LIBUSB_ERROR_BUSY;
  }
  return 0;
}

}  // namespace kx::gateway::test
