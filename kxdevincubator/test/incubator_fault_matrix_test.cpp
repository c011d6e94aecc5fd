// The fault matrix of the three incubator protocols: each simulator behind the device-fault proxy,
// the device behind the proxy, one table of faults per protocol. The simulators answer every
// request with a value that counts the requests, so a value tells which request it answered.
// The exchanges are checked on the device; the polling pass on the model for a subset.
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "h417_simulator.hpp"
#include "incubator_mapping.hpp"
#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/incubator/h417_device.hpp"
#include "kx/device/incubator/orlenta_device.hpp"
#include "kx/device/incubator/t24k_device.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "kx/testsupport/wait.hpp"
#include "orlenta_simulator.hpp"
#include "t24k_simulator.hpp"

namespace {

namespace inc = kx::device::incubator;
namespace sim = inc::sim;
namespace im = kx::information_model;
using kx::testsupport::FaultProxy;
using kx::testsupport::fault_matrix::Case;
using kx::testsupport::fault_matrix::Ends;
using kx::testsupport::fault_matrix::Fault;
using kx::testsupport::fault_matrix::run_case;
using kx::testsupport::PtyFaultProxy;
using kx::testsupport::TcpFaultProxy;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The family's links give the device too, for the passes.
struct Link : kx::testsupport::fault_matrix::Link {
  virtual inc::IIncubator& device() = 0;
  Failure classify(const std::exception& e) const override {
    if (dynamic_cast<const inc::BadValueError*>(&e) != nullptr) return Failure::bad_value;
    return is_lost(e) ? Failure::lost : Failure::other;
  }
  virtual bool is_lost(const std::exception& e) const = 0;
};

struct OrlentaLink : Link {
  sim::OrlentaSimulator simulator;
  PtyFaultProxy relay{simulator.path()};
  milliseconds line_timeout;
  inc::OrlentaTimings timings;
  inc::OrlentaDevice orlenta;

  explicit OrlentaLink(milliseconds line_timeout_ = 50ms,
                       inc::OrlentaTimings timings_ = inc::OrlentaTimings{5ms, 5ms, 10ms})
      : line_timeout(line_timeout_), timings(timings_), orlenta(relay.path(), line_timeout_, timings_) {
    simulator.set_counting(12);
  }
  FaultProxy& proxy() override { return relay; }
  inc::IIncubator& device() override { return orlenta; }
  double exchange() override { return orlenta.get_temperature_pv(); }
  std::size_t served() override { return static_cast<std::size_t>(simulator.count(sim::orlenta_word(12))); }
  milliseconds timeout() const override { return line_timeout; }
  milliseconds deadline() const override {
    return 10 * (line_timeout + timings.pause + 2 * timings.drain_gap) + 10 * timings.quiet_gap;
  }
  std::string noise() const override { return "noise\r\n"; }
  std::size_t reply_cut() const override { return 8; }
  std::size_t corrupted_byte() const override { return 3; }
  void arm_wrong_kind() override { relay.replace_next(sim::orlenta_word(12) + "   warm cold\r\n"); }
  bool is_lost(const std::exception& e) const override {
    return dynamic_cast<const inc::DeviceConnectionClosed*>(&e) != nullptr;
  }
};

struct T24kLink : Link {
  sim::T24kSimulator simulator;
  TcpFaultProxy relay{simulator.address(), simulator.port()};
  inc::T24KDevice t24k{"127.0.0.1", relay.port(), 80ms};

  explicit T24kLink(bool counting = true) {
    if (counting) simulator.set_counting(0);
  }
  FaultProxy& proxy() override { return relay; }
  inc::IIncubator& device() override { return t24k; }
  double exchange() override { return t24k.get_temperature_pv(); }
  std::size_t served() override {
    std::size_t n = 0;
    for (const auto& frame : simulator.requests()) n += frame.size() >= 4 && frame[1] == 3 && frame[2] == 0 && frame[3] == 0;
    return n;
  }
  milliseconds timeout() const override { return 80ms; }
  // A request, and a new connection after a failed one.
  milliseconds deadline() const override { return 2 * 80ms; }
  std::string noise() const override { return std::string("\x01\x03\x04", 3); }
  std::size_t reply_cut() const override { return 4; }
  std::size_t corrupted_byte() const override { return 8; }
  void arm_wrong_kind() override {
    // A read reply of two registers holding a NaN.
    std::vector<std::uint8_t> frame{0x01, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint16_t crc = kx::device::rtu::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    relay.replace_next(std::string(frame.begin(), frame.end()));
  }
  bool is_lost(const std::exception& e) const override {
    return dynamic_cast<const inc::DeviceConnectionClosed*>(&e) != nullptr;
  }
};

struct H417Link : Link {
  sim::H417Simulator simulator{"127.0.0.1", 0};
  TcpFaultProxy relay{"127.0.0.1", simulator.port()};
  inc::H417Device h417{"127.0.0.1", std::to_string(relay.port()), 80ms};

  explicit H417Link(bool counting = true) {
    if (counting) simulator.set_counting("GetDevSerial");
    simulator.set_value("GetPollData", R"({"TemperatureValue":37.0})");
  }
  FaultProxy& proxy() override { return relay; }
  inc::IIncubator& device() override { return h417; }
  double exchange() override { return std::stod(h417.get_serial_number()); }
  std::size_t served() override { return static_cast<std::size_t>(simulator.count("GetDevSerial")); }
  milliseconds timeout() const override { return 80ms; }
  milliseconds deadline() const override { return 80ms; }
  std::string noise() const override { return "HTTP/1.1 200 OK\r\n"; }
  std::size_t reply_cut() const override { return 40; }
  std::size_t corrupted_byte() const override { return 0; }
  // A poll record whose temperature is text: the exchange is then a poll reading.
  void arm_wrong_kind() override { simulator.set_value("GetPollData", R"({"TemperatureValue":"warm"})"); }
  double wrong_kind_exchange() override { return h417.get_temperature_pv(); }
  void clear_wrong_kind() override { simulator.set_value("GetPollData", R"({"TemperatureValue":37.0})"); }
  bool is_lost(const std::exception& e) const override {
    return dynamic_cast<const inc::JsonRpcError*>(&e) != nullptr;
  }
};

const std::vector<Case> ORLENTA_CASES = {
    {Fault::late_half, Ends::own_value}, {Fault::late_1_5, Ends::own_value}, {Fault::late_3, Ends::own_value},
    {Fault::late_10, Ends::own_value},   {Fault::silent, Ends::lost},        {Fault::noise, Ends::own_or_error},
    {Fault::cut, Ends::own_value},       {Fault::corrupt, Ends::own_value},  {Fault::wrong_kind, Ends::bad_value},
    {Fault::unplug, Ends::lost},
};

const std::vector<Case> T24K_CASES = {
    {Fault::late_half, Ends::own_value}, {Fault::late_1_5, Ends::lost},   {Fault::late_3, Ends::lost},
    {Fault::late_10, Ends::lost},        {Fault::silent, Ends::lost},     {Fault::noise, Ends::own_or_error},
    {Fault::cut, Ends::lost},            {Fault::corrupt, Ends::lost},    {Fault::wrong_kind, Ends::bad_value},
    {Fault::unplug, Ends::lost},
};

const std::vector<Case> H417_CASES = {
    {Fault::late_half, Ends::own_value}, {Fault::late_1_5, Ends::lost},   {Fault::late_3, Ends::lost},
    {Fault::late_10, Ends::lost},        {Fault::silent, Ends::lost},     {Fault::noise, Ends::own_or_error},
    {Fault::cut, Ends::lost},            {Fault::corrupt, Ends::lost},    {Fault::wrong_kind, Ends::bad_value},
    {Fault::unplug, Ends::lost},
};

TEST(IncubatorFaultMatrix, Orlenta) {
  // One link for the table: each case starts from the state the one before left (the unplug is last).
  OrlentaLink link;
  for (const Case& c : ORLENTA_CASES) run_case(link, c);
}

TEST(IncubatorFaultMatrix, T24k) {
  // One link for the table: each case starts from the state the one before left (the unplug is last).
  T24kLink link;
  for (const Case& c : T24K_CASES) run_case(link, c);
}

TEST(IncubatorFaultMatrix, H417) {
  // One link for the table: each case starts from the state the one before left (the unplug is last).
  H417Link link;
  for (const Case& c : H417_CASES) run_case(link, c);
}

// The Orlenta at the time-out and pauses the service uses: a reply three time-outs late.
TEST(IncubatorFaultMatrix, OrlentaAtItsRealTimeOut) {
  OrlentaLink link(100ms, inc::OrlentaTimings{});
  run_case(link, {Fault::late_3, Ends::own_value});
}

}  // namespace

namespace {

// The polling pass over a link: the model in memory, the mapping's warnings in a ring buffer.
class MappingOverLink {
 public:
  explicit MappingOverLink(Link& link)
      : link(link),
        serial(link.device().get_serial_number()),
        system("unknown/" + serial, "", serial, ""),
        real_time(serial),
        mapping(link.device(), [](const std::string&) {}, [this] {
          auto logger = std::make_shared<spdlog::logger>("incubator_fault_matrix", sink);
          logger->set_pattern("%l %v");
          return logger;
        }()) {
    system.lock();
    mapping.build(system, events, real_time, [](im::pattern::System&, bool) {});
    system.unlock();
  }

  /// One pass; what it raised, if anything.
  std::optional<std::string> pass() {
    system.lock();
    std::optional<std::string> failure;
    try {
      mapping.pass(system, events, real_time);
    } catch (const std::exception& e) {
      failure = std::string(typeid(e).name()) + ": " + e.what();
    }
    system.unlock();
    return failure;
  }

  im::pattern::unit::ControlFunction<double> temperature() {
    return (*(*system.get_units()).get_unit(im::Name(serial)).get_functions())
        .get_typed_function(im::Name("Temperature"));
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> lines;
    for (const std::string& line : sink->last_formatted())
      if (line.rfind("warning ", 0) == 0) lines.push_back(line);
    return lines;
  }

  Link& link;
  std::string serial;
  im::pattern::System system;
  kx::gateway::RealTimeData real_time;
  kx::testsupport::RecordingEvents events;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  kx::gateway::IncubatorMapping mapping;
};

// A field of the wrong kind makes its quantity bad for the pass, with one warning per cause; the
// pass goes on, and the next good reading makes the quantity good again.
TEST(IncubatorFaultMatrix, WrongKindFieldMarksItsQuantityBad) {
  H417Link h417(false);
  T24kLink t24k(false);
  t24k.simulator.set_float(0, 37.25f);
  t24k.simulator.set_float(12060, 1.0f);
  t24k.simulator.set_float(12070, 1.0f);
  // The H417's poll record is cached for a second.
  const std::vector<std::tuple<Link*, std::function<void(bool)>, milliseconds>> links = {
      {&h417, [&](bool wrong) { wrong ? h417.arm_wrong_kind() : h417.clear_wrong_kind(); }, 1100ms},
      {&t24k, [&](bool wrong) { t24k.simulator.set_float(0, wrong ? NAN : 37.25f); }, 0ms},
  };
  for (const auto& [link, make_wrong, cache_age] : links) {
    MappingOverLink rig(*link);
    ASSERT_EQ(rig.pass(), std::nullopt);
    EXPECT_EQ(rig.temperature().get_pv().get_quality(), im::symbol_list::QUALITY::good);
    const double before = rig.temperature().get_pv().get();
    make_wrong(true);
    std::this_thread::sleep_for(cache_age);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(rig.pass(), std::nullopt) << "pass " << i;
      EXPECT_EQ(rig.temperature().get_pv().get_quality(), im::symbol_list::QUALITY::bad);
      EXPECT_EQ(rig.temperature().get_pv().get(), before) << "no value made up";
    }
    EXPECT_EQ(rig.warnings().size(), 1u);
    make_wrong(false);
    if (cache_age.count() > 0) continue;  // the recovery is the same for both; shown once
    EXPECT_EQ(rig.pass(), std::nullopt);
    EXPECT_EQ(rig.temperature().get_pv().get_quality(), im::symbol_list::QUALITY::good);
  }
}

// Replies late by up to ten time-outs during the passes: every value in the model answers a
// request of its own pass; a device unplugged in the middle of a pass ends it as a lost device.
TEST(IncubatorFaultMatrix, PassesOverLateRepliesAndUnplug) {
  OrlentaLink orlenta;
  MappingOverLink rig(orlenta);
  for (const double factor : {1.5, 10.0}) {
    ASSERT_EQ(rig.pass(), std::nullopt);
    orlenta.relay.delay_next(milliseconds(static_cast<long>(factor * 50)));
    const auto settled = Clock::now() + milliseconds(static_cast<long>(factor * 50)) + 100ms;
    while (Clock::now() < settled) {
      const std::size_t before = orlenta.served();
      const auto started = Clock::now();
      EXPECT_EQ(rig.pass(), std::nullopt);
      EXPECT_LE(Clock::now() - started, 2s) << "a pass outlasts the heartbeat's margin";
      const std::size_t after = orlenta.served();
      for (const double value : {rig.temperature().get_pv().get(), rig.temperature().get_sp()->get() - 0.5}) {
        EXPECT_GT(value, static_cast<double>(before % 1000));
        EXPECT_LE(value, static_cast<double>(after % 1000));
      }
    }
  }
  orlenta.relay.set_silent(true);
  std::thread unplugger([&] {
    orlenta.relay.wait_requests(orlenta.relay.requests() + 3);
    orlenta.relay.unplug();
  });
  const std::optional<std::string> failure = rig.pass();
  unplugger.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("DeviceConnectionClosed"), std::string::npos) << *failure;
}

}  // namespace
