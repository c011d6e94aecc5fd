// The fault matrix of the two centrifuge lines: each simulator behind the device-fault proxy, the
// device behind the proxy, one table of faults per line. The simulators count the requests of the
// exchange in the value they answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/device/centrifuge/direct_usb_device.hpp"
#include "kx/device/centrifuge/legacy_device.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "legacy_simulator.hpp"
#include "usb_simulator.hpp"

namespace kx::device::centrifuge {
namespace {

using std::chrono::milliseconds;
using testsupport::FaultProxy;
using testsupport::PtyFaultProxy;
using testsupport::fault_matrix::Case;
using testsupport::fault_matrix::Ends;
using testsupport::fault_matrix::Fault;
using testsupport::fault_matrix::run_case;
using namespace std::chrono_literals;

struct Link : testsupport::fault_matrix::Link {
  Failure classify(const std::exception& e) const override {
    if (dynamic_cast<const DeviceConnectionClosed*>(&e) != nullptr) return Failure::lost;
    if (dynamic_cast<const ProtocolErrorException*>(&e) != nullptr) return Failure::bad_value;
    return Failure::other;
  }
};

// The actual speed counts the actual-values requests; a failed exchange gives the speed -1.
struct LegacyLink : Link {
  sim::LegacySimulator simulator{"009272"};
  PtyFaultProxy relay{simulator.port()};
  LegacyLineTimings timings;
  std::unique_ptr<LegacyCentrifugeDevice> centrifuge;

  explicit LegacyLink(LegacyLineTimings timings_ = LegacyLineTimings{5ms, 5ms, 5ms, 150ms, 10ms})
      : timings(timings_) {
    ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1);
    centrifuge = std::make_unique<LegacyCentrifugeDevice>(relay.path(), timings);
    auto guard = simulator.lock();
    simulator.state().count_rpm = true;
    simulator.state().rpm = 0;
  }
  ~LegacyLink() override {
    centrifuge.reset();
    ::unsetenv("KX_FAKEMODEM_ADDRESS");
  }
  FaultProxy& proxy() override { return relay; }
  double exchange() override {
    const std::int32_t rpm = centrifuge->getSpeed().rpm;
    if (rpm < 0) throw std::runtime_error("the exchange failed");
    return rpm;
  }
  std::size_t served() override { return simulator.count(0x80); }
  milliseconds timeout() const override { return timings.read_deadline; }
  // Six attempts, and a reconnection with its four identity exchanges.
  milliseconds deadline() const override {
    return 6 * (timings.reply_delay + timings.read_deadline + timings.retry_delay + timings.quiet_gap) +
           timings.reconnect_delay + 4 * (timings.reply_delay + timings.read_deadline);
  }
  std::string noise() const override { return "\x55"; }
  std::size_t reply_cut() const override { return 10; }
  std::size_t corrupted_byte() const override { return 28; }
  // Telegram fields are bytes that always convert: the nearest is a telegram of another command
  // in the place of the reply.
  void arm_wrong_kind() override {
    std::string other(29, '\0');
    other[0] = '\x81';
    char sum = 0;
    for (std::size_t i = 0; i + 1 < other.size(); ++i) sum = static_cast<char>(sum ^ other[i]);
    other.back() = sum;
    relay.replace_next(other);
  }
};

// The total operation time counts the requests of the operation hours (record 1, variable 36).
struct UsbLink : Link {
  sim::UsbSimulator simulator;
  PtyFaultProxy relay{simulator.port()};
  DirectUSBCentrifugeDevice centrifuge{relay.path(), 100ms};

  UsbLink() { simulator.set_counting(1, 36); }
  FaultProxy& proxy() override { return relay; }
  double exchange() override { return static_cast<double>(centrifuge.getTotalOperationTime().count()) / 3600.0; }
  std::size_t served() override {
    std::size_t n = 0;
    for (const std::string& request : simulator.requests()) n += request.rfind("02 a3 08 00 01 00 00 00 24 00", 0) == 0;
    return n;
  }
  milliseconds timeout() const override { return 100ms; }
  // The three reads of a reply, and the silence asked for after a failed exchange.
  milliseconds deadline() const override { return 3 * 100ms + 20ms; }
  std::string noise() const override { return "\x55"; }
  std::size_t reply_cut() const override { return 6; }
  std::size_t corrupted_byte() const override { return 17; }
  // The operation hours as two bytes instead of four.
  void arm_wrong_kind() override {
    relay.replace_next(std::string("\x02\xA3\x0B\x00\x01\x00\x00\x00\x24\x00\x20\x00\x07\x00\x06\x0D\x0A", 17));
  }
};

const std::vector<Case> LEGACY_CASES = {
    {Fault::late_half, Ends::own_value}, {Fault::late_1_5, Ends::lost},        {Fault::late_3, Ends::lost},
    {Fault::late_10, Ends::lost},        {Fault::silent, Ends::lost},          {Fault::noise, Ends::own_or_error},
    {Fault::cut, Ends::lost},            {Fault::corrupt, Ends::own_value},    {Fault::wrong_kind, Ends::own_value},
    {Fault::unplug, Ends::lost},
};

const std::vector<Case> USB_CASES = {
    {Fault::late_half, Ends::own_value}, {Fault::late_1_5, Ends::lost},        {Fault::late_3, Ends::lost},
    {Fault::late_10, Ends::lost},        {Fault::silent, Ends::lost},          {Fault::noise, Ends::own_or_error},
    {Fault::cut, Ends::lost},            {Fault::corrupt, Ends::own_or_error}, {Fault::wrong_kind, Ends::bad_value},
    {Fault::unplug, Ends::lost},
};

TEST(CentrifugeFaultMatrix, Legacy) {
  // One link for the table: each case starts from the state the one before left (the unplug is last).
  LegacyLink link;
  for (const Case& c : LEGACY_CASES) run_case(link, c);
}

TEST(CentrifugeFaultMatrix, DirectUsb) {
  UsbLink link;
  for (const Case& c : USB_CASES) run_case(link, c);
}

// The legacy line at the pauses and the read deadline of the service.
TEST(CentrifugeFaultMatrix, LegacyAtItsRealTimeOut) {
  LegacyLink link{LegacyLineTimings{}};
  run_case(link, {Fault::silent, Ends::lost});
}

}  // namespace
}  // namespace kx::device::centrifuge
