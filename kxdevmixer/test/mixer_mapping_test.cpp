// The mixer's model building and polling passes against a fake mixer and a model in memory.
#include <chrono>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "fake_mixer.hpp"
#include "mixer_mapping.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"
#include "kx/information_model/pattern/component/preventive_maintenance.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "scripted_mixer.hpp"

namespace {

namespace im = kx::information_model;
using im::symbol_list::ACTIVE_PROGRAM_STATE;
using im::symbol_list::QUALITY;
using im::symbol_list::UNIT_STATE;
using kx::gateway::RealTimeDuration;
using kx::gateway::RealTimeValue;
using std::chrono::seconds;

// Fixture that owns a FakeMixer, a logger writing into log_text, an empty System, real-time data
// and recorded events; build() makes a new mapping and runs its build step, poll() runs one pass,
// and the helpers read the model back by the fake's serial.
class MixerMappingTest : public ::testing::Test {
 protected:
  // Builds over the fake itself, so fields set on fake before this call shape the first model.
  void build() { build(fake); }
  void build(kx::gateway::MixerReadings& readings) {
    // Replaces any earlier mapping; taking the readings as a parameter lets a test build over a
    // front on a scripted mixer instead of the fake.
    mapping = std::make_unique<kx::gateway::MixerMapping>(readings, log);
    // The activation callback only counts calls; the first test expects exactly one per build.
    mapping->build(system, events, real_time, [this](im::pattern::System&, bool) { ++activations; });
  }
  // Needs build() first, since mapping is a null unique_ptr until then; each pass writes into the
  // same system, events and real_time.
  void poll() { mapping->pass(system, events, real_time); }

  // Unit and device are looked up by fake.serial, so changing the serial between builds changes
  // which nodes every helper below reads.
  im::Name name() const { return im::Name(fake.serial); }
  // Each helper fetches afresh from system, so it sees a system that was replaced and rebuilt.
  im::pattern::unit::Unit unit() { return system.get_units()->get_unit(name()); }
  im::pattern::component::Device device() { return system.get_devices()->get_device(name()); }
  UNIT_STATE unit_state() { return unit().get_unit_state().get(); }
  // Taken by value on each call, so a function added or removed by the latest pass is seen.
  im::pattern::unit::Functions functions() { return *unit().get_functions(); }
  bool has_function(const std::string& function) { return functions().has_function(im::Name(function)); }
  // Reads the named function as a ControlFunction<double>; used for Mixer, Temperature and
  // LidTemperature.
  im::pattern::unit::ControlFunction<double> function(const std::string& function) {
    return functions().get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name(function));
  }
  im::pattern::unit::ActiveProgram program() { return unit().get_programming()->get_active_program(); }
  // Key and installed functions are lists of relative paths such as "../Functions/Mixer".
  std::vector<im::Path> key_functions() { return unit().get_general().get_key_functions().get(); }
  std::vector<im::Path> installed_functions() { return unit().get_general().get_installed_functions().get(); }
  // True when the path is in the unit's key functions right now; the tests use it to see functions
  // join and leave that list.
  bool is_key(const std::string& path) {
    const auto keys = key_functions();
    return std::find(keys.begin(), keys.end(), im::Path(path)) != keys.end();
  }
  /// The mixer's own events since the last call, as "type id|message".
  std::vector<std::string> mixer_events() {
    // Only events recorded after the previous call are scanned; seen_events is the cursor.
    std::vector<std::string> found;
    for (std::size_t i = seen_events; i < events.events.size(); ++i) {
      // rfind with position 0 is a prefix test: only type ids beginning with "960x" count as the
      // mixer's own.
      if (events.events[i].type_id.rfind("960x", 0) == 0) {
        found.push_back(events.events[i].type_id + "|" + events.events[i].message);
      }
    }
    // The cursor moves past everything, matching or not, so a second call with no new events
    // returns an empty list.
    seen_events = events.events.size();
    return found;
  }

  /// Occurrences of text in the log so far.
  std::size_t logged(const std::string& text) const {
    std::size_t count = 0;
    // The whole log so far; nothing clears it between polls except the explicit log_text.str("")
    // in one test.
    const std::string all = log_text.str();
    // Searching on from at + 1 counts overlapping matches too; each warning text in these tests is
    // long and distinct, so a count of 1 means logged once.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // Tests set its fields before build() or poll(); each pass reads whatever they hold then.
  kx::gateway::test::FakeMixer fake;
  std::ostringstream log_text;
  // Single-threaded ostream sink, so log_text holds every message the mapping logs.
  std::shared_ptr<spdlog::logger> log =
      std::make_shared<spdlog::logger>("mixer_test", std::make_shared<spdlog::sinks::ostream_sink_st>(log_text));
  // Held so later polls reuse the mapping that build() made; reset only in the scripted-mixer
  // test.
  std::unique_ptr<kx::gateway::MixerMapping> mapping;
  // Tests assign a fresh System before a rebuild so nothing from the earlier model remains.
  im::pattern::System system;
  // Entries such as "mixer", "timer" and "block_temperature" are read from this after a build or
  // pass.
  kx::gateway::RealTimeData real_time{"9608XY1234"};
  kx::testsupport::RecordingEvents events;
  // Index into events.events of the first event mixer_events() has not yet returned.
  std::size_t seen_events = 0;
  // Bumped by the activation callback passed to build.
  int activations = 0;
};

// Functions, entries and catalogue follow the model number; the maintenance item the firmware.
TEST_F(MixerMappingTest, ModelPerModelNumberAndFirmware) {
  // One row per model number and firmware: the expected installed functions, catalogue id,
  // real-time entries and whether a maintenance item exists.
  const struct {
    std::string serial;
    std::string firmware;
    std::vector<im::Path> functions;
    std::string catalog;
    bool mixer_entry;
    bool timer_entry;
    bool maintenance;
  } cases[] = {
      {"9608XY1234", "3.5.0.0", {im::Path("../Functions/Mixer"), im::Path("../Functions/Time")}, "Pallumer C", true,
       true, true},
      {"9606AB0001", "2.1.1.1", {im::Path("../Functions/Time")}, "Quillast C", false, true, true},
      {"9602AB0002", "2.1.1.0", {im::Path("../Functions/Mixer")}, "Pallumer F", true, false, false},
      {"9677AB0003", "2.0.9.9-ff", {im::Path("../Functions/Mixer")}, "Pallumer F", true, false, false},
  };
  // All rows share one fixture, so each iteration resets system, real-time entries and the
  // activation count before building.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial + " " + c.firmware);
    fake.serial = c.serial;
    fake.firmware = c.firmware;
    system = im::pattern::System();
    // Without clearing, entries from the previous row would stay and break the count checks below.
    real_time.entries.clear();
    activations = 0;
    build();
    // One activation per build, whatever the model.
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(installed_functions(), c.functions);
    // The key functions equal the installed ones for all four rows.
    EXPECT_EQ(key_functions(), c.functions);
    // The unit classes are the same for every row.
    EXPECT_EQ(unit().get_general().get_classes().get(),
              (std::vector<std::string>{"http://schemas.korvalune.com/unitclass/mixer-heater",
                                        "http://schemas.korvalune.com/unitclass/mixer-heater/mixer",
                                        "http://schemas.korvalune.com/unitclass/mixer-heater/mixer/cooled-heated"}));
    // Device and unit carry the same catalogue id.
    EXPECT_EQ((*device().get_event_catalog()->get_id()).get(), c.catalog);
    EXPECT_EQ((*unit().get_event_catalog()->get_id()).get(), c.catalog);
    EXPECT_EQ(device().get_item_name().get(), fake.getTypename() + " device");
    EXPECT_EQ(unit().get_item_name().get(), fake.getTypename() + " unit");
    EXPECT_EQ(real_time.entries.count("mixer"), c.mixer_entry ? 1u : 0u);
    EXPECT_EQ(real_time.entries.count("timer"), c.timer_entry ? 1u : 0u);
    EXPECT_EQ(device().get_preventive_maintenance().has_value(), c.maintenance);
    if (c.maintenance) {
      EXPECT_EQ(device().get_preventive_maintenance()->get_item_name().get(), "Service");
      EXPECT_EQ(device().get_maintenance_and_qualification().get_key_preventive_maintenances().get(),
                std::vector<im::Path>{im::Path("..")});
    }
    // Present in every row, including those without a maintenance item.
    EXPECT_EQ(device().get_service_information()->get_total_operation_time()->get(), im::Duration(3600000));
  }
  // A firmware string that is not a dotted version makes build throw std::invalid_argument.
  EXPECT_THROW(
      {
        fake.firmware = "three";
        system = im::pattern::System();
        build();
      },
      std::invalid_argument);
}

TEST_F(MixerMappingTest, UnitStateRows) {
  // Built once; the rows run in order on the same mapping, so each row's pass follows the previous
  // row's state.
  build();
  // Each row sets status, block presence, programme, temperature control, block temperature and
  // target, then expects one unit state.
  const struct {
    int status;
    bool block;
    unsigned short programme;
    bool control;
    double temperature;
    double target;
    UNIT_STATE expected;
  } cases[] = {
      {4, true, 1, true, 25, 25, UNIT_STATE::Error},
      {4, false, 0, true, 25, 25, UNIT_STATE::Error},
      {1, false, 1, true, 20, 25, UNIT_STATE::Idle},
      {3, true, 1, true, 20, 25, UNIT_STATE::Paused},
      {1, true, 1, true, 20, 25, UNIT_STATE::AutomaticallyRunning},
      {2, true, 1, false, 20, 25, UNIT_STATE::ManuallyRunning},
      {1, true, 0, false, 20, 25, UNIT_STATE::ManuallyRunning},
      {0, true, 0, false, 20, 25, UNIT_STATE::Idle},
      {0, true, 0, true, 37, 37, UNIT_STATE::Done},
      {0, true, 0, true, 4, 2, UNIT_STATE::Done},
      {0, true, 0, true, 36, 37, UNIT_STATE::ManuallyRunning},
  };
  // Status 4 gives Error whatever the block or programme; rows with status 0 give Done for 37/37
  // and 4/2 but ManuallyRunning for 36/37.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.temperature) + " " + std::to_string(c.target));
    fake.status = c.status;
    fake.block_attached = c.block;
    fake.programme = c.programme;
    fake.temperature_control = c.control;
    fake.block_temperature = c.temperature;
    fake.block_target = c.target;
    poll();
    EXPECT_EQ(unit_state(), c.expected);
  }
}

// Rows in seconds: interval 3600000 with next 180000 is 5% left (180000 / 3600000 × 100),
// Marginal; 0 left is Bad; 1800000 left is 50%, Good.
TEST_F(MixerMappingTest, MaintenanceReadiness) {
  const struct {
    std::int64_t interval;
    std::int64_t next;
    double margin;
    im::symbol_list::OPERATIONAL_READINESS readiness;
  } cases[] = {
      {3600000, 180000, 5.0, im::symbol_list::OPERATIONAL_READINESS::Marginal},
      {3600000, 0, 0.0, im::symbol_list::OPERATIONAL_READINESS::Bad},
      {3600000, 1800000, 50.0, im::symbol_list::OPERATIONAL_READINESS::Good},
  };
  // One build; each row is a pass on the same model.
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    // The fake reports maintenance times in seconds; the model holds milliseconds, hence the ×
    // 1000 checks below.
    fake.maintenance_interval = seconds(c.interval);
    fake.maintenance_next = seconds(c.next);
    poll();
    im::pattern::component::PreventiveMaintenance maintenance = *device().get_preventive_maintenance();
    EXPECT_DOUBLE_EQ(maintenance.get_operation_time_margin().get(), c.margin);
    EXPECT_TRUE(maintenance.get_operation_time_enabled().get());
    EXPECT_EQ(maintenance.get_operation_time_interval().get(), im::Duration(c.interval * 1000));
    EXPECT_EQ(maintenance.get_operation_time_reminder_interval().get(),
              std::vector<im::Duration>{im::Duration(c.interval / 2 * 1000)});
    EXPECT_EQ(device().get_operational_readiness().get(), c.readiness);
    EXPECT_EQ(device().get_operational_readiness().get_quality(), QUALITY::good);
    // Device readiness, its aggregate and the key aggregate in maintenance all carry the same
    // value.
    EXPECT_EQ(device().get_aggregate_operational_readiness().get(), c.readiness);
    EXPECT_EQ(device().get_maintenance_and_qualification().get_key_aggregate_operational_readiness().get(),
              c.readiness);
  }
  // An interval of 0 turns maintenance off: not enabled, and readiness marked badNotConnected.
  fake.maintenance_interval = seconds(0);
  poll();
  EXPECT_FALSE(device().get_preventive_maintenance()->get_operation_time_enabled().get());
  EXPECT_EQ(device().get_operational_readiness().get_quality(), QUALITY::badNotConnected);

  // Firmware 2.1.1.0 keeps no maintenance values, and its passes still update the unit.
  fake.firmware = "2.1.1.0";
  fake.maintenance_interval = seconds(3600000);
  system = im::pattern::System();
  build();
  fake.status = 2;
  poll();
  EXPECT_FALSE(device().get_preventive_maintenance().has_value());
  EXPECT_EQ(unit_state(), UNIT_STATE::ManuallyRunning);
}

// Status 2 with 1200 rpm: the Mixer function shows PV 1200, SP 1000 and a maximum of 3000, and the
// real-time entry carries them as 32-bit integers.
TEST_F(MixerMappingTest, SpeedAndTimer) {
  build();
  fake.status = 2;
  fake.rpm = 1200;
  poll();
  auto speed = function("Mixer");
  EXPECT_EQ(speed.get_pv().get(), 1200.0);
  EXPECT_EQ((*speed.get_sp()).get(), 1000.0);
  EXPECT_EQ(speed.get_pv().get_range()->maximum, im::Value(3000.0));
  EXPECT_EQ((*speed.get_state()).get(), im::symbol_list::STATE::On);
  EXPECT_EQ(real_time.entry("mixer").value, RealTimeValue(std::int32_t{1200}));
  EXPECT_EQ(real_time.entry("mixer").set_point, RealTimeValue(std::int32_t{1000}));

  // TimerFunction is built over the Time function's domain; it reads the same variables the
  // mapping writes.
  im::pattern::unit::TimerFunction timer(functions().get_function(im::Name("Time")).get_domain());
  // Step runtime 30 s becomes PV 30000 ms; with a finite target the timer counts Down from SP
  // 120000 ms.
  fake.step_runtime = seconds(30);
  poll();
  EXPECT_EQ(timer.get_display_mode().get(), im::symbol_list::TIMER_DISPLAY_MODE::Down);
  EXPECT_EQ(timer.get_sp().get(), im::Duration(120000));
  EXPECT_EQ(timer.get_pv().get(), im::Duration(30000));
  EXPECT_EQ(timer.get_sp().get_range()->minimum, im::Value(im::Duration(15000)));
  EXPECT_EQ(timer.get_sp().get_range()->maximum, im::Value(im::Duration(178200000)));
  EXPECT_EQ(real_time.entry("timer").value, RealTimeValue(RealTimeDuration(30.0)));

  // Unlimited step; idle: the runtime counts as 0.
  fake.step_target = seconds::max();
  // Status 0 with the same runtime shows PV 0 and turns the mixer state Off.
  fake.status = 0;
  poll();
  EXPECT_EQ(timer.get_display_mode().get(), im::symbol_list::TIMER_DISPLAY_MODE::Up);
  EXPECT_EQ(timer.get_sp().get(), im::Duration::max());
  EXPECT_EQ(timer.get_pv().get(), im::Duration(0));
  EXPECT_EQ((*speed.get_state()).get(), im::symbol_list::STATE::Off);
  // The set point is seconds::max().count(), the largest 64-bit integer, as a double:
  // 9.223372036854776e18.
  EXPECT_EQ(real_time.entry("timer").set_point, RealTimeValue(RealTimeDuration(9.223372036854776e18)));

  // A speed range whose maximum lies below the minimum of 300 ends the pass.
  fake.rpm_range = {300, 200};
  // try/catch rather than EXPECT_THROW so the message can be compared.
  try {
    poll();
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Minimum cannot be greater than maximum.");
  }
}

// Visibility flag 3 adds or removes the Temperature function; while it is shown, a target outside
// the range is not written as good.
TEST_F(MixerMappingTest, BlockTemperatureFollowsTheStepVisibility) {
  // Minimum 10 with target 4: the target lies below the range before the function even exists.
  fake.temperature_range = {10.0, 99.0};
  fake.block_target = 4.0;
  build();
  // Flag 3 is false at build, so there is no Temperature function yet.
  EXPECT_FALSE(has_function("Temperature"));

  fake.visibility.flags[3] = true;
  poll();
  ASSERT_TRUE(has_function("Temperature"));
  auto temperature = function("Temperature");
  // With target 4 below the minimum 10, SP reads 10 with badOutOfService, and the real-time set
  // point carries 10 with one fraction digit.
  EXPECT_EQ((*temperature.get_sp()).get(), 10.0);
  EXPECT_EQ((*temperature.get_sp()).get_quality(), QUALITY::badOutOfService);
  EXPECT_EQ(real_time.entry("block_temperature").set_point, RealTimeValue(10.0));
  EXPECT_EQ(real_time.entry("block_temperature").fraction_digits, 1);
  EXPECT_TRUE(is_key("../Functions/Temperature"));

  // A target in range is written; one below keeps the value.
  fake.block_target = 37.0;
  fake.block_alarm_state = 1;
  poll();
  EXPECT_EQ((*temperature.get_sp()).get(), 37.0);
  EXPECT_EQ((*temperature.get_sp()).get_quality(), QUALITY::good);
  // 5 is below the minimum, so SP keeps 37 and turns badOutOfService; the real-time set point
  // keeps 37 as well.
  fake.block_target = 5.0;
  fake.block_alarm_state = 3;
  poll();
  EXPECT_EQ((*temperature.get_sp()).get(), 37.0);
  EXPECT_EQ((*temperature.get_sp()).get_quality(), QUALITY::badOutOfService);
  EXPECT_EQ(real_time.entry("block_temperature").set_point, RealTimeValue(37.0));
  // Alarm state 3 from the fake is shown as AlarmHigh.
  EXPECT_EQ(temperature.get_alarm_monitor()->get_alarm_state().get(), im::symbol_list::ALARM_STATE::AlarmHigh);
  EXPECT_EQ(temperature.get_pv().get(), 25.0);

  // Without a block: the foil temperature, Enabled false, the range kept.
  fake.block_attached = false;
  fake.temperature_range = {0.0, 50.0};
  poll();
  EXPECT_EQ(temperature.get_pv().get(), 22.0);
  EXPECT_EQ(real_time.entry("block_temperature").value, RealTimeValue(22.0));
  EXPECT_FALSE((*temperature.get_enabled()).get());
  EXPECT_EQ((*temperature.get_sp()).get_range()->minimum, im::Value(10.0));

  // Clearing the flag removes the function and its key entry but leaves the block_temperature
  // real-time entry in place.
  fake.visibility.flags[3] = false;
  poll();
  EXPECT_FALSE(has_function("Temperature"));
  EXPECT_FALSE(is_key("../Functions/Temperature"));
  EXPECT_EQ(real_time.entries.count("block_temperature"), 1u);
}

// A number that is not finite makes that quantity bad while it lasts: the last value stays with
// badLastKnownValue, one warning per quantity and cause (NaN and infinity alike), nothing of it
// in the real-time data, and the pass goes on; the next number is written with quality good.
TEST_F(MixerMappingTest, ANumberThatIsNotFiniteIsBadWhileItLasts) {
  // Each row names a quantity, the fake's member that supplies it, a getter for its model variable
  // and, when it has one, its real-time field.
  struct Row {
    const char* quantity;
    double kx::gateway::test::FakeMixer::*member;
    std::function<im::pattern::Var<double>()> variable;
    // The real-time field that carries it, if any.
    std::function<const std::optional<RealTimeValue>&()> entry;
  };
  using kx::gateway::test::FakeMixer;
  // Both lambdas return references into real_time, so they show the entry after each pass.
  const auto block_value = [this]() -> const std::optional<RealTimeValue>& {
    return real_time.entry("block_temperature").value;
  };
  const auto block_set_point = [this]() -> const std::optional<RealTimeValue>& {
    return real_time.entry("block_temperature").set_point;
  };
  const std::vector<Row> rows{
      {"Temperature PV", &FakeMixer::block_temperature, [this] { return function("Temperature").get_pv(); },
       block_value},
      {"Temperature SP", &FakeMixer::block_target, [this] { return *function("Temperature").get_sp(); },
       block_set_point},
      {"Temperature AlarmHigh", &FakeMixer::block_alarm_temperature,
       [this] { return *function("Temperature").get_alarm_monitor()->get_alarm_high(); }, nullptr},
      {"LidTemperature PV", &FakeMixer::lid_temperature, [this] { return function("LidTemperature").get_pv(); },
       nullptr},
      {"LidTemperature SP", &FakeMixer::lid_target, [this] { return *function("LidTemperature").get_sp(); }, nullptr},
      {"LidTemperature AlarmHigh", &FakeMixer::lid_alarm_temperature,
       [this] { return *function("LidTemperature").get_alarm_monitor()->get_alarm_high(); }, nullptr},
  };
  // Flag 3 and an attached lid make the Temperature and LidTemperature functions exist, so every
  // row's variable can be read.
  fake.visibility.flags[3] = true;
  fake.lid_attached = true;
  fake.block_alarm_temperature = 133.25;
  build();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quantity);
    // The value read at build, kept to check that it survives the bad readings.
    const double good = fake.*row.member;
    EXPECT_EQ(row.variable().get(), good);
    EXPECT_EQ(row.variable().get_quality(), QUALITY::good);
    const std::string warning = std::string(row.quantity) + ": bad value from the mixer: not a finite number";
    // NaN first, then infinity, on the same log: the count of 1 after infinity shows both are one
    // cause for one quantity.
    for (const double wrong : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
      fake.*row.member = wrong;
      // rpm changes every time, so the "mixer" entry check proves the pass went on after the bad
      // number.
      fake.rpm = fake.rpm + 1;
      // Two passes with the same bad number; the log count must still be 1.
      poll();
      poll();
      EXPECT_EQ(row.variable().get_quality(), QUALITY::badLastKnownValue);
      EXPECT_EQ(row.variable().get(), good) << "the last number stays";
      // The whole log text is printed when the count is wrong.
      EXPECT_EQ(logged(warning), 1u) << log_text.str();
      if (row.entry) {
        EXPECT_FALSE(row.entry().has_value()) << "nothing stale or not a number goes out";
      }
      EXPECT_EQ(real_time.entry("mixer").value, RealTimeValue(static_cast<std::int32_t>(fake.rpm)))
          << "the pass went on";
    }
    // A finite number again is written with quality good, and the real-time field returns.
    fake.*row.member = good;
    poll();
    EXPECT_EQ(row.variable().get(), good);
    EXPECT_EQ(row.variable().get_quality(), QUALITY::good);
    if (row.entry) {
      EXPECT_EQ(row.entry(), RealTimeValue(good));
    }
  }
  // A quantity never read well has no last value: a device failure.
  fake.block_alarm_temperature = std::numeric_limits<double>::quiet_NaN();
  system = im::pattern::System();
  build();
  EXPECT_EQ(function("Temperature").get_alarm_monitor()->get_alarm_high()->get_quality(), QUALITY::badDeviceFailure);
}

// Done or not compares the block temperature with the target and the minimum: one of them not
// finite leaves the unit state open (its last value, bad); the rows above it need none of them.
TEST_F(MixerMappingTest, AUnitStateThatRestsOnANumberThatIsNotFiniteIsBad) {
  // Rows put NaN into the block temperature, the target or the range minimum in turn, each with
  // status 0, where the Done check compares them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    int status;
    double temperature;
    double target;
    double minimum;
    UNIT_STATE state;
    QUALITY quality;
  };
  // Status 2 needs none of the three, so a NaN temperature leaves ManuallyRunning good; the last
  // row gives numbers again and Done turns good.
  const Row rows[] = {
      {"block temperature", 0, nan, 25, 4, UNIT_STATE::Done, QUALITY::badLastKnownValue},
      {"target", 0, 25, nan, 4, UNIT_STATE::Done, QUALITY::badLastKnownValue},
      {"minimum", 0, 25, 25, nan, UNIT_STATE::Done, QUALITY::badLastKnownValue},
      {"running: not compared", 2, nan, 25, 4, UNIT_STATE::ManuallyRunning, QUALITY::good},
      {"numbers again", 0, 25, 25, 4, UNIT_STATE::Done, QUALITY::good},
  };
  // The fake's defaults give Done at build, so the bad rows can show that last state kept.
  build();
  EXPECT_EQ(unit_state(), UNIT_STATE::Done);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake.status = row.status;
    fake.block_temperature = row.temperature;
    fake.block_target = row.target;
    // The minimum reaches the mapping as the lower end of the fake's temperature range.
    fake.temperature_range = {row.minimum, 99.0};
    poll();
    EXPECT_EQ(unit_state(), row.state);
    EXPECT_EQ(unit().get_unit_state().get_quality(), row.quality);
  }
  // One warning for each of the three NaN rows; the running row and the last row add none.
  EXPECT_EQ(logged("UnitState: bad value from the mixer: "), 3u) << log_text.str();
}

// A time of the lenient exchanges that was not read makes every item it feeds bad while it lasts
// (never a time the mixer did not send), with one warning per item; the next reading is good.
TEST_F(MixerMappingTest, TimesNotReadAreBadWhileTheyLast) {
  using kx::gateway::test::FakeMixer;
  using Time = std::optional<seconds> FakeMixer::*;
  // VariableWrapper lets Duration, display mode and other variables share one list.
  struct Item {
    const char* quantity;
    std::function<im::pattern::detail::VariableWrapper()> variable;
  };
  // Rebuilds the TimerFunction each call, so it still works after the system is replaced at the
  // end.
  const auto time = [this] {
    return im::pattern::unit::TimerFunction(functions().get_function(im::Name("Time")).get_domain());
  };
  // Each item pairs the quantity name, as it appears in the warning, with a getter for its
  // variable.
  const Item time_sp{"Time SP", [&] { return time().get_sp(); }};
  const Item display{"Time DisplayMode", [&] { return time().get_display_mode(); }};
  const Item time_pv{"Time PV", [&] { return time().get_pv(); }};
  const Item duration{"ProgramDuration", [this] { return *program().get_program_duration(); }};
  const Item runtime{"ProgramRuntime", [this] { return *program().get_program_runtime(); }};
  const Item step_duration{"StepDuration", [this] { return *program().get_step_duration(); }};
  const Item step_runtime{"StepRuntime", [this] { return *program().get_step_runtime(); }};
  struct Row {
    const char* what;
    Time time;
    std::vector<Item> items;
    // The real-time field of the timer that goes with it.
    std::optional<RealTimeValue> kx::gateway::RealTimeDataEntry::*entry;
  };
  // Each row blanks one optional time in the fake and lists every item fed by it: a missing step
  // duration makes Time SP, DisplayMode and StepDuration bad together.
  const Row rows[] = {
      {"step duration", &FakeMixer::step_target, {time_sp, display, step_duration},
       &kx::gateway::RealTimeDataEntry::set_point},
      {"step runtime", &FakeMixer::step_runtime, {time_pv, step_runtime}, &kx::gateway::RealTimeDataEntry::value},
      {"programme duration", &FakeMixer::programme_target, {duration}, nullptr},
      {"programme runtime", &FakeMixer::programme_runtime, {runtime}, nullptr},
  };
  // Programme 1 running (status 1) so the programme items are written and not marked not
  // connected.
  fake.programme = 1;
  fake.status = 1;
  fake.step_runtime = seconds(77);
  fake.programme_runtime = seconds(177);
  build();
  ASSERT_EQ(program().get_state().get(), ACTIVE_PROGRAM_STATE::Running);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<im::Value> values;
    for (const Item& item : row.items) {
      // Before the fault every item is not bad, and its value is kept for the checks after.
      EXPECT_NE(item.variable().get_quality(), QUALITY::bad) << item.quantity;
      values.push_back(item.variable().get_variable().get_value());
    }
    // Saved so the row can put it back and check recovery.
    const std::optional<seconds> read = fake.*row.time;
    fake.*row.time = std::nullopt;
    // Two passes: one warning per item shows no repeat while the fault lasts.
    poll();
    poll();
    for (std::size_t i = 0; i < row.items.size(); ++i) {
      const Item& item = row.items[i];
      EXPECT_EQ(item.variable().get_quality(), QUALITY::badLastKnownValue) << item.quantity;
      // The last value stays; no time the mixer did not send is shown.
      EXPECT_EQ(item.variable().get_variable().get_value(), values[i]) << item.quantity << ": the last value stays";
      EXPECT_EQ(logged(std::string(item.quantity) + ": bad value from the mixer: no proper step time"), 1u)
          << item.quantity;
    }
    // Only the step rows feed the timer's real-time entry; that field is emptied while the time is
    // missing.
    if (row.entry) {
      EXPECT_FALSE((real_time.entry("timer").*row.entry).has_value());
    }
    fake.*row.time = read;
    // One pass with the time back clears the bad quality and shows the same value as before.
    poll();
    for (std::size_t i = 0; i < row.items.size(); ++i) {
      EXPECT_NE(row.items[i].variable().get_quality(), QUALITY::badLastKnownValue) << row.items[i].quantity;
      EXPECT_EQ(row.items[i].variable().get_variable().get_value(), values[i]) << row.items[i].quantity;
    }
    if (row.entry) {
      EXPECT_TRUE((real_time.entry("timer").*row.entry).has_value());
    }
  }
  // Idle, the timer shows 0 whatever was read; never read, a time is a communication failure.
  fake.step_runtime = std::nullopt;
  fake.status = 0;
  poll();
  EXPECT_EQ(time().get_pv().get(), im::Duration(0));
  EXPECT_EQ(time().get_pv().get_quality(), QUALITY::good);
  // Missing at build, with no value read before: Time SP is badCommFailure.
  fake.step_target = std::nullopt;
  system = im::pattern::System();
  build();
  EXPECT_EQ(time().get_sp().get_quality(), QUALITY::badCommFailure);
}

// A step count or current step beyond the most a programme has is not shown as read.
TEST_F(MixerMappingTest, StepsBeyondTheProgrammeAreBad) {
  // Each row sets a step count and current step, with the quality expected for each.
  struct Row {
    unsigned short steps;
    unsigned short step;
    QUALITY total;
    QUALITY index;
  };
  // 99 steps and step 98 are good; 100 and 65535 are beyond 99 and keep the last count read; 3 and
  // 1 are good again.
  const Row rows[] = {
      {99, 98, QUALITY::good, QUALITY::good},
      {65535, 65534, QUALITY::badLastKnownValue, QUALITY::badLastKnownValue},
      {100, 99, QUALITY::badLastKnownValue, QUALITY::badLastKnownValue},
      {3, 1, QUALITY::good, QUALITY::good},
  };
  // Programme 1 running, so TotalSteps and StepIndex are written.
  fake.programme = 1;
  fake.status = 1;
  build();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.steps);
    fake.steps = row.steps;
    fake.step = row.step;
    poll();
    EXPECT_EQ(program().get_total_steps()->get_quality(), row.total);
    EXPECT_EQ(program().get_step_index()->get_quality(), row.index);
    if (row.total == QUALITY::good) {
      EXPECT_EQ(program().get_total_steps()->get(), row.steps);
      EXPECT_EQ(program().get_step_index()->get(), row.step);
    } else {
      // After the 99 row, each bad row leaves 99 in place.
      EXPECT_EQ(program().get_total_steps()->get(), 99) << "the last count read stays";
    }
  }
  // Two bad rows in a row give one warning each for TotalSteps and StepIndex, only the first
  // counted value appearing.
  EXPECT_EQ(logged("TotalSteps: bad value from the mixer: step count 65535 beyond the 99 steps of a programme"), 1u)
      << log_text.str();
  EXPECT_EQ(logged("StepIndex: bad value from the mixer: current step 65534 beyond the 99 steps of a programme"), 1u);
}

// The programme's runtime as the front works it out from the mixer's replies (one step of a
// programme running, 40 s into it): a time that rests on a duration not read, or on a step id the
// service calls improper, is bad with one warning while it lasts.
TEST_F(MixerMappingTest, AProgrammeRuntimeThatRestsOnNothingReadIsBad) {
  namespace mixer = kx::device::mixer;
  using mixer::test::u16;
  using mixer::test::u32;
  // Each row gives a step duration for the script and a fault applied after the first good pass.
  struct Row {
    const char* name;
    std::uint32_t duration;
    std::function<void(mixer::test::ScriptedMixer&)> fault;
  };
  // Row one uses the unlimited duration 0xFFFFFFFF and fails its second step-duration read; row
  // two reports step id 65535 with a 60 s duration.
  const Row rows[] = {
      {"the unlimited step's first duration read lost", 0xFFFFFFFF,
       [](mixer::test::ScriptedMixer& m) {
         // The programme's duration reads it first, its runtime next.
         m.fails = [reads = 0](const mixer::CMessageMixerCommand& request) mutable {
           // reads lives in the mutable lambda, so only the second CMD_STEP_DURATION request of
           // the faulted pass fails, the one the runtime depends on.
           return request.getCommand() == mixer::CMD_STEP_DURATION && ++reads == 2;
         };
       }},
      // Counted from 1, the last id would be step 0.
      {"step id 65535", 60, [](mixer::test::ScriptedMixer& m) { m.handlers[mixer::CMD_STEP_NUMBER] = u16(4, 65535); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Ownership moves into the front below; the reference scripted lets row.fault change handlers
    // afterwards.
    auto script = std::make_unique<mixer::test::ScriptedMixer>();
    mixer::test::ScriptedMixer& scripted = *script;
    // Replies for one programme of one step, 40 s into the current step; the row's duration feeds
    // both the step duration and the current step duration.
    scripted.handlers = {{mixer::CMD_SERIAL_NUMBER, mixer::test::serial(fake.serial)},
                         {mixer::CMD_RUN_STATE, u16(4, 1)},
                         {mixer::CMD_PROGRAMME_NUMBER, u16(4, 1)},
                         {mixer::CMD_BLOCK_ATTACHED, u16(4, 1)},
                         {mixer::CMD_RPM_MAXIMUM, u16(4, 3000)},
                         {mixer::CMD_TEMPERATURE_MAXIMUM, mixer::test::f32(4, 99)},
                         {mixer::CMD_NUMBER_OF_STEPS, u16(4, 1)},
                         {mixer::CMD_STEP_DURATION, u32(6, row.duration)},
                         {mixer::CMD_STEP_RUNTIME, u32(6, 20)},
                         {mixer::CMD_CURRENT_STEP_DURATION, u32(6, row.duration)},
                         {mixer::CMD_CURRENT_STEP_RUNTIME, u32(6, 40)},
                         {mixer::CMD_STEP_TIME_LEFT, u32(4, 20)},
                         {mixer::CMD_CURRENT_STEP_VISIBILITY, [](mixer::CMessageMixerCommand& m) {
                            // The visibility reply sets two bytes of the message.
                            m.setU8(8, 1);
                            m.setU8(9, 1);
                          }}};
    // A real device front over the scripted transport, so the runtime is worked out by the front
    // as in service.
    mixer::CMixerDevice front(std::move(script));
    // The front is given no warning sink; the warning counted below is the mapping's own log.
    front.setWarningSink(nullptr);
    // Readings over the front, passed to build in place of the fake.
    kx::gateway::MixerFrontReadings readings(front);
    system = im::pattern::System();
    // Cleared so the ProgramRuntime count covers this row only.
    log_text.str("");
    build(readings);
    poll();
    ASSERT_EQ(program().get_program_runtime()->get_quality(), QUALITY::good);
    // 40 s of current step runtime becomes 40000 ms.
    ASSERT_EQ(program().get_program_runtime()->get(), im::Duration(40000));
    // Fault applied between passes; the next pass must mark the runtime bad and keep 40000 ms.
    row.fault(scripted);
    poll();
    EXPECT_NE(program().get_program_runtime()->get_quality(), QUALITY::good)
        << program().get_program_runtime()->get().count() << " ms";
    EXPECT_EQ(program().get_program_runtime()->get(), im::Duration(40000)) << "the last time read stays";
    // Exactly one ProgramRuntime warning per row.
    EXPECT_EQ(logged("ProgramRuntime:"), 1u) << log_text.str();
    // Drops the mapping built over this iteration's readings before readings and front go out of
    // scope at the end of the loop body.
    mapping.reset();
  }
}

// Attaching the lid raises a "960x.3" event and adds a key LidTemperature function; detaching
// raises "960x.4" and removes it.
TEST_F(MixerMappingTest, LidAttachAndDetach) {
  build();
  // No lid at build, so no mixer event.
  EXPECT_EQ(mixer_events(), std::vector<std::string>{});
  fake.lid_attached = true;
  poll();
  EXPECT_EQ(mixer_events(), std::vector<std::string>{"960x.3|L7 attached."});
  auto lid = function("LidTemperature");
  EXPECT_EQ(lid.get_item_name().get(), "L7");
  EXPECT_EQ(lid.get_pv().get_range()->minimum, im::Value(-50.0));
  EXPECT_EQ(lid.get_pv().get_range()->maximum, im::Value(150.0));
  EXPECT_EQ((*lid.get_sp()).get_range()->minimum, im::Value(-10.0));
  EXPECT_EQ((*lid.get_sp()).get_range()->maximum, im::Value(110.0));
  // SP 105 comes from the fake's lid target, inside the SP range -10..110.
  EXPECT_EQ((*lid.get_sp()).get(), 105.0);
  EXPECT_TRUE(is_key("../Functions/LidTemperature"));

  // The item name stays that of the lid put on; re-applying the logic adds no listener.
  const auto listeners = [&] {
    std::size_t count = 0;
    for (auto variable : {lid.get_pv().get_variable(), (*lid.get_sp()).get_variable(),
                          lid.get_alarm_monitor()->get_enabled().get_variable()}) {
      count += variable.get_all_on_changed().size();
    }
    return count;
  };
  const std::size_t before = listeners();
  fake.lid_name = "L8";
  // 100 passes alternating the target 100 and 101, so every pass changes SP.
  for (int i = 0; i < 100; ++i) {
    fake.lid_target = 100.0 + (i % 2);
    poll();
  }
  EXPECT_EQ(listeners(), before);
  EXPECT_GT(before, 0u);
  // The name stays L7 though the fake now reports L8; the name is taken when the lid is put on.
  EXPECT_EQ(lid.get_item_name().get(), "L7");
  EXPECT_EQ(mixer_events(), std::vector<std::string>{});

  // The detach event still names L7, the name given at attach.
  fake.lid_attached = false;
  poll();
  EXPECT_EQ(mixer_events(), std::vector<std::string>{"960x.4|L7 detached."});
  EXPECT_FALSE(has_function("LidTemperature"));
  EXPECT_FALSE(is_key("../Functions/LidTemperature"));

  // Lid type 0: not listed. A lid present at the start raises nothing.
  fake.lid_type = 0;
  fake.lid_attached = true;
  poll();
  EXPECT_EQ(mixer_events(), std::vector<std::string>{"960x.3|L8 attached."});
  EXPECT_TRUE(has_function("LidTemperature"));
  EXPECT_FALSE(is_key("../Functions/LidTemperature"));
  // Rebuilding with the lid already on adds the function without an attach event.
  system = im::pattern::System();
  build();
  EXPECT_TRUE(has_function("LidTemperature"));
  EXPECT_EQ(mixer_events(), std::vector<std::string>{});
}

TEST_F(MixerMappingTest, BlockAndSystemErrorEvents) {
  // An error present at build is not raised later while it stays the same.
  fake.system_error = std::make_pair(2u, 3u);
  build();
  // Each step sets block presence and system error, then expects the new mixer events of that
  // pass.
  const struct {
    bool block;
    kx::gateway::MixerReadings::SystemError error;
    std::vector<std::string> expected;
  } steps[] = {
      {true, std::make_pair(2u, 3u), {}},
      {false, std::make_pair(2u, 3u), {"960x.2|Block detached."}},
      {true, std::make_pair(1u, 7u), {"960x.1x|Block B1 attached.", "960xFW.01.007|System error 01.007 occurred."}},
      {true, std::make_pair(1u, 7u), {}},
      {true, std::nullopt, {}},
      {true, std::make_pair(1u, 7u), {"960xFW.01.007|System error 01.007 occurred."}},
  };
  // Steps run in order: the same error twice raises nothing; after a pass with no error read, the
  // same error is raised again.
  for (const auto& step : steps) {
    fake.block_attached = step.block;
    fake.system_error = step.error;
    poll();
    EXPECT_EQ(mixer_events(), step.expected);
  }
  // The last event, a system error, has priority Error and the device's absolute path as context.
  const auto& last = events.events.back();
  EXPECT_EQ(last.priority, im::symbol_list::PRIORITY::Error);
  EXPECT_EQ(last.get_context(), device()->get_absolute_path());
  // Each part is padded with zeros, to two and three digits: {5, 12} gives "05.012"; wider numbers
  // are kept whole, {123, 4567} gives "123.4567".
  EXPECT_EQ(kx::gateway::format_system_error({5, 12}), "05.012");
  EXPECT_EQ(kx::gateway::format_system_error({123, 4567}), "123.4567");
}

// Programme and status per step in order drive the active program state and whether ActiveProgram
// is a key function.
TEST_F(MixerMappingTest, ProgrammeTransitions) {
  build();
  // No programme at build: Idle, and the name not connected.
  EXPECT_EQ(program().get_state().get(), ACTIVE_PROGRAM_STATE::Idle);
  EXPECT_EQ(program().get_name().get_quality(), QUALITY::badNotConnected);
  EXPECT_FALSE(is_key("../Programming/ActiveProgram"));
  // Timestamp of the reset at build, expected as the start time when the start happens between
  // polls.
  const auto reset_at = program().get_state().get_timestamp();

  const struct {
    unsigned short programme;
    int status;
    ACTIVE_PROGRAM_STATE state;
    bool key;
  } steps[] = {
      {1, 1, ACTIVE_PROGRAM_STATE::Running, true},         // started between polls
      {1, 3, ACTIVE_PROGRAM_STATE::ManuallyPaused, true},  // paused
      {1, 1, ACTIVE_PROGRAM_STATE::Running, true},         // continued
      {1, 4, ACTIVE_PROGRAM_STATE::Idle, true},            // fault: reset, still a key function
      {1, 3, ACTIVE_PROGRAM_STATE::Idle, true},            // last 4, status 3: no row
      {1, 0, ACTIVE_PROGRAM_STATE::Idle, true},            // last 3, status 0: no row
      {0, 0, ACTIVE_PROGRAM_STATE::Idle, false},           // none selected
      {2, 3, ACTIVE_PROGRAM_STATE::ManuallyPaused, true},  // found paused
      {2, 0, ACTIVE_PROGRAM_STATE::ManuallyPaused, true},  // paused, then idle
  };
  // 10 s programme runtime and 5 s step runtime, shown as 10000 ms and 5000 ms on the first step.
  fake.programme_runtime = seconds(10);
  fake.step_runtime = seconds(5);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(i);
    fake.programme = step.programme;
    fake.status = step.status;
    poll();
    EXPECT_EQ(program().get_state().get(), step.state);
    EXPECT_EQ(is_key("../Programming/ActiveProgram"), step.key);
    // First step: a start seen only after the fact keeps the reset timestamp as start time and
    // marks it and the 600000 ms duration uncertain.
    if (i == 0) {
      EXPECT_EQ(program().get_name().get(), "P1");
      EXPECT_EQ(program().get_name().get_quality(), QUALITY::good);
      EXPECT_EQ(program().get_program_start_time().get(), reset_at);
      EXPECT_EQ(program().get_program_start_time().get_quality(), QUALITY::uncertain);
      EXPECT_EQ(program().get_program_duration()->get(), im::Duration(600000));
      EXPECT_EQ(program().get_program_duration()->get_quality(), QUALITY::uncertain);
      EXPECT_EQ(program().get_program_runtime()->get(), im::Duration(10000));
      EXPECT_EQ(program().get_total_steps()->get(), 3);
      EXPECT_EQ(program().get_step_index()->get(), 1);
      EXPECT_EQ(program().get_step_duration()->get(), im::Duration(120000));
      EXPECT_EQ(program().get_step_runtime()->get(), im::Duration(5000));
      EXPECT_EQ(program().get_step_runtime()->get_quality(), QUALITY::good);
    }
    // Step 6 has programme 0: the programme's items turn badNotConnected.
    if (i == 6) {
      for (auto quality : {program().get_name().get_quality(), program().get_program_start_time().get_quality(),
                           program().get_program_runtime()->get_quality(),
                           program().get_step_duration()->get_quality()}) {
        EXPECT_EQ(quality, QUALITY::badNotConnected);
      }
    }
  }

  // Unlimited times and hidden steps.
  fake.programme = 3;
  fake.status = 0;
  poll();
  fake.status = 1;
  fake.programme_target = seconds::max();
  fake.step_target = seconds::max();
  fake.visibility.flags[0] = false;
  poll();
  EXPECT_EQ(program().get_state().get(), ACTIVE_PROGRAM_STATE::Running);
  // Unlimited durations and a hidden flag 0 leave durations and total steps at 0, badNotConnected.
  EXPECT_EQ(program().get_program_duration()->get(), im::Duration(0));
  EXPECT_EQ(program().get_program_duration()->get_quality(), QUALITY::badNotConnected);
  EXPECT_EQ(program().get_step_duration()->get(), im::Duration(0));
  EXPECT_EQ(program().get_step_duration()->get_quality(), QUALITY::badNotConnected);
  EXPECT_EQ(program().get_total_steps()->get(), 0);
  EXPECT_EQ(program().get_total_steps()->get_quality(), QUALITY::badNotConnected);
  // Clearing flag 1 as well takes the step runtime to 0, badNotConnected.
  fake.visibility.flags[1] = false;
  poll();
  EXPECT_EQ(program().get_step_runtime()->get(), im::Duration(0));
  EXPECT_EQ(program().get_step_runtime()->get_quality(), QUALITY::badNotConnected);
}

}  // namespace
