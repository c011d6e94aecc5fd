// The fault matrix of the three incubator protocols: each simulator behind the device-fault proxy,
// the device behind the proxy, one table of faults per protocol. The simulators answer every
// request with a value that counts the requests, so a value tells which request it answered.
// The exchanges are checked on the device; the polling pass on the model for a subset.
#include <algorithm>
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
#include "kx/device/incubator/t24k_connection.hpp"
#include "kx/device/incubator/t24k_device.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/device/serial/register_accessors.hpp"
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
namespace fm = kx::testsupport::fault_matrix;
using fm::Ended;
using kx::testsupport::FaultProxy;
using kx::testsupport::PtyFaultProxy;
using kx::testsupport::TcpFaultProxy;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The doubt bounds the families promise, in line time-outs after an opening or a failure: the
// figures the links give the harness, never read back from the devices.
constexpr int ORLENTA_DOUBT_TIMEOUTS = 10;
constexpr int T24K_DOUBT_TIMEOUTS = 10;

// The family's links give the device too, for the passes. Each exchange reads a value that counts
// the simulator's requests of that exchange.
struct Link : fm::Link {
  virtual inc::IIncubator& device() = 0;
  /// Requests of the counted exchange the simulator received so far.
  virtual std::size_t served() = 0;
  virtual double read() = 0;
  /// The exchange that meets a field of the wrong kind (the counted one unless it differs).
  virtual double read_wrong_kind() { return read(); }
  virtual bool is_lost(const std::exception& e) const = 0;

  fm::Outcome exchange(fm::Stage stage) override {
    const std::size_t before = served();
    try {
      if (stage == fm::Stage::faulted && wrong_kind_armed) return own_or_foreign(read_wrong_kind(), before);
      return own_or_foreign(read(), before);
    } catch (const inc::BadValueError& e) {
      return {Ended::bad_value, e.what()};
    } catch (const std::exception& e) {
      return {is_lost(e) ? Ended::lost : Ended::failed, e.what()};
    }
  }
  virtual fm::Outcome own_or_foreign(double value, std::size_t before) { return fm::counted(value, before, served()); }
  // Failures while a late reply may still come are the link's to retry: any number, of any kind.
  std::optional<int> failures_while_late() const override { return std::nullopt; }
  fm::Endings failing_while_late() const override { return Ended::failed | Ended::bad_value | Ended::lost; }
  milliseconds margin() const override { return 100ms; }
  milliseconds late_reply_slack() const override { return timeout(); }

  /// The next exchange meets a value of the wrong kind.
  virtual void arm_wrong_kind() = 0;
  virtual void clear_wrong_kind() {}
  bool wrong_kind_armed = false;
};

/// The next exchange meets a field of the wrong kind, undone after it.
fm::Row wrong_kind_row(fm::Endings ends) {
  fm::Row row{"field of the wrong kind", [](fm::Link& link) {
                auto& family = static_cast<Link&>(link);
                family.wrong_kind_armed = true;
                family.arm_wrong_kind();
              },
              ends};
  row.undo = [](fm::Link& link) {
    auto& family = static_cast<Link&>(link);
    family.wrong_kind_armed = false;
    family.clear_wrong_kind();
    link.proxy().clear();
  };
  return row;
}

/// The family's table: the faults with the endings a protocol gives them (a reply later than the
/// time-out, silent, noise, cut, corrupted).
std::vector<fm::Row> table(fm::Endings later, const std::string& noise, std::size_t cut, std::size_t corrupted,
                           fm::Endings cut_or_corrupted) {
  return fm::late_rows(Ended::own, later,
                       {
                           {"silent", fm::silent(), Ended::lost},
                           {"noise without end", fm::noise(noise, 2ms),
                            Ended::own | Ended::failed | Ended::bad_value | Ended::lost},
                           {"reply cut halfway", fm::cut(cut), cut_or_corrupted},
                           {"corrupted frame", fm::corrupt(corrupted), cut_or_corrupted},
                           wrong_kind_row(Ended::bad_value),
                           {"unplugged in the middle", fm::unplug(), Ended::lost, 0, true, true},
                       });
}

struct OrlentaLink : Link {
  sim::OrlentaSimulator simulator;
  PtyFaultProxy relay{simulator.path()};
  milliseconds line_timeout;
  inc::OrlentaTimings timings;
  inc::OrlentaDevice orlenta;

  explicit OrlentaLink(milliseconds line_timeout_ = 50ms,
                       inc::OrlentaTimings timings_ = inc::OrlentaTimings{5ms, 5ms, 10ms}, bool counting = true)
      : line_timeout(line_timeout_), timings(timings_), orlenta(relay.path(), line_timeout_, timings_) {
    if (counting) simulator.set_counting(12);
  }
  FaultProxy& proxy() override { return relay; }
  inc::IIncubator& device() override { return orlenta; }
  double read() override { return orlenta.get_temperature_pv(); }
  std::size_t served() override { return static_cast<std::size_t>(simulator.count(sim::orlenta_word(12))); }
  // The simulator's count wraps at 1000 (three digits): a value stands for the latest count it
  // can be.
  fm::Outcome own_or_foreign(double value, std::size_t before) override {
    const std::size_t after = served();
    const double count = value + 1000.0 * std::max(0.0, std::floor((static_cast<double>(after) - value) / 1000.0));
    fm::Outcome outcome = fm::counted(count, before, after);
    if (count != value) outcome.detail += " (read as " + std::to_string(value) + ")";
    return outcome;
  }
  milliseconds timeout() const override { return line_timeout; }
  std::optional<milliseconds> quiet_gap() const override { return timings.quiet_gap; }
  milliseconds doubt_bound() const override { return ORLENTA_DOUBT_TIMEOUTS * line_timeout; }
  milliseconds deadline() const override {
    return 10 * (line_timeout + timings.pause + 2 * timings.drain_gap) + 10 * timings.quiet_gap;
  }
  void arm_wrong_kind() override { relay.replace_next(sim::orlenta_word(12) + "   warm cold\r\n"); }
  bool is_lost(const std::exception& e) const override {
    return dynamic_cast<const inc::DeviceConnectionClosed*>(&e) != nullptr;
  }
};

// The time-outs leave room for a loaded machine (a reply half a time-out late must still come in
// time); the service rows' links (not counting) take a longer one: their faults are values, not
// late replies, and a pass of many requests must not fail.
struct T24kLink : Link {
  sim::T24kSimulator simulator;
  TcpFaultProxy relay{simulator.address(), simulator.port()};
  milliseconds line_timeout;
  milliseconds line_window;
  inc::T24KDevice t24k;

  explicit T24kLink(bool counting = true)
      : T24kLink(counting, counting ? 150ms : 1s, inc::T24kConnection::default_window) {}
  /// The window: the quiet a reply must be followed by while the line is in doubt.
  T24kLink(bool counting, milliseconds timeout, milliseconds window)
      : line_timeout(timeout), line_window(window), t24k("127.0.0.1", relay.port(), line_timeout, window) {
    if (counting) simulator.set_counting(0);
  }
  FaultProxy& proxy() override { return relay; }
  inc::IIncubator& device() override { return t24k; }
  double read() override { return t24k.get_temperature_pv(); }
  std::size_t served() override {
    std::size_t n = 0;
    for (const auto& frame : simulator.requests()) n += frame.size() >= 4 && frame[1] == 3 && frame[2] == 0 && frame[3] == 0;
    return n;
  }
  milliseconds timeout() const override { return line_timeout; }
  std::optional<milliseconds> quiet_gap() const override { return line_window; }
  milliseconds doubt_bound() const override { return T24K_DOUBT_TIMEOUTS * line_timeout; }
  // A request, and a new connection after a failed one.
  milliseconds deadline() const override { return 2 * line_timeout; }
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

/// The H417's poll record with every member, the temperature as given (JSON text).
std::string poll_record(const std::string& temperature) {
  return R"({"TemperatureValue":)" + temperature +
         R"(,"TemperatureSetpoint":37.5,"Co2Value":5.1,"Co2Setpoint":5.0,"TempControllerState":1,)"
         R"("Co2ControllerState":1,"DoorOpen":false,"TemperatureAlarmState":0,"Co2ConcentrationAlarmState":0,)"
         R"("DoorAlarm":false,"Co2SensorState":0,"DeviceState":5})";
}

struct H417Link : Link {
  sim::H417Simulator simulator{"127.0.0.1", 0};
  TcpFaultProxy relay{"127.0.0.1", simulator.port()};
  milliseconds line_timeout;
  inc::H417Device h417;

  explicit H417Link(bool counting = true)
      : line_timeout(counting ? 150ms : 1s), h417("127.0.0.1", std::to_string(relay.port()), line_timeout) {
    if (counting) simulator.set_counting("GetDevSerial");
    simulator.set_value("GetPollData", poll_record("37.0"));
  }
  FaultProxy& proxy() override { return relay; }
  inc::IIncubator& device() override { return h417; }
  double read() override { return std::stod(h417.get_serial_number()); }
  std::size_t served() override { return static_cast<std::size_t>(simulator.count("GetDevSerial")); }
  milliseconds timeout() const override { return line_timeout; }
  // A poll record whose temperature is text: the exchange is then a poll reading.
  void arm_wrong_kind() override { simulator.set_value("GetPollData", poll_record(R"("warm")")); }
  double read_wrong_kind() override { return h417.get_temperature_pv(); }
  void clear_wrong_kind() override { simulator.set_value("GetPollData", poll_record("37.0")); }
  bool is_lost(const std::exception& e) const override {
    return dynamic_cast<const inc::JsonRpcError*>(&e) != nullptr;
  }
};

TEST(IncubatorFaultMatrix, Orlenta) {
  // One link for the table: each case starts from the state the one before left (the unplug is last).
  OrlentaLink link;
  fm::run_table(link, table(Ended::own, "noise\r\n", 8, 3, Ended::own));
}

/// A T24k read reply of two registers holding the float in the byte order DCBA.
std::string t24k_reply(float value) {
  const auto registers = kx::device::registers::dcba_from_float(value);
  std::vector<std::uint8_t> frame{0x01, 0x03, 0x04};
  for (const std::uint16_t word : registers) {
    frame.push_back(static_cast<std::uint8_t>(word >> 8));
    frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  const std::uint16_t crc = kx::device::rtu::crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return std::string(frame.begin(), frame.end());
}

TEST(IncubatorFaultMatrix, T24k) {
  T24kLink link;
  std::vector<fm::Row> rows = table(Ended::lost, std::string("\x01\x03\x04", 3), 4, 8, Ended::lost);
  // A well-formed reply that no request was given (9.015625) right before the own one: the
  // exchange is refused, never answered by it; the next ones, on a new connection, get their own.
  rows.insert(rows.end() - 1, {"a foreign reply first", fm::on<T24kLink>([](T24kLink& t24k) {
                                 const auto own = static_cast<float>(t24k.served() + 1);
                                 t24k.relay.replace_next(t24k_reply(9.015625f) + t24k_reply(own));
                               }),
                               Ended::lost});
  fm::run_table(link, rows);
}

// The line in doubt, on a fresh connection and after a failed exchange: a well-formed reply that
// no request was given (9.015625) with the own one 5 ms behind it is refused, and the next
// exchanges get their own. (In step such a frame is taken: frames carry no request id.) A window
// twenty times the lead keeps the rows on a loaded machine; a time-out of a second keeps the
// line's doubt (ten time-outs) beyond every row.
TEST(IncubatorFaultMatrix, T24kInDoubtRefusesAForeignFrameFirst) {
  const std::string frame = t24k_reply(9.015625f);
  const std::vector<std::uint8_t> foreign(frame.begin(), frame.end());
  const auto foreign_first = [foreign](T24kLink& t24k) { t24k.simulator.set_foreign_first(foreign, 5ms); };
  fm::Row fresh{"a foreign frame first on a fresh connection", fm::on<T24kLink>(foreign_first), Ended::lost};
  fm::Row after_failure{
      "a foreign frame first after a failure", fm::on<T24kLink>([foreign, foreign_first](T24kLink& t24k) {
        // In step: the late reply of the connection's opener drained, a reply taken (one that
        // met the late reply on its way leaves the line in doubt as well).
        ASSERT_TRUE(t24k.simulator.send_unasked(foreign));
        ASSERT_TRUE(kx::testsupport::wait_for([&] {
          for (const auto& record : t24k.relay.traffic())
            if (!record.from_program && record.written && record.bytes == std::string(foreign.begin(), foreign.end()))
              return true;
          return false;
        }));
        try {
          t24k.read();
        } catch (const inc::DeviceConnectionClosed&) {
        }
        // A reply corrupted: the exchange fails.
        t24k.relay.corrupt_next(4);
        EXPECT_THROW(t24k.read(), inc::DeviceConnectionClosed);
        foreign_first(t24k);
      }),
      Ended::lost};
  for (fm::Row row : {fresh, after_failure}) {
    row.undo = fm::on<T24kLink>([](T24kLink& t24k) {
      t24k.simulator.set_foreign_first({}, 0ms);
      t24k.relay.clear();
    });
    T24kLink link(true, 1s, 100ms);
    fm::run_case(link, row);
  }
}

/// Until the doubt bound has passed since `since` (the line's opening or last failure, or later):
/// the line is in step then. The doubt runs on the device's own clock; the test waits it out.
void wait_out_the_doubt(const fm::Link& link, fm::Clock::time_point since) {
  std::this_thread::sleep_until(since + link.doubt_bound());
}

// The line rule's rows run on links whose line tells replies apart by a window a loaded machine
// keeps (LINE_RULE_WINDOW), the proxy sending what it puts behind a request LINE_RULE_LEAD ahead
// of the device's own reply: in step a line takes such bytes at once, alone; in doubt it refuses
// them by the own reply within its window.
constexpr milliseconds LINE_RULE_WINDOW = 100ms;
constexpr milliseconds LINE_RULE_LEAD = 20ms;

/// A late reply one time-out short of the doubt bound, into an exchange: refused, the exchange
/// ending as later allows. Then, on the line in step again, stray bytes found before a request
/// put it in doubt for that exchange: a foreign reply right behind the request, the own reply
/// following, is refused, the exchange ending as refused allows.
void run_line_rule(Link& link, fm::Endings later, const std::string& stray, const std::string& foreign,
                   fm::Endings refused) {
  link.proxy().set_lead_behind_request(LINE_RULE_LEAD);
  fm::run_case(link, fm::short_of_bound(link, later));
  wait_out_the_doubt(link, fm::Clock::now());
  fm::run_case(link, {"stray bytes, then a foreign reply behind the request", fm::stray_then_foreign(stray, foreign),
                      refused});
}

// The Orlenta asks again and gets its own; the foreign reply's 998 answers no request.
TEST(IncubatorFaultMatrix, OrlentaLineRule) {
  OrlentaLink link(50ms, inc::OrlentaTimings{5ms, 5ms, LINE_RULE_WINDOW});
  run_line_rule(link, Ended::own, "?\r\n", sim::orlenta_word(12) + "   998.0 998.5\r\n", Ended::own);
}

// A T24k request fails; the next, over a new connection, gets its own. 9.015625 answers no request.
TEST(IncubatorFaultMatrix, T24kLineRule) {
  T24kLink link(true, 150ms, LINE_RULE_WINDOW);
  run_line_rule(link, Ended::lost, std::string("\x01\x03", 2), t24k_reply(9.015625f), Ended::lost);
}

// A reopening is an opening: the line is in doubt from it, also when the doubt bound has passed
// since the failure that ended the earlier connection. A reply that the device gives a request of
// the earlier connection on the new one (the serial side of a gateway knows no connections) is
// refused by the first exchange, which meets it right behind its request, ahead of its own reply;
// the exchanges after it get their own.
TEST(IncubatorFaultMatrix, T24kReopenedLineRefusesAReplyOfTheEarlierConnection) {
  T24kLink link(true, 150ms, LINE_RULE_WINDOW);
  link.relay.set_lead_behind_request(LINE_RULE_LEAD);
  const auto ended = [&link](fm::Stage stage) {
    const fm::Outcome outcome = link.exchange(stage);
    return std::string(fm::name_of(outcome.ended)) + ": " + outcome.detail;
  };
  const auto own = [](const std::string& ending) { return ending.rfind("own: ", 0) == 0; };
  const std::string first = ended(fm::Stage::before);
  ASSERT_TRUE(own(first)) << first;
  // The reply to the next request waits for the first request after it, on whichever connection.
  link.relay.hold_next_for_request(0ms);
  ASSERT_EQ(ended(fm::Stage::faulted), "lost: Connection timed out");
  // No request until the bound has passed since that failure: only the reopening puts the line in
  // doubt now.
  wait_out_the_doubt(link, fm::Clock::now());
  EXPECT_EQ(ended(fm::Stage::after), "lost: Invalid data");
  const auto held = link.relay.held_replies();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].sent.has_value()) << "the earlier connection's reply never went";
  for (int i = 1; i <= 3; ++i) {
    const std::string next = ended(fm::Stage::after);
    EXPECT_TRUE(own(next)) << "exchange " << i << " after: " << next;
  }
}

TEST(IncubatorFaultMatrix, H417) {
  H417Link link;
  fm::run_table(link, table(Ended::lost, "HTTP/1.1 200 OK\r\n", 40, 0, Ended::lost));
}

// The Orlenta at the time-out and pauses the service uses: a reply three time-outs late.
TEST(IncubatorFaultMatrix, OrlentaAtItsRealTimeOut) {
  OrlentaLink link(100ms, inc::OrlentaTimings{});
  fm::run_case(link, {"late by 3 time-outs", fm::late(3), Ended::own, 3});
}

}  // namespace

namespace {

// The polling pass over a link: the model in memory, the mapping's warnings in a ring buffer.
class MappingOverLink : public fm::Service {
 public:
  explicit MappingOverLink(Link& link)
      : family(link),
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

  fm::Link& link() override { return family; }

  fm::Outcome pass() override {
    const std::lock_guard<im::pattern::System> lock(system);
    before = family.served();
    fm::Outcome outcome{Ended::own, ""};
    try {
      mapping.pass(system, events, real_time);
    } catch (const std::exception& e) {
      outcome = {family.is_lost(e) ? Ended::lost : Ended::unexpected, std::string(typeid(e).name()) + ": " + e.what()};
    }
    after = family.served();
    return outcome;
  }

  std::size_t warnings() const override {
    std::size_t lines = 0;
    for (const std::string& line : sink->last_formatted()) lines += line.rfind("warning ", 0) == 0 ? 1 : 0;
    return lines;
  }

  // A pass well within the heartbeat's margin.
  milliseconds pass_deadline() const override { return 2s; }

  im::pattern::unit::ControlFunction<double> temperature() {
    return (*(*system.get_units()).get_unit(im::Name(serial)).get_functions())
        .get_typed_function(im::Name("Temperature"));
  }

  /// The temperature's process value, the device's own when it is what the simulator serves.
  fm::Item temperature_pv(std::function<double()> served) {
    return {"Temperature PV", [this] { return fm::sample_of(temperature().get_pv()); },
            [served = std::move(served)](double value) { return value == served(); }};
  }
  /// The temperature's set point, the device's own when it is what the simulator serves.
  fm::Item temperature_sp(std::function<double()> served) {
    return {"Temperature SP", [this] { return fm::sample_of(*temperature().get_sp()); },
            [served = std::move(served)](double value) { return value == served(); }};
  }
  /// A value that counts the requests of the last pass (modulo 1000, the simulator's wrap).
  bool counted_in_pass(double value) const {
    return value > static_cast<double>(before % 1000) && value <= static_cast<double>(after % 1000);
  }

  Link& family;
  std::string serial;
  im::pattern::System system;
  kx::gateway::RealTimeData real_time;
  kx::testsupport::RecordingEvents events;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  kx::gateway::IncubatorMapping mapping;
  std::size_t before = 0;
  std::size_t after = 0;
};

/// Each poll record in turn on a fresh H417 link: the temperature it holds makes the temperature
/// bad with one warning (its last value kept), the set point stays good; the next good record makes
/// it good again. Returns the last warning logged.
std::string h417_temperature_rows(const std::vector<std::pair<std::string, std::string>>& records) {
  H417Link h417(false);
  MappingOverLink h417_passes(h417);
  for (const auto& [name, record] : records) {
    fm::ServiceRow row{name, [&, record = record](fm::Link&) { h417.simulator.set_value("GetPollData", record); },
                       Ended::own};
    row.items = {h417_passes.temperature_pv([] { return 37.0; })};
    row.others = {h417_passes.temperature_sp([] { return 37.5; })};
    row.marks_bad = true;
    row.passes = 2;
    // The poll record is cached for a second.
    row.cached = 1100ms;
    row.undo = [&](fm::Link&) { h417.clear_wrong_kind(); };
    fm::run_service_case(h417_passes, row);
  }
  std::string last_warning;
  for (const std::string& line : h417_passes.sink->last_formatted())
    if (line.rfind("warning ", 0) == 0) last_warning = line;
  return last_warning;
}

// A field of the wrong kind, a member missing or a value that is not a number makes what it feeds
// bad (keeping its last value) for as long as it lasts, with one warning, and leaves the other
// readings good; the pass goes on, and the next good reading makes it good again.
TEST(IncubatorFaultMatrix, WrongKindFieldMarksItsQuantityBad) {
  // A temperature as text, none, or one beyond the double's range (which the JSON readers refuse
  // with the whole record): only what that member feeds goes bad.
  std::string without_temperature = poll_record("37.0");
  without_temperature.erase(1, without_temperature.find(','));  // the first member and its comma
  h417_temperature_rows({
      {"H417 temperature as text", poll_record(R"("warm")")},
      {"H417 temperature missing", without_temperature},
      {"H417 temperature beyond the double's range", poll_record("1e999")},
      {"H417 temperature below the double's range", poll_record("-2.5e400")},
  });
}

// A temperature that is no JSON number (which the JSON readers read as a number, or refuse with the
// whole record), or text that spells the reader's old mark of a number out of range, is a bad
// temperature with one warning that names its cause; the rest of the record is read.
TEST(IncubatorFaultMatrix, H417TemperatureThatIsNoJsonNumberIsBad) {
  const std::string last_warning = h417_temperature_rows({
      {"H417 temperature -", poll_record("-")},
      {"H417 temperature 01", poll_record("01")},
      {"H417 temperature 1.", poll_record("1.")},
      {"H417 temperature 01e999", poll_record("01e999")},
      {"H417 temperature 1.e999", poll_record("1.e999")},
      {"H417 temperature spelling the mark out of range", poll_record(R"({"\u0000number out of range":"1"})")},
  });
  EXPECT_NE(last_warning.find("member TemperatureValue is not a number"), std::string::npos) << last_warning;
}

// An Orlenta number is read whole: a temperature PV with a foreign character in it ("10x47") is a
// bad reading with one warning, never the 10 it begins with; the set point of the same answer is
// read on.
TEST(IncubatorFaultMatrix, OrlentaNumberWithAForeignCharacterMarksItsReadingBad) {
  // The service's time-out: the pass's requests are many, its faults a value.
  OrlentaLink orlenta(100ms, inc::OrlentaTimings{5ms, 5ms, 10ms}, false);
  MappingOverLink passes(orlenta);
  fm::ServiceRow row{"Orlenta temperature PV 10x47",
                     [&](fm::Link&) { orlenta.simulator.set_value(12, "10x47 37.5"); }, Ended::own};
  row.items = {passes.temperature_pv([] { return 37.0; })};
  row.others = {passes.temperature_sp([] { return 37.5; })};
  row.marks_bad = true;
  row.passes = 2;
  row.undo = [&](fm::Link&) { orlenta.simulator.set_value(12, "37.0 37.5"); };
  fm::run_service_case(passes, row);
}

// A reading that is not a number makes what it feeds bad, the other readings good.
TEST(IncubatorFaultMatrix, T24kRegistersWithoutANumberMarkWhatTheyFeedBad) {
  T24kLink t24k(false);
  t24k.simulator.set_float(0, 37.25f);
  t24k.simulator.set_float(32, 37.5f);
  t24k.simulator.set_float(12060, 1.0f);
  t24k.simulator.set_float(12070, 1.0f);
  MappingOverLink t24k_passes(t24k);
  fm::ServiceRow t24k_row{"T24k temperature NaN", [&](fm::Link&) { t24k.simulator.set_float(0, NAN); }, Ended::own};
  t24k_row.items = {t24k_passes.temperature_pv([] { return 37.25; })};
  t24k_row.others = {t24k_passes.temperature_sp([] { return 37.5; })};
  t24k_row.marks_bad = true;
  t24k_row.passes = 2;
  t24k_row.undo = [&](fm::Link&) { t24k.simulator.set_float(0, 37.25f); };
  fm::run_service_case(t24k_passes, t24k_row);

  // A NaN set point: the set point bad, the process value read on.
  fm::ServiceRow set_point{"T24k set point NaN", [&](fm::Link&) { t24k.simulator.set_float(32, NAN); }, Ended::own};
  set_point.items = {t24k_passes.temperature_sp([] { return 37.5; })};
  set_point.others = {t24k_passes.temperature_pv([] { return 37.25; })};
  set_point.marks_bad = true;
  set_point.passes = 2;
  set_point.undo = [&](fm::Link&) { t24k.simulator.set_float(32, 37.5f); };
  fm::run_service_case(t24k_passes, set_point);
}

// Replies late by up to ten time-outs during the passes: every value in the model answers a
// request of its own pass; a device unplugged in the middle of a pass ends it as a lost device.
TEST(IncubatorFaultMatrix, PassesOverLateRepliesAndUnplug) {
  OrlentaLink orlenta;
  MappingOverLink passes(orlenta);
  const std::vector<fm::Item> counted = {
      {"Temperature PV", [&] { return fm::sample_of(passes.temperature().get_pv()); },
       [&](double value) { return passes.counted_in_pass(value); }},
      {"Temperature SP", [&] { return fm::sample_of(*passes.temperature().get_sp()); },
       [&](double value) { return passes.counted_in_pass(value - 0.5); }},
  };
  const auto late = [&](double factor) {
    fm::ServiceRow row{"late by " + std::to_string(factor) + " time-outs", fm::late(factor)};
    row.items = counted;
    row.late_by = factor;
    return row;
  };
  fm::ServiceRow unplugged{"unplugged in the middle of a pass", fm::unplug(), Ended::lost};
  unplugged.during = true;
  unplugged.gone = true;
  const std::vector<fm::ServiceRow> rows = {late(1.5), late(10), unplugged};
  for (const auto& row : rows) fm::run_service_case(passes, row);
}

}  // namespace
