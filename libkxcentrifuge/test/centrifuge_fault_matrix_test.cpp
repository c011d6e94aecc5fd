// The fault matrix of the two centrifuge lines: each simulator behind the device-fault proxy, the
// device behind the proxy, one table of faults per line. The simulators count the requests of the
// exchange in the value they answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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

// What both lines promise: a line is in doubt for ten read deadlines after its opening or a failed
// exchange.
constexpr int DOUBT_BOUND_READS = 10;

// Each line's exchange reads a value that counts the simulator's requests of that exchange.
struct Link : fm::Link {
  /// When the line's opening (which talks to the device) was done.
  fm::Clock::time_point opened_by{};
  /// Waits until the doubt of the line's opening has passed: the line is in step then.
  void wait_in_step() const { std::this_thread::sleep_until(opened_by + doubt_bound()); }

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

  /// reply_after: how long after its request the device begins a reply.
  explicit LegacyLink(LegacyLineTimings timings_ = LegacyLineTimings{5ms, 5ms, 5ms, 150ms, 10ms},
                      milliseconds reply_after = 0ms)
      : timings(timings_) {
    ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1);
    simulator.lock(), simulator.state().reply_after = reply_after;
    centrifuge = std::make_unique<LegacyCentrifugeDevice>(relay.path(), timings);
    opened_by = fm::Clock::now();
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
  milliseconds doubt_bound() const override { return DOUBT_BOUND_READS * timings.read_deadline; }
  // Six attempts, and a reconnection with its four identity exchanges.
  milliseconds deadline() const override {
    return 6 * (timings.reply_delay + timings.read_deadline + timings.retry_delay + timings.quiet_gap) +
           timings.reconnect_delay + 4 * (timings.reply_delay + timings.read_deadline);
  }
};

// A telegram of the legacy device: the command, these bytes from byte 1 on, zeros, and the
// checksum last.
std::string telegram(std::uint8_t command, std::size_t length, const std::string& fields = "") {
  std::string bytes(length, '\0');
  bytes[0] = static_cast<char>(command);
  bytes.replace(1, fields.size(), fields);
  char sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<char>(sum ^ bytes[i]);
  bytes.back() = sum;
  return bytes;
}

// Telegram fields are bytes that always convert: the nearest to a field of the wrong kind is a
// telegram of another command in the place of the reply.
std::string other_telegram() { return telegram(0x81, 29); }

// The total operation time counts the requests of the operation hours (record 1, variable 36).
struct UsbLink : Link {
  sim::UsbSimulator simulator;
  PtyFaultProxy relay{simulator.port()};
  milliseconds line_timeout;
  std::unique_ptr<DirectUSBCentrifugeDevice> centrifuge;

  /// line_timeout_: of each read; the default leaves room for a loaded machine, where a reply half
  /// a time-out late must still come in time. reply_after: how long after its request the device
  /// begins a reply.
  explicit UsbLink(milliseconds line_timeout_ = 150ms, milliseconds reply_after = 0ms) : line_timeout(line_timeout_) {
    simulator.set_reply_after(reply_after);
    centrifuge = std::make_unique<DirectUSBCentrifugeDevice>(relay.path(), line_timeout);
    opened_by = fm::Clock::now();
    simulator.set_counting(1, 36);
  }
  FaultProxy& proxy() override { return relay; }
  double read() override { return static_cast<double>(centrifuge->getTotalOperationTime().count()) / 3600.0; }
  std::size_t served() override {
    std::size_t n = 0;
    for (const std::string& request : simulator.requests()) n += request.rfind("02 a3 08 00 01 00 00 00 24 00", 0) == 0;
    return n;
  }
  milliseconds timeout() const override { return line_timeout; }
  // The line's silence after a reply while out of step.
  std::optional<milliseconds> quiet_gap() const override { return 20ms; }
  milliseconds doubt_bound() const override { return DOUBT_BOUND_READS * line_timeout; }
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

// A frame of the direct-USB line: 02, command, length, the data and the ACK, CR LF.
std::string usb_frame(std::uint8_t command, const std::string& data) {
  const std::size_t length = data.size() + 1;
  const char head[] = {'\x02', static_cast<char>(command), static_cast<char>(length & 0xFF),
                       static_cast<char>(length >> 8)};
  return std::string(head, sizeof head) + data + "\x06\x0D\x0A";
}

// The header of the operation hours in a frame: record 1, variable 36, 32 bits.
const std::string HOURS(std::string("\x01\x00\x00\x00\x24\x00\x20\x00", 8));

// The operation hours as two bytes instead of four.
const std::vector<fm::Row> USB_ROWS = rows(6, 17, Ended::own | Ended::failed | Ended::bad_value | Ended::lost,
                                           {"field of the wrong kind",
                                            fm::replace(usb_frame(0xA3, HOURS + std::string("\x07\x00", 2))),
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

// The rows of the line rule, on a line whose device begins each reply some time after its request,
// as a real one does: a reply that the line meets ahead of the device's own is judged before the
// own one comes. In step the line would take it at once; in doubt the own reply behind it within
// the window refuses it.
//   - Stray bytes found before a request on a line in step put it in doubt for that exchange: the
//     foreign reply right behind the request is refused, and the exchange gets its own.
//   - A reply late by one time-out short of the declared doubt bound goes into an exchange, which
//     refuses it: the line is still in doubt.
void run_line_rule_rows(Link& link, const std::string& stray, const std::string& foreign, fm::Endings late_ends) {
  link.wait_in_step();
  fm::run_case(link, {"stray bytes, then a foreign reply behind the request", fm::stray_then_foreign(stray, foreign),
                      Ended::own});
  fm::run_case(link, fm::short_of_bound(link, late_ends));
}

// The device begins its replies 40 ms after a request (a telegram at 9600 baud takes about that);
// the window of 100 ms leaves room for a loaded machine. The read deadline is short, and so is the
// wait for the line's doubt.
TEST(CentrifugeFaultMatrix, LegacyLineRule) {
  const auto link = fm::made<LegacyLink>(LegacyLineTimings{5ms, 5ms, 5ms, 100ms, 100ms}, 40ms);
  // A status telegram, then a speed of 30000 rpm, which no request counted.
  run_line_rule_rows(*link, telegram(0x11, 3, "\x80"), telegram(0x80, 29, "\x75\x30"), Ended::lost);
}

// The device begins its replies 8 ms after a request, well within the line's window of 20 ms.
TEST(CentrifugeFaultMatrix, DirectUsbLineRule) {
  const auto link = fm::made<UsbLink>(100ms, 8ms);
  // A write's acknowledgement, then operation hours of 1000000, which no request counted.
  run_line_rule_rows(*link, usb_frame(0xA7, HOURS), usb_frame(0xA3, HOURS + std::string("\x40\x42\x0F\x00", 4)),
                     Ended::lost);
}

// The legacy line at the pauses and the read deadline of the service.
TEST(CentrifugeFaultMatrix, LegacyAtItsRealTimeOut) {
  const auto link = fm::made<LegacyLink>(LegacyLineTimings{});
  fm::run_case(*link, {"silent", fm::silent(), Ended::lost});
}

}  // namespace
}  // namespace kx::device::centrifuge
