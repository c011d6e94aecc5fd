// The centrifuge's polling pass over the direct-USB and the legacy lines behind the device-fault
// proxy (the exchanges themselves are the centrifuge library's fault matrix): a malformed reply,
// or an exchange that fails every attempt, makes what it feeds bad and the pass goes on; an
// unplugged centrifuge ends the pass as a lost device.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "centrifuge_mapping.hpp"
#include "kx/device/centrifuge/direct_usb_device.hpp"
#include "kx/device/centrifuge/legacy_device.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "legacy_simulator.hpp"
#include "usb_simulator.hpp"

namespace {

namespace im = kx::information_model;
namespace centrifuge = kx::device::centrifuge;
namespace fm = kx::testsupport::fault_matrix;
using fm::Ended;
using namespace std::chrono_literals;

const std::string PROXIED_SERIAL = "SN0000000001";
// The legacy simulator's serial number.
const std::string SIMULATED_LEGACY_SERIAL = "SN0000000001";
// The matrix's shortened time-out of the line.
constexpr std::chrono::milliseconds LINE_TIMEOUT = 100ms;
// What both lines promise: a line is in doubt for ten read deadlines after its opening or a failed
// exchange.
constexpr int DOUBT_BOUND_READS = 10;

// A centrifuge behind the proxy and the mapping's passes over it; the warnings counted are those
// that begin with the prefix.
class Passes : public fm::Link, public fm::Service {
 public:
  Passes(const std::string& serial, std::string warning_prefix)
      : real_time(serial), prefix(std::move(warning_prefix)) {
    logger->set_pattern("%l %v");
  }

  fm::Link& link() override { return *this; }
  fm::Outcome exchange(fm::Stage) override { return pass(); }
  fm::Outcome pass() override {
    try {
      mapping->pass(system, events, real_time);
      return {Ended::own, ""};
    } catch (const centrifuge::DeviceConnectionClosed& e) {
      return {Ended::lost, e.what()};
    } catch (const std::exception& e) {
      return {Ended::unexpected, e.what()};
    }
  }
  std::size_t warnings() const override {
    std::size_t lines = 0;
    for (const std::string& line : sink->last_formatted()) lines += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return lines;
  }

 protected:
  void build(centrifuge::ICentrifuge& device) {
    mapping = std::make_unique<kx::gateway::CentrifugeMapping>(device, logger);
    mapping->build(system, events, real_time, [](im::pattern::System&, bool) {});
  }

  im::pattern::System system;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("centrifuge_fault_matrix", sink);
  std::unique_ptr<kx::gateway::CentrifugeMapping> mapping;
  kx::gateway::RealTimeData real_time;
  kx::testsupport::RecordingEvents events;
  std::string prefix;
};

// The direct-USB line.
class UsbPasses : public Passes {
 public:
  UsbPasses() : Passes(PROXIED_SERIAL, "warning running state: bad value") {
    simulator.set(1, 24, std::vector<std::uint8_t>(PROXIED_SERIAL.begin(), PROXIED_SERIAL.end()));
    build(device);
  }

  kx::testsupport::FaultProxy& proxy() override { return relay; }
  std::chrono::milliseconds timeout() const override { return LINE_TIMEOUT; }
  // The line's silence after a reply while out of step.
  std::optional<std::chrono::milliseconds> quiet_gap() const override { return 20ms; }
  std::chrono::milliseconds doubt_bound() const override { return DOUBT_BOUND_READS * LINE_TIMEOUT; }
  std::chrono::milliseconds pass_deadline() const override { return 2s; }
  // The operation hours change with every pass, so that a value left from the pass before shows.
  void next_values() override { simulator.set_number(1, 36, ++hours, 4); }

  /// The total operation time: the hours served for this pass.
  fm::Item operation_time() {
    return {"TotalOperationTime",
            [this] {
              auto time = (*(*system.get_devices()).get_device(im::Name(PROXIED_SERIAL)).get_service_information())
                                    .get_total_operation_time();
              return fm::Sample{fm::grade(time->get_quality()), static_cast<double>(time->get().count())};
            },
            [this](double ms) { return ms == static_cast<double>(hours) * 3600 * 1000; }};
  }

 private:
  centrifuge::sim::UsbSimulator simulator;
  kx::testsupport::PtyFaultProxy relay{simulator.port()};
  centrifuge::DirectUSBCentrifugeDevice device{relay.path(), LINE_TIMEOUT};
  std::uint64_t hours = 1;
};

TEST(CentrifugeFaultMatrix, MalformedReplyMarksItsQuantityBadAndUnplugEndsThePass) {
  const auto bench = fm::made<UsbPasses>();
  UsbPasses& passes = *bench;
  // Each pass begins with the running state; its reply is replaced by one for another variable
  // (the actual speed, record 5): one warning, and the rest of the pass is current.
  fm::ServiceRow malformed{
      "the running state's reply for another variable",
      fm::replace(std::string("\x02\xA3\x0B\x00\x05\x00\x00\x00\x00\x00\x10\x00\x01\x00\x06\x0D\x0A", 17))};
  malformed.others = {passes.operation_time()};
  malformed.marks_bad = true;
  malformed.each_pass = true;
  malformed.passes = 1;
  fm::run_service_case(passes, malformed);

  fm::ServiceRow unplugged{"unplugged",
                           [](fm::Link& link) {
                             link.proxy().set_silent(true);
                             link.proxy().unplug();
                           },
                           Ended::lost};
  unplugged.gone = true;
  fm::run_service_case(passes, unplugged);
}

// The modem-line shim linked into the test binary acknowledges the adapter at this address.
struct FakeModemAddress {
  FakeModemAddress() { ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1); }
  ~FakeModemAddress() { ::unsetenv("KX_FAKEMODEM_ADDRESS"); }
};

// A refrigerated legacy centrifuge, running, behind the proxy, and the mapping's passes over it.
// Before each pass the simulator serves other values, so that one left from a pass before shows.
class LegacyPasses : public Passes {
  using ControlFunction = im::pattern::unit::ControlFunction<double>;

 public:
  LegacyPasses() : Passes(SIMULATED_LEGACY_SERIAL, "warning ") {
    {
      auto guard = simulator.lock();
      simulator.state().running = true;
    }
    build(device);
  }

  kx::testsupport::FaultProxy& proxy() override { return relay; }
  std::chrono::milliseconds timeout() const override { return timings.read_deadline; }
  std::optional<std::chrono::milliseconds> quiet_gap() const override { return timings.quiet_gap; }
  std::chrono::milliseconds doubt_bound() const override { return DOUBT_BOUND_READS * timings.read_deadline; }
  // Six attempts of every reading that fails, each with its pauses and the quiet after it.
  std::chrono::milliseconds pass_deadline() const override { return 8s; }
  void next_values() override {
    auto guard = simulator.lock();
    centrifuge::sim::LegacySimulator::State& state = simulator.state();
    ++step;
    state.rpm = static_cast<std::uint16_t>(3000 + step);
    state.rcf = static_cast<std::uint16_t>(1000 + step);
    state.target_rpm = static_cast<std::uint16_t>(4000 + step);
    state.target_rcf = static_cast<std::uint16_t>(1200 + step);
    state.temp = static_cast<std::int16_t>(step % 20);
    state.target_temp = static_cast<std::int16_t>(step % 20 - 10);
    state.runtime = 100 + step;
    state.target_runtime = 600 + step;
    state.operation_time = 36000 + step;
    state.rcf_mode = step % 2 == 0;
    state.lid_open = step % 2 == 0;
  }

  /// A value the simulator serves now.
  template <typename Field>
  fm::Item item(const std::string& name, std::function<fm::Sample()> read, Field field) {
    return {name, std::move(read), [this, field](double value) {
              auto guard = simulator.lock();
              return value == static_cast<double>(field(simulator.state()));
            }};
  }
  ControlFunction mode(const char* name) {
    return ControlFunction(centrifuge_function().get_modes().get_mode(im::Name(name)).get_domain());
  }
  ControlFunction temperature() { return unit().get_functions()->get_typed_function<ControlFunction>(im::Name("Temperature")); }
  im::pattern::unit::TimerFunction timer() {
    return centrifuge_function().get_functions()->get_typed_function<im::pattern::unit::TimerFunction>(
        im::Name("TimerFunction"));
  }
  /// A duration variable in seconds.
  template <typename Variable>
  static fm::Sample seconds_of(const Variable& variable) {
    return {fm::grade(variable.get_quality()), static_cast<double>(variable.get().count()) / 1000.0};
  }

  fm::Item rpm_sp() {
    return item("RPM SP", [this] { return fm::sample_of(*mode("RPM").get_sp()); }, [](auto& s) { return s.target_rpm; });
  }
  fm::Item rcf_sp() {
    return item("RCF SP", [this] { return fm::sample_of(*mode("RCF").get_sp()); }, [](auto& s) { return s.target_rcf; });
  }
  fm::Item temperature_sp() {
    return item("Temperature SP", [this] { return fm::sample_of(*temperature().get_sp()); },
                [](auto& s) { return s.target_temp; });
  }
  fm::Item timer_sp() {
    return item("Timer SP", [this] { return seconds_of(timer().get_sp()); }, [](auto& s) { return s.target_runtime; });
  }
  fm::Item rpm_pv() {
    return item("RPM PV", [this] { return fm::sample_of(mode("RPM").get_pv()); }, [](auto& s) { return s.rpm; });
  }
  fm::Item rcf_pv() {
    return item("RCF PV", [this] { return fm::sample_of(mode("RCF").get_pv()); }, [](auto& s) { return s.rcf; });
  }
  fm::Item temperature_pv() {
    return item("Temperature PV", [this] { return fm::sample_of(temperature().get_pv()); }, [](auto& s) { return s.temp; });
  }
  fm::Item timer_pv() {
    return item("Timer PV", [this] { return seconds_of(timer().get_pv()); }, [](auto& s) { return s.runtime; });
  }
  /// The current mode: 1 for rcf, 0 for rpm.
  fm::Item current_mode() {
    return item("CurrentMode",
                [this] {
                  const auto variable = centrifuge_function().get_current_mode();
                  return fm::Sample{fm::grade(variable.get_quality()),
                                    variable.get() == im::Path("Modes/RCF") ? 1.0 : 0.0};
                },
                [](auto& s) { return s.rcf_mode ? 1 : 0; });
  }
  fm::Item lid() {
    return item("Lid State",
                [this] {
                  return fm::sample_of(unit().get_functions()->get_typed_function<im::pattern::unit::LidDoorFunction>(
                                           im::Name("Lid")).get_state());
                },
                [](auto& s) {
                  return static_cast<int>(s.lid_open ? im::symbol_list::LID_STATE::Opened
                                                     : im::symbol_list::LID_STATE::Closed);
                });
  }
  fm::Item operation_time() {
    return item("TotalOperationTime",
                [this] {
                  return seconds_of(*(*(*system.get_devices()).get_device(im::Name(SIMULATED_LEGACY_SERIAL)).get_service_information())
                                         .get_total_operation_time());
                },
                [](auto& s) { return s.operation_time; });
  }

  /// Every attempt at the command's replies meets a wrong checksum.
  void corrupt(std::uint8_t command) {
    auto guard = simulator.lock();
    simulator.state().corrupt_command = command;
  }

 private:
  im::pattern::unit::Unit unit() { return system.get_units()->get_unit(im::Name(SIMULATED_LEGACY_SERIAL)); }
  im::pattern::unit::MultiModalControlFunction centrifuge_function() {
    return unit().get_functions()->get_typed_function<im::pattern::unit::MultiModalControlFunction>(
        im::Name("Centrifuge"));
  }

  FakeModemAddress modem;
  centrifuge::sim::LegacySimulator simulator{"009272"};
  kx::testsupport::PtyFaultProxy relay{simulator.port()};
  // Short pauses; a read deadline with room for a loaded machine: the faults are replies that
  // come at once but wrong, not late ones.
  centrifuge::LegacyLineTimings timings{5ms, 5ms, 5ms, 1s, 10ms};
  centrifuge::LegacyCentrifugeDevice device{relay.path(), timings};
  std::uint32_t step = 0;
};

// A legacy exchange that fails every attempt (a wrong checksum each time) leaves what it feeds at
// its last value, bad, with one warning per quantity, and the rest of the pass current: the set
// points (speeds, temperature and run time), and the actual values (speeds, temperature, run time,
// speed mode, lid; fast cooling, which feeds nothing shown, is warned as well).
TEST(CentrifugeFaultMatrix, FailedLegacyReadsMarkWhatTheyFeedBad) {
  const auto bench = fm::made<LegacyPasses>();
  LegacyPasses& passes = *bench;
  fm::ServiceRow set_points{"set points without a valid reply", [&](fm::Link&) { passes.corrupt(0x81); }};
  set_points.items = {passes.rpm_sp(), passes.rcf_sp(), passes.temperature_sp(), passes.timer_sp()};
  set_points.others = {passes.rpm_pv(), passes.temperature_pv(), passes.operation_time()};
  set_points.marks_bad = true;
  set_points.warnings = 3;
  set_points.undo = [&](fm::Link& link) {
    passes.corrupt(0);
    link.proxy().clear();
  };
  fm::run_service_case(passes, set_points);

  fm::ServiceRow actual{"actual values without a valid reply", [&](fm::Link&) { passes.corrupt(0x80); }};
  actual.items = {passes.rpm_pv(),    passes.rcf_pv(),       passes.temperature_pv(),
                  passes.timer_pv(),  passes.current_mode(), passes.lid()};
  actual.others = {passes.rpm_sp(), passes.temperature_sp(), passes.operation_time()};
  actual.marks_bad = true;
  actual.warnings = 6;
  actual.undo = set_points.undo;
  fm::run_service_case(passes, actual);
}

}  // namespace
