// The device faults of both freezer protocols, armed on a fault proxy between the freezer
// simulators and the link: each exchange ends in time, no late or foreign reply answers another
// request, a field that does not convert is only that value's fault, and a lost freezer ends
// the program as it should.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "b4874_simulator.hpp"
#include "freezer_mapping.hpp"
#include "kx/device/freezer/b4874_device.hpp"
#include "kx/device/freezer/b4874_protocol.hpp"
#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/freezer/freezer_device.hpp"
#include "kx/device/freezer/m127_connection.hpp"
#include "kx/device/freezer/m127_device.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/device/serial/register_accessors.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/wait.hpp"
#include "m127_simulator.hpp"

namespace {

namespace freezer = kx::device::freezer;
using freezer::PROTOCOL_TYPE;
namespace fm = kx::testsupport::fault_matrix;
using fm::Ended;
using kx::testsupport::PtyFaultProxy;
using std::chrono::milliseconds;

/// The doubt bounds the freezers' lines promise, in response time-outs after an opening or a
/// failure: the latest reply each family's devices send is covered.
constexpr int M127_DOUBT_TIMEOUTS = 20;
constexpr int B4874_DOUBT_TIMEOUTS = 30;
/// The quiet a B4874 line wants after a reply while in doubt.
constexpr milliseconds B4874_WINDOW(80);

/// The quantities the exchanges read, each served with a value of its own.
enum Quantity { PV, SP, LOW, HIGH };
constexpr int QUANTITIES = 4;
const char* const QUANTITY_NAMES[] = {"process value", "set point", "low alarm limit", "high alarm limit"};

float read(freezer::IFreezer& device, Quantity quantity) {
  const auto control = device.get_main_temperature_control();
  switch (quantity) {
    case PV: return control->get_process_value();
    case SP: return control->get_set_point();
    case LOW: return control->get_low_alarm_limit();
    case HIGH: return control->get_high_alarm_limit();
  }
  return 0;
}

/// A freezer of one protocol behind the proxy. Its values differ per quantity and change with
/// every generation, so that a reply of an earlier request shows. The faulted exchange reads the
/// process value; the others read each quantity in turn (or, for the rows of the line rule, the
/// process value too).
class Bench : public fm::Link {
 public:
  virtual freezer::IFreezer& device() = 0;
  /// The simulator serves value for the quantity from now on.
  virtual void serve(Quantity quantity, int value) = 0;
  /// The simulator sends its next reply this long after the request.
  virtual void delay_next_reply(milliseconds by) = 0;
  /// What the line gets instead of the process value's reply: well framed, its field of the
  /// wrong kind.
  virtual std::string wrong_kind_reply() const = 0;
  /// Bytes sent without end: the start of a frame that never ends.
  virtual std::string noise() const = 0;
  /// Bytes of the reply to a read of one quantity.
  virtual std::size_t reply_size() const = 0;

  fm::Outcome exchange(fm::Stage stage) override {
    if (own_reply_after.count() > 0) delay_next_reply(own_reply_after);
    return exchange_of(stage == fm::Stage::faulted || pv_only ? PV : static_cast<Quantity>(turn++ % QUANTITIES));
  }
  /// For the rows of the line rule: every exchange reads the process value, so that a late or
  /// foreign reply of it meets an exchange that would take it, and every own reply comes this
  /// long after its request (well within the window a line in doubt watches), so that a line that
  /// takes a reply at once takes the one ahead of it.
  void read_process_value_only(milliseconds own_after) {
    pv_only = true;
    own_reply_after = own_after;
  }
  /// Reads the quantity; how it ended against the value served now.
  fm::Outcome exchange_of(Quantity quantity) {
    try {
      const float value = read(device(), quantity);
      if (!std::isfinite(value)) return {Ended::bad_value, std::to_string(value)};
      const std::string detail = std::string(QUANTITY_NAMES[quantity]) + " " + std::to_string(value);
      if (value == static_cast<float>(values[quantity])) return {Ended::own, detail};
      return {Ended::foreign, detail + " in place of " + std::to_string(values[quantity])};
    } catch (const freezer::DeviceValueError& e) {
      return {Ended::bad_value, e.what()};
    } catch (const freezer::DeviceConnectionError& e) {
      return {Ended::failed, e.what()};
    } catch (const freezer::DeviceConnectionClosed& e) {
      return {Ended::lost, e.what()};
    }
  }
  // While a late reply may still come, two exchanges may fail.
  std::optional<int> failures_while_late() const override { return 2; }
  /// The value served now for the quantity.
  int value(Quantity quantity) const { return values[quantity]; }
  // From here on a reply of the faulty exchange carries values no longer served.
  void next_values() override {
    ++generation;
    for (int q = 0; q < QUANTITIES; ++q) {
      values[q] = -60 - 10 * q - generation;
      serve(static_cast<Quantity>(q), values[q]);
    }
  }

 private:
  int generation = 0;
  int values[QUANTITIES] = {};
  int turn = 0;
  bool pv_only = false;
  milliseconds own_reply_after{0};
};

class ModbusBench : public Bench {
 public:
  explicit ModbusBench(milliseconds response_timeout)
      : wait(response_timeout), link_proxy(simulator.path()), freezer(link_proxy.path(), time, response_timeout) {
    next_values();
  }
  freezer::IFreezer& device() override { return freezer; }
  kx::testsupport::FaultProxy& proxy() override { return link_proxy; }
  milliseconds timeout() const override { return wait; }
  // In doubt the line takes a reply only after this much quiet behind it, watched in real time
  // (a quarter of the time-out, 10 to 80 ms): an own reply later than that behind a late one
  // cannot refuse it.
  std::optional<milliseconds> quiet_gap() const override {
    return std::max(milliseconds(10), std::min(milliseconds(80), wait / 4));
  }
  milliseconds doubt_bound() const override { return M127_DOUBT_TIMEOUTS * wait; }
  void delay_next_reply(milliseconds by) override { simulator.delay_next_reply(by); }
  void serve(Quantity quantity, int value) override {
    static const int registers[] = {freezer::M127::reg::chamber_temperature, freezer::M127::reg::chamber_set_point,
                                    freezer::M127::reg::chamber_low_alarm, freezer::M127::reg::chamber_high_alarm};
    simulator.set_float(registers[quantity], static_cast<float>(value));
  }
  std::string wrong_kind_reply() const override {
    const auto nan = kx::device::registers::dcba_from_float(std::numeric_limits<float>::quiet_NaN());
    const auto frame = kx::device::rtu::read_response(1, nan.data(), 2);
    return {frame.begin(), frame.end()};
  }
  std::string noise() const override { return std::string("\x01\x03\xFA\x11\x11\x11\x11\x11", 8); }
  std::size_t reply_size() const override { return 9; }
  freezer::sim::M127Simulator& sim() { return simulator; }
  freezer::M127::Device& m127() { return freezer; }

 private:
  milliseconds wait;
  freezer::sim::M127Simulator simulator;
  PtyFaultProxy link_proxy;
  // The link's pauses pass at once; its time-outs are real.
  std::shared_ptr<kx::testsupport::SimulatedClock> time = std::make_shared<kx::testsupport::SimulatedClock>();
  kx::testsupport::SimulatedClockDriver driver{time};
  freezer::M127::Device freezer;
};

/// The checksum variant: a corrupted checksum is a fault of its own there.
class TelegramBench : public Bench {
 public:
  TelegramBench()
      : simulator(PROTOCOL_TYPE::B4874_CRC),
        link_proxy(simulator.path()),
        freezer(link_proxy.path(), PROTOCOL_TYPE::B4874_CRC, boost::posix_time::milliseconds(100), 0) {
    next_values();
  }
  freezer::IFreezer& device() override { return freezer; }
  kx::testsupport::FaultProxy& proxy() override { return link_proxy; }
  milliseconds timeout() const override { return milliseconds(100); }
  // In doubt the line takes a reply only after the window's quiet behind it.
  std::optional<milliseconds> quiet_gap() const override { return B4874_WINDOW; }
  milliseconds doubt_bound() const override { return B4874_DOUBT_TIMEOUTS * timeout(); }
  void delay_next_reply(milliseconds by) override { simulator.delay_next_reply(by); }
  void serve(Quantity quantity, int value) override {
    static const char commands[] = {'T', 'Q', 'C', 'A'};
    simulator.set_reply(commands[quantity], std::to_string(value));
  }
  std::string wrong_kind_reply() const override {
    std::string reply = "#\x80Tabc\r";
    const std::uint16_t crc = freezer::B4874::calculateCRC(reply);
    reply += static_cast<char>(crc & 0xFF);
    reply += static_cast<char>(crc >> 8);
    return reply;
  }
  std::string noise() const override { return "#\x80T-8888888"; }
  std::size_t reply_size() const override { return 9; }
  freezer::sim::B4874Simulator& sim() { return simulator; }

 private:
  freezer::sim::B4874Simulator simulator;
  PtyFaultProxy link_proxy;
  freezer::B4874::Device freezer;
};

/// The table of both protocols, the proxy shared, unplugged last (in the middle of an exchange:
/// the freezer is lost, at once, and stays so).
std::vector<fm::Row> rows(const Bench& bench) {
  const auto with_bench = [](auto arm) { return fm::on<Bench>(arm); };
  return fm::late_rows(Ended::own, Ended::failed, {
      {"silent", fm::silent(), Ended::failed},
      {"noise without end", fm::noise(bench.noise(), milliseconds(10)), Ended::failed},
      {"reply cut halfway", fm::cut(bench.reply_size() / 2), Ended::failed},
      {"corrupted checksum", fm::corrupt(bench.reply_size() - 1, 0x01), Ended::failed},
      {"field of the wrong kind", with_bench([](Bench& b) { b.proxy().replace_next(b.wrong_kind_reply()); }),
       Ended::bad_value},
      {"unplugged in the middle of an exchange", fm::unplug(), Ended::lost, 0, true, true},
  });
}

TEST(FreezerFaultMatrix, ModbusExchanges) {
  const auto bench = fm::made<ModbusBench>(milliseconds(100));
  fm::run_table(*bench, rows(*bench));
}

TEST(FreezerFaultMatrix, TelegramExchangesAtTheRealTimeOut) {
  const auto bench = fm::made<TelegramBench>();
  fm::run_table(*bench, rows(*bench));
}

}  // namespace

namespace {

namespace im = kx::information_model;
namespace reg = freezer::M127::reg;

/// A read reply of the two registers of a float.
std::string float_reply(float value) {
  const auto registers = kx::device::registers::dcba_from_float(value);
  const auto frame = kx::device::rtu::read_response(1, registers.data(), 2);
  return {frame.begin(), frame.end()};
}

/// A read reply of the four registers of an identification.
std::string identification_reply(const std::string& text) {
  const auto values = freezer::M127::registers_from_text(text, 4);
  const auto frame = kx::device::rtu::read_response(1, values.data(), 4);
  return {frame.begin(), frame.end()};
}

/// Whether the proxy passed bytes of the device on to the program since then.
bool device_bytes_since(const kx::testsupport::FaultProxy& proxy, fm::Clock::time_point since) {
  const auto records = proxy.traffic();
  return std::any_of(records.begin(), records.end(), [&](const kx::testsupport::FaultProxy::Record& record) {
    return !record.from_program && record.written.value_or(record.time) >= since;
  });
}

/// The device's bytes after the last request, and how far behind the first of them the last
/// reached the program.
struct LastReplies {
  std::size_t bytes = 0;
  milliseconds spread{0};
  /// When the first of them reached the program.
  std::optional<fm::Clock::time_point> first;
};
LastReplies last_replies(const kx::testsupport::FaultProxy& proxy) {
  LastReplies replies;
  for (const auto& record : proxy.traffic()) {
    if (record.from_program) {
      replies = {};
      continue;
    }
    const auto at = record.written.value_or(record.time);
    if (!replies.first) replies.first = at;
    replies.bytes += record.bytes.size();
    replies.spread = std::chrono::duration_cast<milliseconds>(at - *replies.first);
  }
  return replies;
}

/// The freezer service's polling pass over a Modbus freezer behind the proxy: the model in memory,
/// the link on the real clock (its pauses are the quiet windows it watches), the mapping's warnings
/// in a ring buffer. A pass that meets a failed exchange ends there and the service goes on, as
/// its running task tolerates it: what the pass wrote is what the model serves.
class ModbusService : public fm::Service {
 public:
  explicit ModbusService(milliseconds response_timeout)
      : link_proxy(simulator.path()),
        line(*this, response_timeout),
        device(std::make_unique<freezer::M127::Device>(link_proxy.path(), nullptr, response_timeout)),
        serial(kx::gateway::read_serial_number(device)),
        real_time(serial),
        mapping(device, serial, make_logger(sink), [](milliseconds) {}) {
    next_values();
    const std::lock_guard<im::pattern::System> lock(system);
    mapping.build(system, events, real_time, [](im::pattern::System&, bool) {}, [this] { tolerated_pass(); });
  }

  fm::Link& link() override { return line; }
  fm::Outcome pass() override {
    const std::lock_guard<im::pattern::System> lock(system);
    return tolerated_pass();
  }
  std::size_t warnings() const override {
    std::size_t lines = 0;
    for (const std::string& text : sink->last_formatted()) lines += text.rfind("warning ", 0) == 0 ? 1 : 0;
    return lines;
  }
  std::string log_lines() const override {
    std::string text;
    for (const std::string& line : sink->last_formatted()) text += !line.empty() && line.back() == '\n' ? line : line + "\n";
    return text;
  }
  // Some twenty transactions of 50 ms, one of them perhaps failing at its time-out.
  milliseconds pass_deadline() const override { return milliseconds(3000); }
  void next_values() override {
    ++generation;
    served = {-60.0F - static_cast<float>(generation), -65.0F - static_cast<float>(generation),
              -90.0F - static_cast<float>(generation), -70.0F - static_cast<float>(generation)};
    simulator.set_float(reg::chamber_temperature, served[0]);
    simulator.set_float(reg::chamber_set_point, served[1]);
    simulator.set_float(reg::chamber_low_alarm, served[2]);
    simulator.set_float(reg::chamber_high_alarm, served[3]);
  }

  /// The items of the temperature control, each the device's own when it is what is served now.
  fm::Item pv() {
    return item("Temperature PV", [this] { return fm::sample_of(temperature().get_pv()); }, 0);
  }
  fm::Item sp() {
    return item("Temperature SP", [this] { return fm::sample_of(*temperature().get_sp()); }, 1);
  }
  fm::Item alarm_low() {
    return item("AlarmLow", [this] { return fm::sample_of(*monitor().get_alarm_low()); }, 2);
  }
  fm::Item warn_low() {
    return item("WarnLow", [this] { return fm::sample_of(*monitor().get_warn_low()); }, 2);
  }
  fm::Item warn_high() {
    return item("WarnHigh", [this] { return fm::sample_of(*monitor().get_warn_high()); }, 3);
  }

  freezer::sim::M127Simulator simulator{"FRZ1", "3.4", "FRZ000000001"};

 private:
  /// The service's link: the proxy and the response time-out (its exchanges are the passes').
  class Line : public fm::Link {
   public:
    Line(ModbusService& service, milliseconds timeout) : owner(service), wait(timeout) {}
    kx::testsupport::FaultProxy& proxy() override { return owner.link_proxy; }
    fm::Outcome exchange(fm::Stage) override { return owner.pass(); }
    milliseconds timeout() const override { return wait; }
    // The quiet the link watches for behind a reply it took: the 50 ms pause after a read in
    // step, 80 ms while the line is in doubt.
    std::optional<milliseconds> quiet_gap() const override { return milliseconds(80); }
    milliseconds doubt_bound() const override { return M127_DOUBT_TIMEOUTS * wait; }
    std::optional<bool> late_reply_sent() override { return owner.simulator.late_replies_pending() == 0; }

   private:
    ModbusService& owner;
    milliseconds wait;
  };

  static std::shared_ptr<spdlog::logger> make_logger(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& to) {
    auto logger = std::make_shared<spdlog::logger>("freezer_fault_matrix", to);
    logger->set_pattern("%l %v");
    return logger;
  }
  fm::Outcome tolerated_pass() {
    try {
      mapping.pass(system, events, real_time);
      return {Ended::own, ""};
    } catch (const freezer::DeviceConnectionError& e) {
      return {Ended::own, std::string("tolerated: ") + e.what()};
    } catch (const freezer::DeviceConnectionClosed& e) {
      return {Ended::lost, e.what()};
    } catch (const std::exception& e) {
      return {Ended::unexpected, e.what()};
    }
  }
  fm::Item item(const std::string& name, std::function<fm::Sample()> read, int quantity) {
    return {name, std::move(read), [this, quantity](double value) { return value == served[quantity]; }};
  }
  im::pattern::unit::ControlFunction<double> temperature() {
    return (*(*system.get_units()).get_unit(im::Name(serial)).get_functions())
        .get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name("Temperature"));
  }
  im::pattern::unit::AlarmMonitor<double> monitor() { return *temperature().get_alarm_monitor(); }

  PtyFaultProxy link_proxy;
  Line line;
  freezer::FreezerDevice device;
  std::string serial;
  im::pattern::System system;
  kx::gateway::RealTimeData real_time;
  kx::testsupport::RecordingEvents events;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128);
  kx::gateway::FreezerMapping mapping;
  int generation = 0;
  std::array<float, 4> served{};
};

// What a Modbus freezer's link takes for a reply shows in the quality of what the pass writes:
// a value that did not come from the request it answers is never served as good.
TEST(FreezerFaultMatrix, ModbusPassesServeNoForeignValueAsGood) {
  ModbusService service(freezer::M127::Connection::default_response_timeout);

  // A failed exchange, the first resynchronisation after it answered with another
  // identification, then one more failure: the known identification is still the freezer's own,
  // so the link gets back in step and the values are good again. (First: no resynchronisation
  // before it may have met the freezer's own.)
  const auto fail_once = [&](fm::Link&) { service.simulator.answer_next(-1, {}); };
  fm::ServiceRow identification{"a resynchronisation answered with another identification", [&](fm::Link& link) {
                                  service.simulator.answer_next(reg::identification, {identification_reply("WXYZ")});
                                  fail_once(link);
                                }};
  identification.items = {service.pv(), service.sp(), service.alarm_low(), service.warn_high()};
  identification.marks_bad = true;
  identification.passes = 0;
  identification.warnings = 7;
  identification.undo = fail_once;
  fm::run_service_case(service, identification);

  // A low-limit reply of another request right after the request, the freezer's own 60 ms
  // behind it: the reading is refused, so the limits are bad, and so is what the pass did not
  // read after it (alarm delay, ambient temperature, unit state: one warning each). The own reply
  // comes just after the pause that follows the read, so the next transaction fails on it; where
  // the machine took the foreign reply late, the own one falls into that pause and the low-limit
  // read fails itself, which doubts the reading taken before it too: one warning more.
  fm::ServiceRow foreign{"low limit: a foreign reply first, the own one 60 ms behind it", [&](fm::Link&) {
                           service.simulator.answer_next(
                               reg::chamber_low_alarm, {float_reply(-100.109375F), true, milliseconds(60)});
                         }};
  foreign.items = {service.alarm_low(), service.warn_low()};
  foreign.others = {service.pv(), service.sp()};
  foreign.marks_bad = true;
  foreign.each_pass = true;
  foreign.warnings = 4;
  foreign.or_warnings = 5;
  fm::run_service_case(service, foreign);

  // The process value's reply held back 2.9 s, landing in a later pass: until it has come and
  // gone, every value is the freezer's own or bad.
  fm::ServiceRow held{"process value held back 2.9 s", [&](fm::Link&) {
                        service.simulator.answer_next(reg::chamber_temperature, {"", true, milliseconds(2900)});
                      }};
  held.items = {service.pv(), service.sp(), service.alarm_low(), service.warn_high()};
  held.marks_bad = true;
  held.passes = 0;
  held.warnings = 7;
  held.late_by = 2900.0 / 500.0;
  fm::run_service_case(service, held);
}

// A temperature reply some twenty time-outs late that arrives in the temperature exchange of a
// later pass, the freezer's own reply 5 or 60 ms behind it: the line is still in doubt, so the
// late reply is refused, never taken for the temperature.
TEST(FreezerFaultMatrix, TelegramLateReplyInALaterPassIsRefused) {
  constexpr double LATE_BY = 21.0;
  constexpr milliseconds WINDOW = B4874_WINDOW;
  constexpr int ATTEMPTS = 3;
  const struct {
    const char* name;
    milliseconds behind;
  } cases[] = {{"own reply 5 ms behind", milliseconds(5)}, {"own reply 60 ms behind", milliseconds(60)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 1;; ++attempt) {
      const auto bench = fm::made<TelegramBench>();
      // The line just opened is in doubt: its first reply must leave the window's quiet within
      // the time-out, which a loaded machine can miss; the case then starts again.
      const fm::Outcome before = bench->exchange_of(PV);
      if (before.ended == Ended::failed && attempt < ATTEMPTS) {
        std::cout << "[ re-run   ] " << c.name << ": the first exchange failed: " << before.detail << std::endl;
        continue;
      }
      ASSERT_EQ(before.ended, Ended::own) << before.detail;
      const std::string late = bench->sim().reply_telegram('T', std::to_string(bench->value(PV)));
      bench->proxy().drop_next();
      const fm::Outcome faulted = bench->exchange_of(PV);
      ASSERT_EQ(faulted.ended, Ended::failed) << faulted.detail;
      const auto failed_at = fm::Clock::now();
      bench->next_values();
      // Passes go on meanwhile, each value the freezer's own (or an exchange that a loaded
      // machine made miss its time-out).
      while (fm::Clock::now() < failed_at + LATE_BY * bench->timeout()) {
        const fm::Outcome next = bench->exchange(fm::Stage::while_late);
        ASSERT_TRUE(next.ended == Ended::own || next.ended == Ended::failed) << next.detail;
      }
      bench->sim().answer_next('T', late, c.behind);
      const std::size_t both = late.size() + bench->sim().reply_telegram('T', std::to_string(bench->value(PV))).size();
      const fm::Outcome met = bench->exchange_of(PV);
      EXPECT_TRUE(kx::testsupport::wait_for([&] { return last_replies(bench->proxy()).bytes >= both; }))
          << "the own reply did not follow the late one";
      // A loaded machine may hold the own reply back beyond the window: the plan did not happen.
      const milliseconds spread = last_replies(bench->proxy()).spread;
      if (met.ended == Ended::foreign && spread > WINDOW && attempt < ATTEMPTS) {
        std::cout << "[ re-run   ] " << c.name << ": the own reply came " << spread.count() << " ms behind the late one"
                  << std::endl;
        continue;
      }
      EXPECT_STREQ(fm::name_of(met.ended), fm::name_of(Ended::failed)) << met.detail << " (own reply " << spread.count()
                                                                     << " ms behind)";
      // The line stays in doubt after the refusal: an exchange whose reply and window a loaded
      // machine made outlast the time-out fails (and is made again), never takes a foreign value.
      for (const Quantity quantity : {PV, SP, LOW, HIGH}) {
        fm::Outcome after = bench->exchange_of(quantity);
        for (int again = 1; after.ended == Ended::failed && again < ATTEMPTS; ++again) {
          std::cout << "[ again    ] " << QUANTITY_NAMES[quantity] << ": " << after.detail << std::endl;
          after = bench->exchange_of(quantity);
        }
        EXPECT_STREQ(fm::name_of(after.ended), fm::name_of(Ended::own)) << QUANTITY_NAMES[quantity] << ": " << after.detail;
      }
      break;
    }
  }
}

// A process-value reply ten time-outs late that arrives between two passes, after one that ran
// through: the line is in doubt, so it is drained, and the next pass reads every value of its
// own, without a warning.
TEST(FreezerFaultMatrix, ModbusLateReplyBetweenPassesIsDrained) {
  constexpr milliseconds LATE(5000);
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    ModbusService service(freezer::M127::Connection::default_response_timeout);
    ASSERT_EQ(service.pass().detail, "");
    service.simulator.answer_next(reg::chamber_temperature, {"", true, LATE});
    ASSERT_NE(service.pass().detail, "") << "the pass under the fault ran through";
    service.next_values();
    const fm::Outcome between = service.pass();
    ASSERT_EQ(between.detail, "");
    const bool ended_before_it = service.simulator.late_replies_pending() > 0;
    const auto ended = fm::Clock::now();
    ASSERT_TRUE(kx::testsupport::wait_for([&] { return service.simulator.late_replies_pending() == 0; }, LATE * 2));
    ASSERT_TRUE(kx::testsupport::wait_for([&] { return device_bytes_since(service.link().proxy(), ended); }))
        << "the late reply did not reach the line";
    if (!ended_before_it && attempt < ATTEMPTS) {
      std::cout << "[ re-run   ] the pass between ran into the late reply" << std::endl;
      continue;
    }
    service.next_values();
    const std::size_t warned = service.warnings();
    const fm::Outcome next = service.pass();
    EXPECT_STREQ(fm::name_of(next.ended), fm::name_of(Ended::own));
    EXPECT_EQ(next.detail, "");
    for (const fm::Item& item : {service.pv(), service.sp(), service.alarm_low(), service.warn_high()}) {
      const fm::Sample sample = item.read();
      EXPECT_EQ(sample.quality, fm::Quality::good) << item.name;
      EXPECT_TRUE(item.own(sample.value)) << item.name << " " << sample.value;
    }
    EXPECT_EQ(service.warnings(), warned) << service.log_lines();
    break;
  }
}

// After a failure whose late reply was drained, a resynchronisation answered with another
// identification first, then a set-point reply of no request of ours with the freezer's own
// 5 ms behind it: the wrong identification neither becomes the known one nor puts the line in
// step, so the foreign reply is refused.
TEST(FreezerFaultMatrix, ModbusResynchronisationWithAWrongIdentificationStaysInDoubt) {
  // The quiet the line wants after a reply while in doubt.
  constexpr milliseconds WINDOW(80);
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    const auto bench = fm::made<ModbusBench>(milliseconds(100));
    EXPECT_EQ(bench->m127().get_id(), "FRZ1");
    // A line in step: the doubt of its opening or of its last failure (twenty time-outs) has run
    // out.
    auto doubted = fm::Clock::now();
    const auto give_up = doubted + std::chrono::seconds(30);
    while (fm::Clock::now() < doubted + 25 * bench->timeout()) {
      ASSERT_LT(fm::Clock::now(), give_up) << "no line in step";
      const fm::Outcome next = bench->exchange(fm::Stage::before);
      if (next.ended == Ended::failed) doubted = fm::Clock::now();
      ASSERT_TRUE(next.ended == Ended::own || next.ended == Ended::failed) << next.detail;
    }
    bench->sim().answer_next(reg::chamber_temperature, {"", true, milliseconds(150)});
    const fm::Outcome faulted = bench->exchange_of(PV);
    ASSERT_EQ(faulted.ended, Ended::failed) << faulted.detail;
    const auto failed_at = fm::Clock::now();
    bench->next_values();
    ASSERT_TRUE(kx::testsupport::wait_for([&] { return bench->sim().late_replies_pending() == 0; }));
    ASSERT_TRUE(kx::testsupport::wait_for([&] { return device_bytes_since(bench->proxy(), failed_at); }));
    bench->sim().answer_next(reg::identification, {identification_reply("WXYZ")});
    bench->sim().answer_next(reg::chamber_set_point, {float_reply(-100.5F), true, milliseconds(5)});
    const fm::Outcome met = bench->exchange_of(SP);
    const auto met_ended = fm::Clock::now();
    // A loaded machine may fail the resynchronisation before the set point is asked (its answer
    // then waits for a later exchange), deliver the replies only after the exchange gave up, or
    // hold the own reply back beyond the window: the plan did not happen.
    const std::size_t both = 2 * float_reply(-100.5F).size();
    const bool came = kx::testsupport::wait_for([&] {
      return bench->sim().late_replies_pending() == 0 && last_replies(bench->proxy()).bytes >= both;
    });
    const LastReplies replies = last_replies(bench->proxy());
    const milliseconds spread = replies.spread;
    if (!came && attempt < ATTEMPTS) {
      std::cout << "[ re-run   ] the set point was not asked: " << met.detail << std::endl;
      continue;
    }
    if (replies.first && *replies.first > met_ended && attempt < ATTEMPTS) {
      std::cout << "[ re-run   ] the replies came after the exchange had ended: " << met.detail << std::endl;
      continue;
    }
    if (met.ended == Ended::foreign && spread > WINDOW && attempt < ATTEMPTS) {
      std::cout << "[ re-run   ] the own reply came " << spread.count() << " ms behind the foreign one" << std::endl;
      continue;
    }
    EXPECT_STRNE(fm::name_of(met.ended), fm::name_of(Ended::foreign))
        << met.detail << " (own reply " << spread.count() << " ms behind)";
    for (const Quantity quantity : {PV, SP, LOW, HIGH}) {
      const fm::Outcome after = bench->exchange_of(quantity);
      EXPECT_STREQ(fm::name_of(after.ended), fm::name_of(Ended::own)) << QUANTITY_NAMES[quantity] << ": " << after.detail;
    }
    EXPECT_EQ(bench->m127().get_id(), "FRZ1");
    break;
  }
}

/// How long after its request the simulator sends every own reply in the rows of the line rule:
/// within the window of a line in doubt (a quarter of the Modbus time-out, 80 ms for telegrams),
/// and long enough that a line taking a reply at once has taken the one ahead of it.
constexpr milliseconds OWN_REPLY_AFTER(10);

/// The rows that hold the line rule, on a bench just made: stray bytes waiting before a request
/// and a foreign reply right behind it, on the line just opened (in doubt: the stray bytes are the
/// late reply its opening looks out for, and the exchange still waits the window) and on a line
/// in step (its doubt bound waited out); then a reply late by one time-out short of the bound that
/// goes into an exchange while the line is still in doubt after the failure. Each is refused.
void run_line_rule(Bench& bench, const std::string& stray, const std::string& foreign) {
  bench.read_process_value_only(OWN_REPLY_AFTER);
  fm::run_case(bench, {"just opened: stray bytes, then a foreign reply behind the request",
                       fm::stray_then_foreign(stray, foreign), Ended::failed});
  fm::exchange_until_in_step(bench, fm::Clock::now());
  fm::run_case(bench, {"in step: stray bytes, then a foreign reply behind the request",
                       fm::stray_then_foreign(stray, foreign), Ended::failed});
  fm::run_case(bench, fm::short_of_bound(bench, Ended::failed));
}

// In step, stray bytes before a request fail that transaction; in doubt they are drained and the
// foreign reply is refused by the own one in the watched quiet behind it.
TEST(FreezerFaultMatrix, ModbusLineRule) {
  const auto bench = fm::made<ModbusBench>(milliseconds(100));
  run_line_rule(*bench, float_reply(-120.5F), float_reply(-100.109375F));
}

// The stray bytes are another command's reply; the foreign one answers the process value.
TEST(FreezerFaultMatrix, TelegramLineRule) {
  const auto bench = fm::made<TelegramBench>();
  run_line_rule(*bench, bench->sim().reply_telegram('Q', "-120"), bench->sim().reply_telegram('T', "-999"));
}

}  // namespace
