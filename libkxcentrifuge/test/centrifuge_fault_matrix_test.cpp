// The fault matrix of the two centrifuge lines: each simulator behind the device-fault proxy, the
// device behind the proxy, one table of faults per line. The simulators count the requests of the
// exchange in the value they answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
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
namespace fm = testsupport::fault_matrix;
using fm::Ended;
using namespace std::chrono_literals;

// Each line's exchange reads a value that counts the simulator's requests of that exchange.
struct Link : fm::Link {
  virtual double read() = 0;
  /// Requests of the counted exchange the simulator received so far.
  virtual std::size_t served() = 0;
  fm::Outcome exchange(fm::Stage) override {
    const std::size_t before = served();
    try {
      const double value = read();
      return fm::counted(value, before, served());
    } catch (const DeviceConnectionClosed& e) {
      return {Ended::lost, e.what()};
    } catch (const ProtocolErrorException& e) {
      return {Ended::bad_value, e.what()};
    } catch (const std::exception& e) {
      return {Ended::failed, e.what()};
    }
  }
  // Failures while a late reply may still come are the line's to retry: any number, of any kind.
  std::optional<int> failures_while_late() const override { return std::nullopt; }
  fm::Endings failing_while_late() const override { return Ended::failed | Ended::bad_value | Ended::lost; }
  milliseconds margin() const override { return 100ms; }
  milliseconds late_reply_slack() const override { return timeout(); }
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
  double read() override {
    const std::int32_t rpm = centrifuge->getSpeed().rpm;
    if (rpm < 0) throw std::runtime_error("the exchange failed");
    return rpm;
  }
  std::size_t served() override { return simulator.count(0x80); }
  milliseconds timeout() const override { return timings.read_deadline; }
  std::optional<milliseconds> quiet_gap() const override { return timings.quiet_gap; }
  // Six attempts, and a reconnection with its four identity exchanges.
  milliseconds deadline() const override {
    return 6 * (timings.reply_delay + timings.read_deadline + timings.retry_delay + timings.quiet_gap) +
           timings.reconnect_delay + 4 * (timings.reply_delay + timings.read_deadline);
  }
};

// Telegram fields are bytes that always convert: the nearest to a field of the wrong kind is a
// telegram of another command in the place of the reply.
std::string other_telegram() {
  std::string other(29, '\0');
  other[0] = '\x81';
  char sum = 0;
  for (std::size_t i = 0; i + 1 < other.size(); ++i) sum = static_cast<char>(sum ^ other[i]);
  other.back() = sum;
  return other;
}

// The total operation time counts the requests of the operation hours (record 1, variable 36).
struct UsbLink : Link {
  sim::UsbSimulator simulator;
  PtyFaultProxy relay{simulator.port()};
  // Room for a loaded machine: a reply half a time-out late must still come in time.
  static constexpr milliseconds line_timeout{150};
  DirectUSBCentrifugeDevice centrifuge{relay.path(), line_timeout};

  UsbLink() { simulator.set_counting(1, 36); }
  FaultProxy& proxy() override { return relay; }
  double read() override { return static_cast<double>(centrifuge.getTotalOperationTime().count()) / 3600.0; }
  std::size_t served() override {
    std::size_t n = 0;
    for (const std::string& request : simulator.requests()) n += request.rfind("02 a3 08 00 01 00 00 00 24 00", 0) == 0;
    return n;
  }
  milliseconds timeout() const override { return line_timeout; }
  // The line's silence after a reply while out of step.
  std::optional<milliseconds> quiet_gap() const override { return 20ms; }
  // The three reads of a reply, and the silence asked for after a failed exchange.
  milliseconds deadline() const override { return 3 * line_timeout + 20ms; }
};

/// The table of a line: the cut, the corrupted byte and the reply in the place of the counted
/// one, with the endings the line gives them.
std::vector<fm::Row> rows(std::size_t cut, std::size_t corrupted, fm::Endings corrupted_ends, fm::Row replaced) {
  return fm::late_rows(Ended::own, Ended::lost,
                       {
                           {"silent", fm::silent(), Ended::lost},
                           {"noise without end", fm::noise("\x55", 2ms),
                            Ended::own | Ended::failed | Ended::bad_value | Ended::lost},
                           {"reply cut halfway", fm::cut(cut), Ended::lost},
                           {"corrupted frame", fm::corrupt(corrupted), corrupted_ends},
                           std::move(replaced),
                           {"unplugged in the middle", fm::unplug(), Ended::lost, 0, true, true},
                       });
}

const std::vector<fm::Row> LEGACY_ROWS =
    rows(10, 28, Ended::own, {"another command's telegram", fm::replace(other_telegram()), Ended::own});

// The operation hours as two bytes instead of four.
const std::vector<fm::Row> USB_ROWS = rows(
    6, 17, Ended::own | Ended::failed | Ended::bad_value | Ended::lost,
    {"field of the wrong kind",
     fm::replace(std::string("\x02\xA3\x0B\x00\x01\x00\x00\x00\x24\x00\x20\x00\x07\x00\x06\x0D\x0A", 17)),
     Ended::bad_value});

// Each link's opening talks to its device on the line's short time-out (the identity, the object
// pool): it is made through the harness, which opens it again where a loaded machine failed that.
TEST(CentrifugeFaultMatrix, Legacy) {
  // One link for the table: each case starts from the state the one before left (the unplug is last).
  const auto link = fm::made<LegacyLink>();
  fm::run_table(*link, LEGACY_ROWS);
}

TEST(CentrifugeFaultMatrix, DirectUsb) {
  const auto link = fm::made<UsbLink>();
  fm::run_table(*link, USB_ROWS);
}

// The legacy line at the pauses and the read deadline of the service.
TEST(CentrifugeFaultMatrix, LegacyAtItsRealTimeOut) {
  const auto link = fm::made<LegacyLink>(LegacyLineTimings{});
  fm::run_case(*link, {"silent", fm::silent(), Ended::lost});
}

}  // namespace
}  // namespace kx::device::centrifuge
