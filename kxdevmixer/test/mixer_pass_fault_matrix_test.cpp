// The mixer's polling passes over a mixer that misbehaves: the mapping on the front on the fake
// bus, through the fault proxy, to the simulator running a programme. Every row: while the fault
// lasts, each model item the faulted exchange feeds reads bad (never good with a time or limit
// the mixer did not send), with one warning per item; the others stay good with their own
// values; after it, every item is good with its own value again.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/fed_items.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "mixer_fault_link.hpp"
#include "mixer_mapping.hpp"

namespace {

namespace im = kx::information_model;
namespace fm = kx::testsupport::fault_matrix;
using fm::Ended;
using kx::device::mixer::test::MixerLink;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A programme running its second step of two, each of 60 s: 20 s of this step run, 20 s left.
// The times the passes show follow from them.
const std::vector<std::string> RUNNING_PROGRAMME = {
    "set 24 u16@4 1",     "set 151 u16@4 1",    "set 59 u16@4 3000",   "set 58 f32@4 10",   "set 57 f32@4 99",
    "set 122 f32@4 37",   "set 310 f32@4 36",   "set 173 u16@6 1",     "set 175 f32@6 133.25",
    "set 152 u16@4 1",    "set 322 u8@4 1",     "set name lid L7",     "set 216 f32@4 30.5", "set 219 u16@6 1",
    "set 221 f32@6 110.5", "set 314 u16@4 2",   "set 16 u16@4 1",      "set 313 u32@6 60",  "set 17 u32@6 20",
    "set 311 u32@6 60",   "set 312 u32@6 40",   "set 15 u32@4 20",     "set 359 u8@8 1",    "set 359 u8@9 1",
    "set 359 u8@11 1"};
constexpr double BLOCK_ALARM = 133.25;
constexpr double LID_ALARM = 110.5;
constexpr double BLOCK_TEMPERATURE = 36.0;
constexpr double LID_TEMPERATURE = 30.5;
// Milliseconds: the step's duration and runtime, the programme's runtime (step 1 and 40 s of 2).
constexpr double STEP_DURATION = 60000;
constexpr double STEP_RUNTIME = 40000;
constexpr double PROGRAMME_RUNTIME = 100000;

// A pass makes some 60 exchanges, each of which must end in time on a loaded machine; a failed one
// costs the whole time-out.
constexpr milliseconds EXCHANGE_TIMEOUT = 500ms;
// Six sends of a reply, 600 ms in all.
constexpr milliseconds MIXER_REPLY_WAIT = 100ms;

// The mapping's passes over the link: the model in memory, the mapping's warnings in a ring buffer.
class MixerPasses : public fm::Service {
 public:
  explicit MixerPasses(milliseconds timeout = EXCHANGE_TIMEOUT) : mixer(timeout), readings(*mixer.front) {
    // The mixer repeats an unacknowledged reply for longer than an exchange's time-out, as with its
    // own wait: a pass that a loaded machine holds up for some 300 ms still gets the reply.
    mixer.simulator.set_reply_timeout(MIXER_REPLY_WAIT);
    for (const std::string& line : RUNNING_PROGRAMME) EXPECT_TRUE(mixer.simulator.control(line)) << line;
    const std::lock_guard<im::pattern::System> lock(system);
    mapping.build(system, events, real_time, [](im::pattern::System&, bool) {});
  }

  fm::Link& link() override { return mixer; }

  fm::Outcome pass() override {
    const std::lock_guard<im::pattern::System> lock(system);
    try {
      mapping.pass(system, events, real_time);
    } catch (const kx::device::mixer::DeviceConnectionClosed& e) {
      return {Ended::lost, e.what()};
    } catch (const std::exception& e) {
      return {Ended::unexpected, std::string(typeid(e).name()) + ": " + e.what()};
    }
    return {Ended::own, ""};
  }

  std::size_t warnings() const override { return kx::testsupport::warnings_of(*sink).size(); }

  // A pass with up to five failed exchanges (a step's duration is read five times), well within
  // the heartbeat's interval.
  milliseconds pass_deadline() const override { return 5 * mixer.timeout() + 2s; }

  im::pattern::unit::Unit unit() { return (*system.get_units()).get_unit(im::Name(kx::device::mixer::test::SERIAL)); }
  im::pattern::unit::ControlFunction<double> function(const std::string& name) {
    return (*unit().get_functions()).get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name(name));
  }
  im::pattern::unit::ActiveProgram program() { return unit().get_programming()->get_active_program(); }
  im::pattern::unit::TimerFunction timer() {
    return im::pattern::unit::TimerFunction((*unit().get_functions()).get_function(im::Name("Time")).get_domain());
  }

  /// A variable whose value is the mixer's own when it is this one.
  template <typename Read>
  fm::Item item(std::string name, Read read, double own) {
    return {std::move(name), std::move(read), [own](double value) { return value == own; }};
  }
  /// A duration as milliseconds.
  template <typename Variable>
  static fm::Sample duration(const Variable& variable) {
    return {fm::grade(variable.get_quality()), static_cast<double>(variable.get().count())};
  }

  fm::Item time_sp() { return item("Time SP", [this] { return duration(timer().get_sp()); }, STEP_DURATION); }
  fm::Item time_pv() { return item("Time PV", [this] { return duration(timer().get_pv()); }, STEP_RUNTIME); }
  fm::Item display_mode() {
    return item("Time DisplayMode",
                [this] {
                  const auto mode = timer().get_display_mode();
                  return fm::Sample{fm::grade(mode.get_quality()), static_cast<double>(static_cast<int>(mode.get()))};
                },
                static_cast<int>(im::symbol_list::TIMER_DISPLAY_MODE::Down));
  }
  fm::Item step_duration() {
    return item("StepDuration", [this] { return duration(*program().get_step_duration()); }, STEP_DURATION);
  }
  fm::Item step_runtime() {
    return item("StepRuntime", [this] { return duration(*program().get_step_runtime()); }, STEP_RUNTIME);
  }
  fm::Item programme_runtime() {
    return item("ProgramRuntime", [this] { return duration(*program().get_program_runtime()); }, PROGRAMME_RUNTIME);
  }
  fm::Item block_alarm() {
    return item("Temperature AlarmHigh",
                [this] { return fm::sample_of(*function("Temperature").get_alarm_monitor()->get_alarm_high()); },
                BLOCK_ALARM);
  }
  fm::Item lid_alarm() {
    return item("LidTemperature AlarmHigh",
                [this] { return fm::sample_of(*function("LidTemperature").get_alarm_monitor()->get_alarm_high()); },
                LID_ALARM);
  }
  fm::Item block_temperature() {
    return item("Temperature PV", [this] { return fm::sample_of(function("Temperature").get_pv()); },
                BLOCK_TEMPERATURE);
  }
  fm::Item lid_temperature() {
    return item("LidTemperature PV", [this] { return fm::sample_of(function("LidTemperature").get_pv()); },
                LID_TEMPERATURE);
  }

  MixerLink mixer;
  kx::gateway::MixerFrontReadings readings;
  im::pattern::System system;
  kx::gateway::RealTimeData real_time{kx::device::mixer::test::SERIAL};
  kx::testsupport::RecordingEvents events;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  kx::gateway::MixerMapping mapping{readings, [this] {
                                      auto logger = std::make_shared<spdlog::logger>("mixer_pass_fault_matrix", sink);
                                      logger->set_pattern("%l %v");
                                      return logger;
                                    }()};
};

struct Case {
  const char* name;
  // The simulator's control lines (separated by "; ") that make the fault, and those that undo it.
  std::string fault;
  std::string undo;
  // The items the faulted exchange feeds, and some it must leave alone.
  std::function<std::vector<fm::Item>(MixerPasses&)> items;
  std::function<std::vector<fm::Item>(MixerPasses&)> others;
  // Warnings while it lasts: one per quantity it feeds (some not among the items, such as the
  // programme's duration, which is uncertain at best). None: the items stay good with their own
  // values.
  std::size_t warnings;
  milliseconds timeout = EXCHANGE_TIMEOUT;
  // Arms the fault in place of the control line.
  std::function<void(MixerPasses&)> arm = nullptr;
  // Armed again before each pass under the fault.
  bool each_pass = false;
};

const auto TEMPERATURES = [](MixerPasses& p) {
  return std::vector<fm::Item>{p.block_temperature(), p.lid_temperature()};
};

// A lenient exchange that fails (here: its request taken, but not answered) leaves its time not
// read; what it feeds is bad, the pass goes on.
const Case CASES[] = {
    {"TimeLeftNotAnswered", "ignore 15", "answer 15",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.time_pv(), p.step_runtime()}; }, TEMPERATURES, 2},
    {"StepRuntimeNotAnswered", "ignore 17", "answer 17",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.programme_runtime()}; }, TEMPERATURES, 1},
    {"StepDurationNotAnswered", "ignore 313", "answer 313",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.programme_runtime()}; }, TEMPERATURES, 2},
    {"CurrentStepDurationNotAnswered", "ignore 311", "answer 311",
     [](MixerPasses& p) {
       return std::vector<fm::Item>{p.time_sp(), p.display_mode(), p.step_duration(), p.time_pv(), p.step_runtime()};
     },
     TEMPERATURES, 5},
    {"CurrentStepRuntimeNotAnswered", "ignore 312", "answer 312",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.time_pv(), p.step_runtime()}; }, TEMPERATURES, 2},
    // The programme in its first step, unlimited (as every step, so the programme's duration
    // reads that step's duration first and stops), the programme runtime's first read of it lost
    // in each pass: whether the step is unlimited is open, and what the reads after it bring rests
    // on nothing. Never a time the mixer did not send (the duration less the step's runtime).
    {"UnlimitedCurrentStepFirstDurationNotAnswered", "set 16 u16@4 0; set 313 u32@6 0xFFFFFFFF; ignore-nth 313 2",
     "answer 313; set 313 u32@6 60; set 16 u16@4 1",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.programme_runtime()}; },
     [](MixerPasses& p) { return std::vector<fm::Item>{p.time_sp(), p.time_pv(), p.block_temperature()}; }, 1,
     EXCHANGE_TIMEOUT, nullptr, true},
    // An alarm limit that is no number.
    {"BlockAlarmLimitNaN", "set 175 f32@6 nan", "set 175 f32@6 133.25",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.block_alarm()}; },
     [](MixerPasses& p) { return std::vector<fm::Item>{p.block_temperature(), p.lid_alarm()}; }, 1},
    {"LidAlarmLimitNaN", "set 221 f32@6 nan", "set 221 f32@6 110.5",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.lid_alarm()}; },
     [](MixerPasses& p) { return std::vector<fm::Item>{p.lid_temperature(), p.block_alarm()}; }, 1},
    // A lost acknowledgement costs its half-second wait, and the exchange gets its own reply: a
    // strict read goes on, a lenient one is read.
    {"BlockTemperatureAcknowledgementLost", "drop-ack 310", "",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.block_temperature()}; },
     [](MixerPasses& p) { return std::vector<fm::Item>{p.lid_temperature()}; }, 0,
     kx::device::mixer::CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT},
    {"StepRuntimeAcknowledgementLost", "drop-ack 17", "",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.programme_runtime()}; }, TEMPERATURES, 0,
     kx::device::mixer::CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT},
    // After a failed exchange of the step runtime its replies are in doubt: the reply to an
    // earlier request (99 s) right behind the acknowledgement, the request's own behind it, is
    // not taken.
    {"StaleReplyAfterTheAcknowledgementInDoubt", "", "",
     [](MixerPasses& p) { return std::vector<fm::Item>{p.programme_runtime()}; }, TEMPERATURES, 0, EXCHANGE_TIMEOUT,
     [](MixerPasses& p) {
       auto& simulator = p.mixer.simulator;
       EXPECT_TRUE(simulator.control("set 17 u32@6 99"));
       EXPECT_EQ(p.mixer.front->getStepRuntime(2), std::chrono::seconds(99));
       // A late reply seen and dropped ends the doubt of the line's opening.
       EXPECT_TRUE(simulator.control("stale"));
       EXPECT_EQ(p.mixer.front->getSerial(), kx::device::mixer::test::SERIAL);
       EXPECT_TRUE(simulator.control("set 17 u32@6 20"));
       EXPECT_TRUE(simulator.control("ignore 17"));
       EXPECT_EQ(p.mixer.front->getStepRuntime(2), std::nullopt);
       EXPECT_TRUE(simulator.control("answer 17"));
       EXPECT_TRUE(simulator.control("stale-after 17"));
     }},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MixerPassFaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(MixerPassFaultMatrix, WhatTheFaultedExchangeFeedsIsBadWhileItLasts) {
  const Case& c = GetParam();
  const auto bench = fm::made<MixerPasses>(c.timeout);
  MixerPasses& passes = *bench;
  const auto control = [&passes](const std::string& line) -> std::function<void(fm::Link&)> {
    return [&passes, line](fm::Link&) {
      std::size_t from = 0;
      while (from < line.size()) {
        const std::size_t end = std::min(line.find("; ", from), line.size());
        const std::string one = line.substr(from, end - from);
        EXPECT_TRUE(passes.mixer.simulator.control(one)) << one;
        from = end + 2;
      }
    };
  };
  const auto arm = c.arm;
  fm::ServiceRow row{c.name, arm ? [&passes, arm](fm::Link&) { arm(passes); } : control(c.fault), Ended::own};
  row.items = c.items(passes);
  row.others = c.others(passes);
  row.each_pass = c.each_pass;
  row.marks_bad = c.warnings > 0;
  row.warnings = c.warnings;
  row.undo = control(c.undo);
  fm::run_service_case(passes, row);
}

INSTANTIATE_TEST_SUITE_P(Faults, MixerPassFaultMatrix, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
