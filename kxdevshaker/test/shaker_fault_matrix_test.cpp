// The shaker's fault matrix: the simulator behind the device-fault proxy, faults armed on the
// replies. Exchanges on the real link, passes of the mapping in process and the program itself.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "kx/device/shaker/shaker_device.hpp"
#include "kx/kxdevshaker/shaker_device_service.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "shaker_mapping.hpp"
#include "shaker_simulator.hpp"

namespace {

namespace im = kx::information_model;
namespace shaker = kx::device::shaker;
namespace fm = kx::testsupport::fault_matrix;
using fm::Ended;
using kx::testsupport::FaultProxy;
using kx::testsupport::PtyFaultProxy;
using namespace std::chrono_literals;

/// The shortened time-out of the matrix; one case runs at the service's own.
constexpr std::chrono::milliseconds TIMEOUT{100};
/// The doubt bound a shaker's line promises, in time-outs after its opening or a failure: the
/// latest answer a shaker sends is covered.
constexpr int DOUBT_TIMEOUTS = 12;

/// The measured values ("RV") with the speed and temperature given, the other fields fixed.
std::vector<std::string> measured(unsigned speed, double temperature) {
  std::ostringstream text;
  text << temperature;
  return {std::to_string(speed), text.str(), "50.0", "0.0", "1", "0"};
}

/// What passed the proxy, a line per chunk: its time, its direction and its bytes.
std::string traffic_of(const FaultProxy& proxy) {
  std::ostringstream text;
  const auto records = proxy.traffic();
  const auto first = records.empty() ? fm::Clock::time_point{} : records.front().time;
  for (const auto& record : records) {
    text << std::chrono::duration_cast<std::chrono::milliseconds>(record.time - first).count() << " ms "
         << (record.from_program ? "> " : "< ");
    for (const char c : record.bytes) {
      if (c == '\r') {
        text << "\\r";
      } else if (c == '\n') {
        text << "\\n";
      } else {
        text << (c == '\t' ? ' ' : c);
      }
    }
    text << '\n';
  }
  return text.str();
}

/// The shaker opened anew on the proxy to the simulator. The faulted exchange is "RV"; the
/// others are four commands in turn, each with a value of its own ("RV" a new speed after the
/// fault). With restarted, the shaker is closed after the faulted exchange and opened again at
/// once, as a service that ended on it and was started again, and every exchange is "RV" (as it is
/// with measured_only). The opening asks for the software version on the short time-out, which a
/// loaded machine can miss: it is made again then.
class ShakerLink : public fm::Link {
 public:
  ShakerLink(shaker::sim::ShakerSimulator& simulator, PtyFaultProxy& relay, std::chrono::milliseconds timeout,
             bool restarted = false)
      : simulator(simulator),
        relay(relay),
        line_timeout(timeout),
        restarted(restarted),
        device(fm::made<shaker::ShakerDevice>(relay.path(), timeout)) {
    simulator.set_fields("RV", measured(speed, 36.5));
    relay.clear_traffic();
  }

  FaultProxy& proxy() override { return relay; }
  std::chrono::milliseconds timeout() const override { return line_timeout; }
  // A second answer to the same line within twice the device's turnaround and 20 ms shows that
  // one of the two is late.
  std::optional<std::chrono::milliseconds> quiet_gap() const override { return 20ms; }
  std::chrono::milliseconds doubt_bound() const override { return DOUBT_TIMEOUTS * line_timeout; }
  fm::Outcome exchange(fm::Stage stage) override {
    try {
      if (restarted || measured_only || stage == fm::Stage::before || stage == fm::Stage::faulted || turn % 4 == 0) {
        ++turn;
        const shaker::Readings readings = device->getMeasuredValues();
        const auto& got = std::get<0>(readings);
        return own_if(got == speed && std::get<1>(readings) == 36.5F,
                      "speed " + (got.value ? std::to_string(*got.value) : got.text) + ", served " + std::to_string(speed));
      }
      switch (turn++ % 4) {
        case 1: return own_if(device->getAgitationSpeed() == 7U, "TA");
        case 2: return own_if(device->getTipSwitchSampleTime() == 9U, "?Z");
        default: return own_if(device->getTemperatureRTDCalibration() == 1000U, "?B");
      }
    } catch (const shaker::DeviceConnectionClosed& e) {
      return {Ended::lost, e.what()};
    } catch (const std::runtime_error& e) {
      return {Ended::failed, e.what()};
    }
  }
  void next_values() override {
    simulator.set_fields("RV", measured(++speed, 36.5));
    if (restarted) {
      device.reset();
      device = fm::made<shaker::ShakerDevice>(relay.path(), line_timeout);
    }
  }
  std::string traffic() const override { return traffic_of(relay); }

  shaker::ShakerDevice& shaker() { return *device; }

  /// Every exchange reads the measured values: a late or foreign answer of the faulted one meets
  /// an exchange that would take it.
  bool measured_only = false;

 private:
  static fm::Outcome own_if(bool own, std::string detail) { return {own ? Ended::own : Ended::foreign, std::move(detail)}; }

  shaker::sim::ShakerSimulator& simulator;
  PtyFaultProxy& relay;
  std::chrono::milliseconds line_timeout;
  bool restarted;
  std::unique_ptr<shaker::ShakerDevice> device;
  unsigned speed = 180;
  int turn = 0;
};

constexpr fm::Endings ANY = Ended::own | Ended::failed | Ended::lost;

const std::vector<fm::Row> ROWS = fm::late_rows(Ended::own, Ended::lost, {
    {"silent", fm::silent(), Ended::lost},
    // Bytes without a line end, without end: between them the answer may pass, or its echo has
    // them before it, or it never completes.
    {"noise without end", fm::noise("~#", 5ms), ANY},
    {"cut halfway", fm::cut(12), Ended::lost},
    {"corrupted echo", fm::corrupt(0, 0x20), Ended::failed},
    // The fourth field is not read.
    {"field of the wrong kind", fm::replace("RV\r180\t36.5\t50.0\t---\t1\t0\r\n"), Ended::own},
    // On a line just opened, the answer to an earlier opener's same line right behind the own:
    // one of the two is late, and the exchange is made again.
    {"an earlier answer right behind the own",
     fm::replace("RV\r180\t36.5\t50.0\t0.0\t1\t0\r\nRV\r1011\t21.5\t40.0\t0.0\t0\t0\r\n"), Ended::own},
    // At once a lost device, and so every exchange after.
    {"unplugged in the middle of an exchange", fm::unplug(), Ended::lost, 0, true, true},
});

class ShakerFaultMatrix : public ::testing::Test {
 protected:
  ShakerFaultMatrix() {
    sim.answer_any_line(true);
    sim.set_fields("TA", {"7"});
    sim.set_fields("?Z", {"9"});
    sim.set_fields("?B", {"1000"});
  }

  shaker::sim::ShakerSimulator sim;
};

// Each case on a shaker opened anew.
TEST_F(ShakerFaultMatrix, Exchanges) {
  PtyFaultProxy proxy(sim.path());
  for (const fm::Row& row : ROWS) {
    try {
      ShakerLink link(sim, proxy, TIMEOUT);
      fm::run_case(link, row);
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.name << ": open: " << e.what() << "\n" << traffic_of(proxy);
    }
  }
}

// The line rule: on a line in step (its opening's doubt waited out), stray bytes before the
// command put it in doubt, so that a foreign answer right behind the command is passed over as a
// second copy comes and the exchange is made again, with its own answer; an answer one time-out
// short of the doubt bound after a failure that goes into an exchange is refused the same way.
TEST_F(ShakerFaultMatrix, LineRule) {
  PtyFaultProxy proxy(sim.path());
  ShakerLink link(sim, proxy, TIMEOUT);
  link.measured_only = true;
  fm::exchange_until_in_step(link, fm::Clock::now(), Ended::failed | Ended::lost);
  fm::run_case(link, {"in step: stray bytes, then a foreign answer behind the command",
                      fm::stray_then_foreign("TA\r7\r\n", "RV\r1011\t21.5\t40.0\t0.0\t0\t0\r\n"), Ended::own});
  fm::run_case(link, fm::short_of_bound(link, Ended::lost));
}

// A service that ended on a time-out while its "RV" was still to be answered (10 time-outs late)
// and was started again at once: the new line takes none of the answer to its predecessor.
TEST_F(ShakerFaultMatrix, RestartedWhileAnAnswerIsOutstanding) {
  PtyFaultProxy proxy(sim.path());
  ShakerLink link(sim, proxy, TIMEOUT, true);
  fm::run_case(link, {"restarted while an answer is outstanding", fm::late(10), Ended::lost, 10.0});
}

// The service's own time-out: a silent shaker ends the exchange after one second, not three.
TEST_F(ShakerFaultMatrix, SilentAtTheRealTimeout) {
  PtyFaultProxy proxy(sim.path());
  ShakerLink link(sim, proxy, kx::gateway::SHAKER_LINE_TIMEOUT);
  const fm::Faulted faulted = fm::run_case(link, {"silent", fm::silent(), Ended::lost});
  EXPECT_GE(faulted.took, kx::gateway::SHAKER_LINE_TIMEOUT - 50ms);
}

// The service's passes in process on the real link, the measured speed and temperature new in
// every pass: a pass with a late reply fails (the service ends on it as on a lost shaker), one
// with a bad field goes on with that value bad; no value of a late reply reaches the model or the
// real-time data.
class ShakerPasses : public fm::Service {
 public:
  ShakerPasses(shaker::sim::ShakerSimulator& simulator, ShakerLink& link)
      : simulator(simulator), shaker_link(link) {
    logger->set_pattern("%l %v");
  }

  fm::Link& link() override { return shaker_link; }
  fm::Outcome pass() override {
    try {
      mapping.pass(system, events, real_time);
      return {Ended::own, ""};
    } catch (const shaker::DeviceConnectionClosed& e) {
      return {Ended::lost, e.what()};
    } catch (const std::runtime_error& e) {
      return {Ended::failed, e.what()};
    }
  }
  std::size_t warnings() const override {
    std::size_t lines = 0;
    for (const std::string& line : sink->last_formatted()) lines += line.rfind("warning ", 0) == 0 ? 1 : 0;
    return lines;
  }
  // The pass's first exchange takes the fault; the others are whole.
  std::chrono::milliseconds pass_deadline() const override { return TIMEOUT + 150ms + 200ms; }
  void next_values() override {
    ++speed;
    temperature += 1.0;
    simulator.set_fields("RV", measured(speed, temperature));
  }

  im::pattern::unit::ControlFunction<double> function(const char* name) {
    return system.get_units()->get_unit(im::Name(serial)).get_functions()->get_typed_function<
        im::pattern::unit::ControlFunction<double>>(im::Name(name));
  }
  /// The function's process value, the device's own when it is what the simulator serves now.
  fm::Item pv(const char* name, std::function<double()> served) {
    return {std::string(name) + " PV", [this, name] { return fm::sample_of(function(name).get_pv()); },
            [served = std::move(served)](double value) { return value == served(); }};
  }
  /// The real-time entry's value; bad while it is withdrawn, so that nothing goes out (the
  /// value it held before stands for the last good one).
  fm::Item entry(const char* key, std::function<double()> served) {
    auto held = std::make_shared<double>(0.0);
    return {std::string(key) + " entry",
            [this, key, held] {
              const auto& value = real_time.entry(key).value;
              if (!value) return fm::Sample{fm::Quality::bad, *held};
              const auto* integer = std::get_if<std::int32_t>(&*value);
              *held = integer != nullptr ? static_cast<double>(*integer) : std::get<double>(*value);
              return fm::Sample{fm::Quality::good, *held};
            },
            [served = std::move(served)](double value) { return value == served(); }};
  }
  /// The measured values with the speed and temperature fields as given.
  std::string reading(const std::string& speed_field, const std::string& temperature_field) const {
    return "RV\r" + speed_field + "\t" + temperature_field + "\t50.0\t0.0\t1\t0\r\n";
  }

  shaker::sim::ShakerSimulator& simulator;
  ShakerLink& shaker_link;
  const std::string serial = "ZQ12SIM00001";
  std::shared_ptr<kx::testsupport::SimulatedClock> clock = std::make_shared<kx::testsupport::SimulatedClock>();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("shaker_fault_matrix", sink);
  kx::gateway::ShakerMapping mapping{shaker_link.shaker(), serial, "ZQ12", "Tavrino 12 Shaker", clock, logger};
  im::pattern::System system;
  kx::gateway::RealTimeData real_time{serial};
  kx::testsupport::RecordingEvents events;
  unsigned speed = 180;
  double temperature = 36.5;
};

/// The service's passes on a line of their own, started while the shaker holds profile 3 paused in
/// its second step, which then runs on: the model built and two passes made, on the matrix's short
/// time-out.
struct PassesBench {
  explicit PassesBench(shaker::sim::ShakerSimulator* device) : simulator(*device) {
    for (const char* step : {"set PR 3 1 3 1 0.0 0 0.0 1 30 0 0", "set PR 3 2 3 2 0.0 0 0.0 0 45 0 0",
                             "set PR 3 3 3 3 0.0 0 0.0 0 0 0 0"}) {
      if (!simulator.control(step)) throw std::runtime_error(std::string("the simulator refused ") + step);
    }
    simulator.set_fields("PM", {"0", "3", "2"});
    passes.mapping.build(passes.system, passes.events, passes.real_time, [](im::pattern::System&, bool) {},
                         [this] { pass(); });
    simulator.set_fields("PM", {"1", "3", "2"});
    passes.clock->advance(2s);
    pass();
    pass();
  }
  void pass() { passes.mapping.pass(passes.system, passes.events, passes.real_time); }

  shaker::sim::ShakerSimulator& simulator;
  PtyFaultProxy proxy{simulator.path()};
  ShakerLink link{simulator, proxy, TIMEOUT};
  ShakerPasses passes{simulator, link};
};

TEST_F(ShakerFaultMatrix, PassesOfTheService) {
  const auto bench = fm::made<PassesBench>(&sim);
  ShakerPasses& passes = bench->passes;
  im::pattern::unit::ActiveProgram active =
      passes.system.get_units()->get_unit(im::Name(passes.serial)).get_programming()->get_active_program();
  EXPECT_EQ(active.get_name().get(), "Program 3");
  EXPECT_EQ(active.get_program_runtime().get_or_create().get().count(), 2000);

  // A profile taken up paused that runs on is shown running.
  EXPECT_EQ(active.get_state().get(), im::symbol_list::ACTIVE_PROGRAM_STATE::Running);
  sim.set_fields("PM", {"0", "0", "0"});

  const auto served_speed = [&] { return static_cast<double>(passes.speed); };
  const auto served_temperature = [&] { return passes.temperature; };
  const std::vector<fm::Item> speed = {passes.pv("Agitation", served_speed), passes.entry("agitation", served_speed)};
  const std::vector<fm::Item> temperature = {passes.pv("Temperature", served_temperature),
                                             passes.entry("temperature", served_temperature)};
  const auto row = [&](std::string name, std::function<void(fm::Link&)> arm, fm::Endings ends, double late_by) {
    fm::ServiceRow made{std::move(name), std::move(arm), ends};
    made.items = temperature;
    made.others = speed;
    made.late_by = late_by;
    return made;
  };
  // A reply whose speed or temperature field holds no number of its range, in every pass while
  // the fault lasts: what it feeds is bad, withdrawn from the real-time data and warned about once;
  // the other field stands.
  const auto bad_field = [&](std::string name, bool speed_field, std::string text) {
    fm::ServiceRow made = row(std::move(name), [&passes, speed_field, text](fm::Link& l) {
      l.proxy().replace_next(speed_field ? passes.reading(text, std::to_string(passes.temperature))
                                         : passes.reading(std::to_string(passes.speed), text));
    }, Ended::own, 0);
    if (speed_field) std::swap(made.items, made.others);
    made.marks_bad = true;
    made.each_pass = true;
    made.passes = 2;
    return made;
  };
  const fm::ServiceRow rows[] = {
      row("late 0.5x", fm::late(0.5), Ended::own, 0.5),
      row("late 1.5x", fm::late(1.5), Ended::lost, 1.5),
      // Just after a late reply a wrong echo is passed over as a foreign line: the pass then
      // ends at the deadline.
      row("corrupted echo", fm::corrupt(1, 0x20), Ended::failed | Ended::lost, 0),
      bad_field("field of the wrong kind", false, "x"),
      bad_field("temperature NaN", false, "nan"),
      bad_field("temperature beyond the float range", false, "1e999"),
      bad_field("speed beyond the unsigned range", true, "99999999999"),
      bad_field("negative speed", true, "-5"),
  };
  for (const auto& r : rows) fm::run_service_case(passes, r);
}

}  // namespace
