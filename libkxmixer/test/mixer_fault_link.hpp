#pragma once

// The mixer behind the device-fault proxy for the fault matrices: the front on the fake bus,
// through the proxy, to the simulator.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/device/mixer/mixer_device.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "kx/testsupport/wait.hpp"
#include "mixer_rig.hpp"
#include "mixer_simulator.hpp"

namespace kx::device::mixer::test {

namespace fm = testsupport::fault_matrix;
using fm::Ended;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline constexpr milliseconds SHORT_TIMEOUT{120};
// The simulator's wait for an acknowledgement, short so that its repeats do not outlast ours.
inline constexpr milliseconds DEVICE_REPLY_TIMEOUT{40};
// How long the simulator holds a reply back when the fault is armed on it.
inline constexpr int HOLD_MS = 30;
// What the link promises: the replies of a command are in doubt for ten time-outs after its
// opening or a failed exchange of the command.
inline constexpr int DOUBT_BOUND_TIMEOUTS = 10;
// In doubt, the quiet after a reply that makes it the request's own.
inline constexpr milliseconds WINDOW{10};

// Distinct values per command: the step runtime under the fault, the others after it.
inline const std::chrono::seconds STEP_RUNTIME(0x01020304);
inline constexpr unsigned short STEP_ID = 5;
inline constexpr unsigned short PROGRAMME = 9;
inline const std::string SERIAL = "9608XY1234";
inline const std::string FIRMWARE = "3.5.0.0";

// The bus's USB access, keeping the longest time-out given to an OUT transfer.
class OutTimeouts : public IUsbHidPort {
 public:
  explicit OutTimeouts(std::shared_ptr<IUsbHidPort> port) : port(std::move(port)) {}
  std::vector<UsbDeviceInfo> listDevices() override { return port->listDevices(); }
  std::unique_ptr<IUsbHidDevice> open(std::uint8_t bus, std::uint8_t address, int* error) override {
    auto device = port->open(bus, address, error);
    return device == nullptr ? nullptr : std::make_unique<Device>(std::move(device), *this);
  }
  std::string errorText(int error) override { return port->errorText(error); }

  std::atomic<unsigned int> longest{0};
  std::atomic<unsigned int> shortest{~0u};

 private:
  class Device : public IUsbHidDevice {
   public:
    Device(std::unique_ptr<IUsbHidDevice> device, OutTimeouts& owner) : device(std::move(device)), owner(owner) {}
    int kernelDriverActive(int interface) override { return device->kernelDriverActive(interface); }
    int detachKernelDriver(int interface) override { return device->detachKernelDriver(interface); }
    int attachKernelDriver(int interface) override { return device->attachKernelDriver(interface); }
    int claimInterface(int interface) override { return device->claimInterface(interface); }
    int releaseInterface(int interface) override { return device->releaseInterface(interface); }
    int interruptTransfer(unsigned char endpoint, unsigned char* data, int length, int* transferred,
                          unsigned int timeout) override {
      if ((endpoint & 0x80) == 0) {
        owner.longest = std::max(owner.longest.load(), timeout);
        owner.shortest = std::min(owner.shortest.load(), timeout);
      }
      return device->interruptTransfer(endpoint, data, length, transferred, timeout);
    }

   private:
    std::unique_ptr<IUsbHidDevice> device;
    OutTimeouts& owner;
  };
  std::shared_ptr<IUsbHidPort> port;
};

// The front on the fake bus, through the proxy (or, direct, without it), to the simulator. The
// faulted exchange reads the step runtime; while a reply is late, the programme id; after the
// fault, the serial number, the step id and the firmware in turn.
class MixerLink : public fm::Link {
 public:
  // Direct, the bus holds a few reports only, as few as it takes to fill it.
  explicit MixerLink(milliseconds timeout, bool direct = false)
      : bus(std::vector<FakeDevice>{
            {1, 4, MIXER_VENDOR_ID, MIXER_PRODUCT_ID, direct ? "mixer.sock" : "proxy.sock", direct ? 4096 : 0}}),
        simulator(bus.dir.file("mixer.sock"), SERIAL, FIRMWARE, false),
        relay(bus.dir.file("mixer.sock"), bus.dir.file("proxy.sock")),
        port(std::make_shared<OutTimeouts>(bus.port)),
        exchange_timeout(timeout) {
    simulator.set_reply_timeout(DEVICE_REPLY_TIMEOUT);
    EXPECT_TRUE(simulator.control("set 17 u32@6 0x01020304"));
    EXPECT_TRUE(simulator.control("set 16 u16@4 5"));
    EXPECT_TRUE(simulator.control("set 13 u16@4 9"));
    front = std::make_unique<CMixerDevice>(port, 1, 4, timeout);
    // Until the mixer answers: on a loaded machine the first exchange, which connects the link,
    // may take longer than the short time-out.
    EXPECT_TRUE(testsupport::wait_for([&] {
      try {
        return front->getSerial() == SERIAL;
      } catch (const std::runtime_error&) {
        return false;
      }
    }));
    since = Clock::now();
  }

  testsupport::FaultProxy& proxy() override { return relay; }
  milliseconds timeout() const override { return exchange_timeout; }
  milliseconds doubt_bound() const override { return DOUBT_BOUND_TIMEOUTS * exchange_timeout; }
  std::optional<milliseconds> quiet_gap() const override { return WINDOW; }
  // While the mixer is late, an exchange gets its own reply or none.
  std::optional<int> failures_while_late() const override { return std::nullopt; }
  fm::Outcome exchange(fm::Stage stage) override {
    try {
      switch (stage) {
        case fm::Stage::faulted: {
          // A lenient exchange that fails reads no time.
          const auto runtime = front->getStepRuntime(3);
          if (runtime == STEP_RUNTIME) return {Ended::own, ""};
          if (!runtime) return {Ended::failed, "step runtime not read"};
          std::ostringstream text;
          text << std::hex << runtime->count();
          return {Ended::foreign, "step runtime " + text.str()};
        }
        case fm::Stage::while_late: return own_if(front->getCurrentMixingProgrammeId() == PROGRAMME, "programme");
        default:
          switch (turn++ % 3) {
            case 0: return own_if(front->getSerial() == SERIAL, "serial");
            case 1: return own_if(front->getCurrentStepId() == STEP_ID, "step id");
            default: return own_if(front->getSwRevision() == FIRMWARE, "firmware");
          }
      }
    } catch (const DeviceConnectionClosed& error) {
      return {Ended::lost, error.what()};
    } catch (const std::exception& error) {
      return {std::string(error.what()) == "Invalid response." ? Ended::failed : Ended::unexpected, error.what()};
    }
  }
  // The simulator holds the reply back HOLD_MS, so that a fault armed once it has the request
  // meets the reply and not the acknowledgement.
  void hold_reply() override { simulator.control("delay " + std::to_string(HOLD_MS)); }
  std::size_t requests() override { return static_cast<std::size_t>(simulator.exchanges()); }
  std::optional<bool> late_reply_sent() override { return simulator.delayed_replies() > 0; }

  // The traffic through the proxy: the payload of each report.
  std::string traffic() const override {
    std::string text;
    for (const auto& record : relay.traffic()) {
      const auto at = std::chrono::duration_cast<milliseconds>(record.time - since).count();
      const std::size_t end = std::min(
          record.bytes.size(), record.bytes.size() > 1 ? 2 + static_cast<std::size_t>(record.bytes[1] & 0xFF) : 0);
      const std::vector<std::uint8_t> payload(
          record.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, end)),
          record.bytes.begin() + static_cast<std::ptrdiff_t>(end));
      text += std::to_string(at) + (record.from_program ? " > " : " < ") + testsupport::hex(payload) + "\n";
    }
    return text;
  }

  FakeBus bus;
  // Made once the simulator listens, and gone only after it: the simulator's thread runs on the
  // framework that the front brings up.
  std::unique_ptr<CMixerDevice> front;
  MixerSimulator simulator;
  testsupport::SeqpacketFaultProxy relay;
  std::shared_ptr<OutTimeouts> port;
  milliseconds exchange_timeout;

 private:
  static fm::Outcome own_if(bool own, const char* what) { return {own ? Ended::own : Ended::foreign, what}; }
  Clock::time_point since;
  int turn = 0;
};

}  // namespace kx::device::mixer::test
