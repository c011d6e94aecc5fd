// The mixer's exchanges with a mixer that misbehaves: the front on the fake bus, through the fault
// proxy, to the simulator. Every case: the exchange under the fault ends within its time-out plus
// a margin, no other exchange's reply answers it, and the three exchanges after it return their
// own values (or, for a lost mixer, report it at once).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kx/device/mixer/mixer_device.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "kx/testsupport/wait.hpp"
#include "mixer_rig.hpp"
#include "mixer_simulator.hpp"

namespace kx::device::mixer {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds SHORT_TIMEOUT = 120ms;
constexpr milliseconds MARGIN = 150ms;
// The simulator's wait for an acknowledgement, short so that its repeats do not outlast ours.
constexpr milliseconds DEVICE_REPLY_TIMEOUT = 40ms;
// How long the simulator holds a reply back when the fault is armed on it.
constexpr int HOLD_MS = 30;

// Distinct values per command: the step runtime under the fault, the others after it.
const std::chrono::seconds STEP_RUNTIME(0x01020304);
constexpr unsigned short STEP_ID = 5;
constexpr unsigned short PROGRAMME = 9;
const std::string SERIAL = "9608XY1234";
const std::string FIRMWARE = "3.5.0.0";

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

struct Rig {
  explicit Rig(milliseconds timeout)
      : bus(std::vector<test::FakeDevice>{{1, 4, MIXER_VENDOR_ID, MIXER_PRODUCT_ID, "proxy.sock"}}),
        simulator(bus.dir.file("mixer.sock"), SERIAL, FIRMWARE, false),
        proxy(bus.dir.file("mixer.sock"), bus.dir.file("proxy.sock")),
        port(std::make_shared<OutTimeouts>(bus.port)),
        timeout(timeout) {
    simulator.set_reply_timeout(DEVICE_REPLY_TIMEOUT);
    EXPECT_TRUE(simulator.control("set 17 u32@6 0x01020304"));
    EXPECT_TRUE(simulator.control("set 16 u16@4 5"));
    EXPECT_TRUE(simulator.control("set 13 u16@4 9"));
    front = std::make_unique<CMixerDevice>(port, 1, 4, timeout);
    EXPECT_EQ(front->getSerial(), SERIAL);
  }

  test::FakeBus bus;
  test::MixerSimulator simulator;
  testsupport::SeqpacketFaultProxy proxy;
  std::shared_ptr<OutTimeouts> port;
  milliseconds timeout;
  std::unique_ptr<CMixerDevice> front;
};

enum class Outcome { OWN, OWN_OR_FAILED, LOST };

struct Case {
  const char* name;
  // Before the exchange.
  std::function<void(Rig&)> arm;
  // Once the simulator has the request; its reply is then held back HOLD_MS, so that a fault
  // armed here meets the reply and not the acknowledgement.
  std::function<void(Rig&)> arm_on_request;
  Outcome outcome;
  // The simulator's reply is late by this many time-outs.
  double late = 0;
  milliseconds timeout = SHORT_TIMEOUT;
};

std::function<void(Rig&)> late_by(double factor) {
  return [factor](Rig& rig) {
    rig.simulator.control("delay " + std::to_string(static_cast<int>(factor * rig.timeout.count())));
  };
}

// A report whose length byte is 0, and one of foreign bytes.
const std::string EMPTY_REPORT = std::string("\x02\x00", 2) + std::string(6, '\0');
const std::string JUNK_REPORT = std::string("\x06\x10", 2) + "\x3c\x03\x00\x00\x00\x15\x07\x00junkjunk";

std::function<void(Rig&)> silent_with_noise(std::string report) {
  return [report](Rig& rig) {
    rig.proxy.set_silent(true);
    rig.proxy.start_noise(report, 2ms);
  };
}

const Case CASES[] = {
    {"LateByHalfTheTimeout", late_by(0.5), nullptr, Outcome::OWN, 0.5},
    {"LateByOneAndAHalfTimeouts", late_by(1.5), nullptr, Outcome::OWN_OR_FAILED, 1.5},
    {"LateByThreeTimeouts", late_by(3), nullptr, Outcome::OWN_OR_FAILED, 3},
    {"LateByTenTimeouts", late_by(10), nullptr, Outcome::OWN_OR_FAILED, 10},
    // The one case at the real time-out: a reply 1.5 s late, within the exchange's 3 s.
    {"LateByHalfTheRealTimeout", late_by(0.5), nullptr, Outcome::OWN, 0.5, CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT},
    {"Silent", [](Rig& rig) { rig.proxy.set_silent(true); }, nullptr, Outcome::OWN_OR_FAILED},
    // Noise instead of replies, and it goes on after the fault (but for the foreign bytes).
    {"EmptyPacketsWithoutEnd", silent_with_noise(""), nullptr, Outcome::OWN_OR_FAILED},
    {"EmptyReportsWithoutEnd", silent_with_noise(EMPTY_REPORT), nullptr, Outcome::OWN_OR_FAILED},
    {"ForeignBytesWithoutEnd", silent_with_noise(JUNK_REPORT), nullptr, Outcome::OWN_OR_FAILED},
    {"ReplyCutHalfway", nullptr, [](Rig& rig) { rig.proxy.cut_next(20); }, Outcome::OWN_OR_FAILED},
    {"CorruptedPayload", nullptr, [](Rig& rig) { rig.proxy.corrupt_next(2 + 16 + 8); }, Outcome::OWN_OR_FAILED},
    {"CorruptedHeader", nullptr, [](Rig& rig) { rig.proxy.corrupt_next(2 + 3); }, Outcome::OWN_OR_FAILED},
    // A well-formed reply of the wrong kind: another command's.
    {"AnotherCommandsReply", [](Rig& rig) { rig.simulator.control("command 1"); }, nullptr, Outcome::OWN_OR_FAILED},
    {"UnpluggedDuringTheExchange", nullptr, [](Rig& rig) { rig.proxy.unplug(); }, Outcome::LOST},
};

template <typename Operation>
auto attempt(Operation operation) -> std::pair<decltype(operation()), std::string> {
  try {
    return {operation(), ""};
  } catch (const DeviceConnectionClosed&) {
    return {{}, "lost"};
  } catch (const std::exception& error) {
    return {{}, error.what()};
  }
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The traffic through the proxy, for a failure's message.
std::string traffic(const Rig& rig, Clock::time_point since) {
  std::string text;
  for (const auto& record : rig.proxy.traffic()) {
    const auto at = std::chrono::duration_cast<milliseconds>(record.time - since).count();
    // The payload of the report.
    const std::size_t end =
        std::min(record.bytes.size(), record.bytes.size() > 1 ? 2 + static_cast<std::size_t>(record.bytes[1] & 0xFF) : 0);
    const std::vector<std::uint8_t> payload(record.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, end)),
                                            record.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    text += std::to_string(at) + (record.from_program ? " > " : " < ") + testsupport::hex(payload) + "\n";
  }
  return text;
}

class MixerFaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(MixerFaultMatrix, TheExchangeEndsInTimeAndTheNextThreeGetTheirOwnReplies) {
  const Case& c = GetParam();
  Rig rig(c.timeout);
  const milliseconds bound = c.timeout + MARGIN;
  if (c.arm) {
    c.arm(rig);
  }
  const std::uint64_t before = rig.simulator.exchanges();
  if (c.arm_on_request) {
    rig.simulator.control("delay " + std::to_string(HOLD_MS));
  }
  const auto start = Clock::now();
  auto faulted = std::async(std::launch::async, [&] { return attempt([&] { return rig.front->getStepRuntime(3); }); });
  if (c.arm_on_request) {
    EXPECT_TRUE(testsupport::wait_for([&] { return rig.simulator.exchanges() > before; }, 2s));
    c.arm_on_request(rig);
  }
  const bool ended = faulted.wait_for(bound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the exchange under the fault outlasts " << bound.count() << " ms";
  if (!ended) {
    // Free the old behaviour's endless exchange before going on.
    rig.proxy.clear();
    faulted.wait_for(30s);
  }
  const auto [runtime, error] = faulted.get();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  switch (c.outcome) {
    case Outcome::OWN:
      EXPECT_EQ(runtime, STEP_RUNTIME) << error;
      break;
    case Outcome::OWN_OR_FAILED:
      // A lenient exchange that fails leaves the request's zero in place of the time.
      EXPECT_TRUE(runtime == STEP_RUNTIME || runtime == std::chrono::seconds(0))
          << "another reply's value " << std::hex << runtime.count() << " after " << std::dec << took.count() << " ms";
      break;
    case Outcome::LOST:
      EXPECT_EQ(error, "lost");
      break;
  }

  if (c.late > 1) {
    // While the mixer is late, an exchange gets its own reply or none, each within its time.
    while (rig.simulator.delayed_replies() == 0 && Clock::now() - start < 10 * c.timeout + 2s) {
      const auto begun = Clock::now();
      const auto [programme, failure] = attempt([&] { return rig.front->getCurrentMixingProgrammeId(); });
      EXPECT_LT(Clock::now() - begun, bound);
      if (failure.empty()) {
        EXPECT_EQ(programme, PROGRAMME);
      } else {
        EXPECT_EQ(failure, "Invalid response.");
      }
    }
    EXPECT_TRUE(testsupport::wait_for([&] { return rig.simulator.delayed_replies() > 0; }, 5s));
  }
  // Every USB transfer has a limit, none longer than the exchange.
  EXPECT_GE(rig.port->shortest, 1u);
  EXPECT_LE(rig.port->longest, static_cast<unsigned int>(c.timeout.count()));

  const auto timed = [&](auto operation) {
    const auto begun = Clock::now();
    auto outcome = attempt(operation);
    EXPECT_LT(Clock::now() - begun, bound);
    return outcome;
  };
  if (c.outcome == Outcome::LOST) {
    EXPECT_EQ(timed([&] { return rig.front->getSerial(); }).second, "lost");
    EXPECT_EQ(timed([&] { return rig.front->getCurrentStepId(); }).second, "lost");
    EXPECT_EQ(timed([&] { return rig.front->getSwRevision(); }).second, "lost");
    return;
  }
  rig.proxy.set_silent(false);
  if (std::string(c.name) == "ForeignBytesWithoutEnd") {
    // Foreign bytes between a packet's reports are the same as a corrupted packet; they stop here.
    rig.proxy.stop_noise();
  }
  EXPECT_EQ(timed([&] { return rig.front->getSerial(); }), std::make_pair(SERIAL, std::string()))
      << traffic(rig, start);
  EXPECT_EQ(timed([&] { return rig.front->getCurrentStepId(); }), std::make_pair(STEP_ID, std::string()));
  EXPECT_EQ(timed([&] { return rig.front->getSwRevision(); }), std::make_pair(FIRMWARE, std::string()));
}

INSTANTIATE_TEST_SUITE_P(Faults, MixerFaultMatrix, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::device::mixer
