// The shaker's model building, polling pass and profile following against a fake shaker, a model
// in memory and a simulated clock.
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "fake_shaker.hpp"
#include "kx/information_model/pattern/component/components.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/tree.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "shaker_mapping.hpp"

namespace {

namespace im = kx::information_model;
namespace shaker = kx::device::shaker;
using im::symbol_list::ACTIVE_PROGRAM_STATE;
using im::symbol_list::QUALITY;
using im::symbol_list::UNIT_STATE;
using kx::gateway::RealTimeValue;
using namespace std::chrono_literals;

// The same serial as FakeShaker's default. It is also passed to the mapping and the real-time
// data, and the unit and device are looked up by it.
const std::string SHAKER_SERIAL = "ZQ12ABC123";
// The relative path compared against the unit's key functions. The cases below expect it there
// only while the unit is AutomaticallyRunning.
const im::Path ACTIVE_PROGRAM_KEY("../Programming/ActiveProgram");

class ShakerMappingTest : public ::testing::Test {
 protected:
  // Keeps a raw pointer to the fake before ownership moves into the ShakerDevice, so tests can
  // change the fake's members between polls. The pointer stays valid as long as device lives.
  ShakerMappingTest() {
    auto made = std::make_unique<shaker::test::FakeShaker>();
    fake = made.get();
    device = std::make_unique<shaker::ShakerDevice>(std::move(made));
    // Shares the fixture's simulated clock with the mapping and logs through the ring sink, so
    // warnings() can read back what a pass reported.
    mapping = std::make_unique<kx::gateway::ShakerMapping>(*device, SHAKER_SERIAL, "ZQ12", "Tavrino 12 Shaker",
                                                           clock, std::make_shared<spdlog::logger>("shaker", sink));
  }
  // The first callback counts activations, and ModelOfTheShaker expects exactly one after a build.
  // The second lets the mapping run a pass through poll.
  void build() {
    mapping->build(
        system, events, real_time, [this](im::pattern::System&, bool) { ++activations; }, [this] { poll(); });
  }
  // One polling pass over the model, events and real-time data. Exceptions from the device or the
  // model reach the caller, as FailuresEndThePass expects.
  void poll() { mapping->pass(system, events, real_time); }

  // Looked up in system on every call, so after system is replaced the accessors see the new
  // model.
  im::pattern::unit::Unit unit() { return system.get_units()->get_unit(im::Name(SHAKER_SERIAL)); }
  im::pattern::component::Device shaker_device() { return system.get_devices()->get_device(im::Name(SHAKER_SERIAL)); }
  im::pattern::unit::ControlFunction<double> function(const std::string& name) {
    return unit().get_functions()->get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name(name));
  }
  im::pattern::unit::ActiveProgram active() { return unit().get_programming()->get_active_program(); }
  std::vector<im::Path> key_functions() { return unit().get_general().get_key_functions().get(); }
  bool lists_active_program() {
    const std::vector<im::Path> keys = key_functions();
    return std::find(keys.begin(), keys.end(), ACTIVE_PROGRAM_KEY) != keys.end();
  }
  // get_or_create makes the variable if it is absent. The count is compared as milliseconds, e.g.
  // 2500 after advancing the clock by 2500ms.
  std::int64_t ms(im::pattern::Optional<im::pattern::Var<im::Duration>> duration) {
    return duration.get_or_create().get().count();
  }
  /// Profile 3 with steps of 1 h 30 min and 45 min, running in its second step.
  void load_profile_three() {
    // 1 h 30 min is 5400000 ms and 45 min is 2700000 ms, 8100000 ms in all. No step 3 is listed,
    // so counting stops after two steps.
    fake->steps = {{{3, 1}, {1, 30}}, {{3, 2}, {0, 45}}};
    // Running profile 3 in step 2, which the model shows as step index 1.
    fake->mode = {true, 3, 2};
  }

  /// The warnings logged after the first seen ones.
  std::vector<std::string> warnings(std::size_t seen = 0) const {
    // The sink keeps at most 100 formatted lines of any level, oldest first; with the "%l %v"
    // pattern a warning starts with "warning ".
    std::vector<std::string> all = sink->last_formatted();
    // min guards a seen larger than the buffer, which then yields an empty list.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())));
    // Strips the line ending the sink adds. A line made only of CR and LF becomes empty, because
    // npos + 1 wraps to 0.
    for (std::string& line : all) line.erase(line.find_last_not_of("\r\n") + 1);
    return all;
  }

  // Tests advance its steady time and shift its system time separately, so runtimes and start
  // times can be checked apart.
  std::shared_ptr<kx::testsupport::SimulatedClock> clock = std::make_shared<kx::testsupport::SimulatedClock>();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = [] {
    auto made = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    made->set_pattern("%l %v");
    return made;
  }();
  shaker::test::FakeShaker* fake = nullptr;
  // Declared before mapping, so the mapping, which was given *device, is destroyed first.
  std::unique_ptr<shaker::ShakerDevice> device;
  std::unique_ptr<kx::gateway::ShakerMapping> mapping;
  im::pattern::System system;
  kx::gateway::RealTimeData real_time{SHAKER_SERIAL};
  kx::testsupport::RecordingEvents events;
  // Incremented by the activation callback that build passes to the mapping.
  int activations = 0;
};

TEST_F(ShakerMappingTest, ModelOfTheShaker) {
  build();
  // One build activates the model once.
  EXPECT_EQ(activations, 1);
  im::pattern::component::Device item = shaker_device();
  EXPECT_EQ(item->get_order(), std::optional<int>(1073741823));
  EXPECT_EQ(item.get_item_name().get(), "Tavrino 12 Shaker device");
  im::pattern::component::GeneralInformation general_information = item.get_general_information();
  EXPECT_EQ((*general_information.get_model()).get(), "Tavrino 12 Shaker");
  EXPECT_EQ((*general_information.get_manufacturer()).get(), "Korvalune");
  EXPECT_EQ((*general_information.get_type_id()).get(), "ZQ12");
  EXPECT_EQ((*general_information.get_serial_number()).get(), SHAKER_SERIAL);
  // The software revisions are on the two boards rather than on the device itself.
  EXPECT_FALSE(general_information.get_software_revision().has_value());
  im::pattern::component::Components components = *item.get_components();
  for (const auto& [name, item_name, revision] :
       {std::tuple<std::string, std::string, std::string>{"DisplayPCB", "Display", "V1.2"},
        {"ControlPCB", "Controller Board", "C3.4"}}) {
    im::pattern::component::Component board = components.get_component(im::Name(name));
    EXPECT_EQ(board.get_item_name().get(), item_name);
    EXPECT_EQ((*board.get_general_information().get_software_revision()).get(), revision);
  }
  // The device and the unit carry the same event catalog id and version.
  for (auto catalog : {*item.get_event_catalog(), *unit().get_event_catalog()}) {
    EXPECT_EQ((*catalog.get_id()).get(), "Tavrino 4x");
    EXPECT_EQ((*catalog.get_version()).get(), "0.0.1");
  }
  EXPECT_EQ(unit().get_item_name().get(), "Tavrino 12 Shaker unit");

  im::pattern::unit::General general = unit().get_general();
  EXPECT_EQ(general.get_classes().get(),
            (std::vector<std::string>{"http://schemas.korvalune.com/unitclass/shaker/closed",
                                      "http://schemas.korvalune.com/unitclass/shaker/closed/incubated",
                                      "http://schemas.korvalune.com/unitclass/shaker/closed/incubated/refrigerated"}));
  const std::vector<im::Path> paths = {
      im::Path("../Functions/Agitation"), im::Path("../Functions/Temperature"),
      im::Path("../Functions/RelativeHumidity"), im::Path("../Functions/PhotosyntheticLight"),
      im::Path("../Functions/UVLight")};
  EXPECT_EQ(general.get_installed_functions().get(), paths);
  // With no profile the key functions are just the five installed ones. ActiveProgram joins them
  // only while a profile runs.
  EXPECT_EQ(general.get_key_functions().get(), paths);

  // The function table: item name, units, ranges, digits; which set-point children exist.
  const struct {
    std::string name;
    std::string item_name;
    std::string pv_unit;
    double pv_high;
    std::optional<std::string> sp_unit;
    std::pair<double, double> sp_range;
    std::optional<int> digits;
    bool recently_used;
    std::string entry_unit;
  } rows[] = {
      {"Agitation", "Speed", "rpm", 500.0, "rpm", {25.0, 400.0}, std::nullopt, true, "rpm"},
      {"Temperature", "Temperature", "\xC2\xB0" "C", 100.0, "\xC2\xB0" "C", {4.0, 80.0}, 1, true, "\xC2\xB0" "C"},
      {"RelativeHumidity", "Relative Humidity", "%rH", 100.0, std::nullopt, {}, std::nullopt, false, "%"},
      {"PhotosyntheticLight", "Photosynthetic Light", "%", 100.0, "%", {0.0, 100.0}, std::nullopt, false, "%"},
      {"UVLight", "UV Light", "%", 100.0, "%", {0.0, 100.0}, std::nullopt, false, "%"},
  };
  // In the same order as rows; row_number walks the two in step.
  const char* keys[] = {"agitation", "temperature", "rh", "photosynthetic_light", "uv_light"};
  int row_number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    im::pattern::unit::ControlFunction<double> control = function(row.name);
    EXPECT_EQ(control.get_item_name().get(), row.item_name);
    EXPECT_EQ(control.get_pv().get_engineering_unit(), row.pv_unit);
    EXPECT_EQ(control.get_pv().get_range()->minimum, im::Value(0.0));
    EXPECT_EQ(control.get_pv().get_range()->maximum, im::Value(row.pv_high));
    EXPECT_EQ(control.get_pv().get_fractional_digits(), row.digits);
    ASSERT_EQ(control.get_sp().has_value(), row.sp_unit.has_value());
    if (row.sp_unit) {
      EXPECT_EQ(control.get_sp()->get_engineering_unit(), *row.sp_unit);
      EXPECT_EQ(control.get_sp()->get_range()->minimum, im::Value(row.sp_range.first));
      EXPECT_EQ(control.get_sp()->get_range()->maximum, im::Value(row.sp_range.second));
      EXPECT_EQ(control.get_sp()->get_fractional_digits(), row.digits);
    }
    ASSERT_EQ(control.get_sps_recently_used().has_value(), row.recently_used);
    if (row.recently_used) {
      EXPECT_EQ(control.get_sps_recently_used()->get_engineering_unit(), *row.sp_unit);
    }
    const kx::gateway::RealTimeDataEntry& entry = real_time.entry(keys[row_number++]);
    EXPECT_EQ(entry.value_type, kx::gateway::ValueType::FLOAT);
    EXPECT_EQ(entry.engineering_unit, row.entry_unit);
    EXPECT_EQ(entry.fraction_digits, std::optional<std::uint8_t>(1));
  }
  EXPECT_EQ(real_time.entry("rh").name, "Relative Humidity");

  // No profile: the ActiveProgram is reset.
  im::pattern::unit::ActiveProgram program = active();
  EXPECT_EQ(program.get_state().get(), ACTIVE_PROGRAM_STATE::Idle);
  EXPECT_EQ(program.get_name().get(), "");
  EXPECT_EQ(program.get_name().get_quality(), QUALITY::badNotConnected);
  EXPECT_EQ(program.get_program_start_time().get_quality(), QUALITY::badNotConnected);
  for (auto duration : {program.get_program_runtime(), program.get_program_duration(), program.get_step_runtime(),
                        program.get_step_duration()}) {
    ASSERT_TRUE(duration.has_value());
    EXPECT_EQ(duration->get_quality(), QUALITY::badNotConnected);
  }
  for (auto count : {program.get_total_steps(), program.get_step_index()}) {
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->get(), 0);
    EXPECT_EQ(count->get_quality(), QUALITY::badNotConnected);
  }
}

// Read from the table: Running needs the running flag with a nonzero profile and step. A profile
// or step of 0 is Idle, and a stopped profile is Completed. Running maps to AutomaticallyRunning
// and Completed to Done. Idle maps to ManuallyRunning when the shaker turns and to Idle when it
// stands.
TEST_F(ShakerMappingTest, ProgramAndUnitStates) {
  const struct {
    shaker::ProfileMode mode;
    bool turning;
    ACTIVE_PROGRAM_STATE program;
    UNIT_STATE unit;
  } cases[] = {
      {{false, 0, 0}, false, ACTIVE_PROGRAM_STATE::Idle, UNIT_STATE::Idle},
      {{false, 0, 0}, true, ACTIVE_PROGRAM_STATE::Idle, UNIT_STATE::ManuallyRunning},
      {{true, 0, 2}, true, ACTIVE_PROGRAM_STATE::Idle, UNIT_STATE::ManuallyRunning},
      {{true, 3, 0}, false, ACTIVE_PROGRAM_STATE::Idle, UNIT_STATE::Idle},
      {{true, 3, 2}, false, ACTIVE_PROGRAM_STATE::Running, UNIT_STATE::AutomaticallyRunning},
      {{true, 3, 2}, true, ACTIVE_PROGRAM_STATE::Running, UNIT_STATE::AutomaticallyRunning},
      {{false, 3, 2}, true, ACTIVE_PROGRAM_STATE::Completed, UNIT_STATE::Done},
      {{false, 3, 2}, false, ACTIVE_PROGRAM_STATE::Completed, UNIT_STATE::Done},
  };
  build();
  // The cases run in order on one model, so each pass starts from the state the previous case
  // left.
  for (const auto& c : cases) {
    // Names the case by the running flag, profile and step, and whether the shaker turns.
    SCOPED_TRACE(std::to_string(*std::get<0>(c.mode)) + " " + std::to_string(*std::get<1>(c.mode)) + " " +
                 std::to_string(*std::get<2>(c.mode)) + (c.turning ? " turning" : " standing"));
    EXPECT_EQ(kx::gateway::derive_program_state(c.mode), c.program);
    EXPECT_EQ(kx::gateway::derive_unit_state(c.program, c.turning), c.unit);
    // The same through a pass: the running flag is the measured speed.
    fake->mode = c.mode;
    // The speed alone sets the running flag: 120 turns, 0 stands.
    std::get<0>(fake->measured) = c.turning ? 120 : 0;
    poll();
    EXPECT_EQ(unit().get_unit_state().get(), c.unit);
    // The ActiveProgram key is listed exactly when the unit runs automatically.
    EXPECT_EQ(lists_active_program(), c.unit == UNIT_STATE::AutomaticallyRunning);
  }
}

// Traced from the cases: the agitation entry is an int32 while the others are doubles. A lamp flag
// of true reads 100 and false reads 0. Agitation's and Temperature's States follow the measured
// speed, and the lamps' States follow the measured flags. RelativeHumidity has no State, and its
// entry set point is never written.
TEST_F(ShakerMappingTest, ValuesOfTheFiveFunctions) {
  build();
  const struct {
    shaker::Readings measured;
    shaker::Readings set;
    // Per function in table order: entry value, entry set point (none: not written), entry
    // state, function State, PV and SP (none: no SP).
    std::vector<RealTimeValue> values;
    std::vector<std::optional<RealTimeValue>> set_points;
    std::vector<std::optional<std::string>> states;
    std::vector<double> pvs;
    std::vector<std::optional<double>> sps;
  } cases[] = {
      {{250, 37.0F, 55.0F, 0.0F, true, false},
       {300, 37.0F, 0.0F, 0.0F, false, false},
       {std::int32_t{250}, 37.0, 55.0, 100.0, 0.0},
       {std::int32_t{300}, 37.0, std::nullopt, 0.0, 0.0},
       {"On", "On", std::nullopt, "On", "Off"},
       {250.0, 37.0, 55.0, 100.0, 0.0},
       {300.0, 37.0, std::nullopt, 0.0, 0.0}},
      {{0, 21.5F, 40.0F, 3.0F, false, true},
       {120, 30.0F, 70.0F, 0.0F, true, true},
       {std::int32_t{0}, 21.5, 40.0, 0.0, 100.0},
       {std::int32_t{120}, 30.0, std::nullopt, 100.0, 100.0},
       {"Off", "Off", std::nullopt, "Off", "On"},
       {0.0, 21.5, 40.0, 0.0, 100.0},
       {120.0, 30.0, std::nullopt, 100.0, 100.0}},
  };
  const char* names[] = {"Agitation", "Temperature", "RelativeHumidity", "PhotosyntheticLight", "UVLight"};
  const char* keys[] = {"agitation", "temperature", "rh", "photosynthetic_light", "uv_light"};
  for (const auto& c : cases) {
    fake->measured = c.measured;
    fake->set_points = c.set;
    // Snapshots each value and clears both flags before the pass, so value_changed afterwards
    // shows only this pass's change.
    std::map<std::string, std::optional<RealTimeValue>> before;
    for (auto& [key, entry] : real_time.entries) {
      before[key] = entry.value;
      entry.value_changed = false;
      entry.metadata_changed = false;
    }
    poll();
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(names[i]) + " after RV speed " + std::to_string(*std::get<0>(c.measured)));
      const kx::gateway::RealTimeDataEntry& entry = real_time.entry(keys[i]);
      EXPECT_EQ(entry.value, c.values[i]);
      // Flagged for sending only when it changed.
      EXPECT_EQ(entry.value_changed, before[keys[i]] != entry.value);
      EXPECT_EQ(entry.set_point, c.set_points[i]);
      EXPECT_EQ(entry.state, c.states[i]);
      im::pattern::unit::ControlFunction<double> control = function(names[i]);
      EXPECT_EQ(control.get_state().has_value(), c.states[i].has_value());
      if (c.states[i]) {
        EXPECT_EQ(control.get_state()->get(),
                  *c.states[i] == "On" ? im::symbol_list::STATE::On : im::symbol_list::STATE::Off);
      }
      EXPECT_EQ(control.get_pv().get(), c.pvs[i]);
      EXPECT_EQ(control.get_sp().has_value(), c.sps[i].has_value());
      if (c.sps[i]) {
        EXPECT_EQ(control.get_sp()->get(), *c.sps[i]);
      }
    }
  }
  // The same readings again: nothing is flagged for sending.
  for (auto& [key, entry] : real_time.entries) {
    entry.value_changed = false;
    entry.metadata_changed = false;
  }
  poll();
  for (const auto& [key, entry] : real_time.entries) {
    EXPECT_FALSE(entry.value_changed) << key;
    EXPECT_FALSE(entry.metadata_changed) << key;
  }
  // Speeds beyond the entry's integers: the model holds them, the entry carries none rather than
  // its integers' limit.
  std::get<0>(fake->measured) = 3000000000U;
  // The uint32 maximum, likewise withdrawn from the entry's set point.
  std::get<0>(fake->set_points) = 4294967295U;
  poll();
  EXPECT_EQ(function("Agitation").get_pv().get(), 3000000000.0);
  EXPECT_EQ(function("Agitation").get_pv().get_quality(), QUALITY::good);
  EXPECT_EQ(function("Agitation").get_sp()->get(), 4294967295.0);
  EXPECT_FALSE(real_time.entry("agitation").value.has_value());
  EXPECT_FALSE(real_time.entry("agitation").set_point.has_value());
}

// A used field without a proper number leaves every item it feeds as it was with a bad
// quality, withdraws it from the real-time entry and is warned once per item and cause; read
// whole again, the items are good again.
TEST_F(ShakerMappingTest, FieldsThatDoNotConvertAreBadForThePass) {
  using U = shaker::Field<std::uint32_t>;
  using F = shaker::Field<float>;
  using B = shaker::Field<bool>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const shaker::Readings good_measured{250, 37.0F, 55.0F, 0.0F, true, false};
  const shaker::Readings good_set{300, 38.0F, 0.0F, 0.0F, false, true};
  const struct {
    const char* what;
    shaker::Readings measured;
    shaker::Readings set;
    /// The items bad for the pass: "<function> PV|SP|State" or "UnitState".
    std::set<std::string> bad;
    std::vector<std::string> warnings;
  } cases[] = {
      {"unused fourth value", {250, 37.0F, 55.0F, F::bad("---"), true, false},
       {300, 38.0F, 0.0F, F::bad("---"), false, true}, {}, {}},
      // The running flag is the same speed: the States and the unit state without a profile.
      {"measured speed",
       {U::bad("x"), 37.0F, 55.0F, 0.0F, true, false},
       good_set,
       {"Agitation PV", "Agitation State", "Temperature State", "UnitState"},
       {"warning UnitState: bad value from the shaker: RV speed \"x\" is no number in range",
        "warning running state: bad value from the shaker: RV speed \"x\" is no number in range",
        "warning Agitation PV: bad value from the shaker: RV speed \"x\" is no number in range"}},
      {"set temperature", good_measured, {300, F::bad("?"), 0.0F, 0.0F, false, true}, {"Temperature SP"},
       {"warning Temperature SP: bad value from the shaker: RS temperature \"?\" is no number in range"}},
      {"measured humidity", {250, 37.0F, F::bad("--"), 0.0F, true, false}, good_set, {"RelativeHumidity PV"},
       {"warning RelativeHumidity PV: bad value from the shaker: RV humidity \"--\" is no number in range"}},
      {"measured grow lamp", {250, 37.0F, 55.0F, 0.0F, B::bad("on"), false}, good_set,
       {"PhotosyntheticLight PV", "PhotosyntheticLight State"},
       {"warning PhotosyntheticLight PV: bad value from the shaker: RV grow lamp \"on\" is no number in range"}},
      {"set UV lamp", good_measured, {300, 38.0F, 0.0F, 0.0F, false, B::bad("2x")}, {"UVLight SP"},
       {"warning UVLight SP: bad value from the shaker: RS UV lamp \"2x\" is no number in range"}},
      {"measured temperature NaN", {250, nan, 55.0F, 0.0F, true, false}, good_set, {"Temperature PV"},
       {"warning Temperature PV: bad value from the shaker: not a finite number"}},
      {"set temperature infinite", good_measured, {300, -inf, 0.0F, 0.0F, false, true}, {"Temperature SP"},
       {"warning Temperature SP: bad value from the shaker: not a finite number"}},
  };
  const char* names[] = {"Agitation", "Temperature", "RelativeHumidity", "PhotosyntheticLight", "UVLight"};
  const char* keys[] = {"agitation", "temperature", "rh", "photosynthetic_light", "uv_light"};
  build();
  // Each case starts from a good pass, so every item has a last good value and a good quality
  // before the fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake->measured = good_measured;
    fake->set_points = good_set;
    poll();
    std::map<std::string, kx::gateway::RealTimeDataEntry> before;
    for (auto& [key, entry] : real_time.entries) {
      entry.value_changed = false;
      entry.metadata_changed = false;
      before[key] = entry;
    }
    // Counts the lines already logged, so warnings(seen) returns only those of this case.
    const std::size_t seen = warnings().size();
    fake->measured = c.measured;
    fake->set_points = c.set;
    // Twice: the same item and cause warn once.
    poll();
    // The warnings must equal the list exactly, so this second pass must add none.
    poll();
    EXPECT_EQ(warnings(seen), c.warnings);
    const auto expected = [&c](const std::string& item) {
      // A bad item keeps its last value with badLastKnownValue; every other item stays good.
      return c.bad.count(item) != 0 ? QUALITY::badLastKnownValue : QUALITY::good;
    };
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(names[i]);
      const std::string name = names[i];
      im::pattern::unit::ControlFunction<double> control = function(name);
      const kx::gateway::RealTimeDataEntry& entry = real_time.entry(keys[i]);
      const kx::gateway::RealTimeDataEntry& was = before[keys[i]];
      // The value that is no proper number is neither written nor sent: no made-up value, and
      // nothing stale goes out.
      EXPECT_EQ(control.get_pv().get_quality(), expected(name + " PV"));
      // A bad PV withdraws the entry's value without setting value_changed; a good one leaves it
      // as it was.
      EXPECT_EQ(entry.value, c.bad.count(name + " PV") ? std::nullopt : was.value);
      EXPECT_FALSE(entry.value_changed);
      if (control.get_sp().has_value()) {
        EXPECT_EQ(control.get_sp()->get_quality(), expected(name + " SP"));
        EXPECT_EQ(entry.set_point, c.bad.count(name + " SP") ? std::nullopt : was.set_point);
      }
      if (control.get_state().has_value()) {
        EXPECT_EQ(control.get_state()->get_quality(), expected(name + " State"));
        EXPECT_EQ(entry.state, c.bad.count(name + " State") ? std::nullopt : was.state);
      }
      // The description goes out again only without a member that is no longer known.
      EXPECT_EQ(entry.metadata_changed, c.bad.count(name + " SP") + c.bad.count(name + " State") != 0);
    }
    // Speed 250 with no profile gave ManuallyRunning, which is kept, with a bad quality, when the
    // speed is bad.
    EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::ManuallyRunning);
    EXPECT_EQ(unit().get_unit_state().get_quality(), expected("UnitState"));
  }
  // Read whole again: good again, sent again, and a new failure warns again.
  fake->measured = good_measured;
  fake->set_points = good_set;
  // One good pass clears the bad state, so the next bad speed warns its three lines again.
  poll();
  EXPECT_EQ(function("Agitation").get_pv().get_quality(), QUALITY::good);
  EXPECT_EQ(real_time.entry("agitation").value, RealTimeValue(std::int32_t{250}));
  EXPECT_EQ(real_time.entry("temperature").set_point, RealTimeValue(38.0));
  std::size_t seen = warnings().size();
  fake->measured = {U::bad("x"), 37.0F, 55.0F, 0.0F, true, false};
  poll();
  EXPECT_EQ(warnings(seen).size(), 3u);

  // A profile mode that does not convert keeps the program; its state and the unit state are
  // bad until it converts again.
  fake->measured = good_measured;
  load_profile_three();
  poll();
  seen = warnings().size();
  fake->mode = {true, shaker::Field<std::uint8_t>::bad("-"), 2};
  // Time runs on while the profile field is bad.
  clock->advance(1s);
  poll();
  poll();
  // The bad profile field leaves the followed program Running under its name; only the qualities
  // of its state and of the unit state turn bad.
  EXPECT_EQ(mapping->program(), ACTIVE_PROGRAM_STATE::Running);
  EXPECT_EQ(active().get_name().get(), "Program 3");
  EXPECT_EQ(active().get_state().get(), ACTIVE_PROGRAM_STATE::Running);
  EXPECT_EQ(active().get_state().get_quality(), QUALITY::badLastKnownValue);
  EXPECT_EQ(unit().get_unit_state().get_quality(), QUALITY::badLastKnownValue);
  EXPECT_EQ(warnings(seen),
            (std::vector<std::string>{
                "warning UnitState: bad value from the shaker: PM profile \"-\" is no number in range",
                "warning ActiveProgram State: bad value from the shaker: PM profile \"-\" is no number in range"}));
  // The profile converts again, and one pass makes both qualities good.
  fake->mode = {true, 3, 2};
  poll();
  EXPECT_EQ(active().get_state().get_quality(), QUALITY::good);
  EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::AutomaticallyRunning);
  EXPECT_EQ(unit().get_unit_state().get_quality(), QUALITY::good);

  // A new model holds nothing read yet: what is bad in its first pass has no last value.
  system = im::pattern::System();
  real_time.entries.clear();
  fake->mode = {false, 0, 0};
  fake->measured = {250, F::bad("x"), 55.0F, 0.0F, true, false};
  build();
  // With no earlier value the bad PV gets badDeviceFailure rather than badLastKnownValue.
  EXPECT_EQ(function("Temperature").get_pv().get_quality(), QUALITY::badDeviceFailure);
  EXPECT_FALSE(real_time.entry("temperature").value.has_value());
  EXPECT_EQ(function("Agitation").get_pv().get_quality(), QUALITY::good);
}

// A service that starts while the shaker holds a profile takes it up as the shaker shows it;
// the runtimes count from that pass, never from the clock's epoch.
TEST_F(ShakerMappingTest, ProfileFoundAtTheStartIsTakenUp) {
  const struct {
    const char* what;
    shaker::ProfileMode at_start;
    ACTIVE_PROGRAM_STATE state_at_start;
  } cases[] = {
      {"paused", {false, 3, 2}, ACTIVE_PROGRAM_STATE::ManuallyPaused},
      {"running", {true, 3, 2}, ACTIVE_PROGRAM_STATE::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load_profile_three();
    fake->mode = c.at_start;
    build();
    im::pattern::unit::ActiveProgram program = active();
    // Paused at the start shows ManuallyPaused; running shows Running.
    EXPECT_EQ(program.get_state().get(), c.state_at_start);
    EXPECT_EQ(program.get_name().get(), "Program 3");
    EXPECT_EQ(program.get_step_index()->get(), 1);
    // 5400000 + 2700000 = 8100000 ms, read from the two listed steps.
    EXPECT_EQ(ms(program.get_program_duration()), 8100000);
    clock->advance(2500ms);
    fake->mode = {true, 3, 2};
    poll();
    poll();
    // Running now, also when it was taken up paused.
    EXPECT_EQ(program.get_state().get(), ACTIVE_PROGRAM_STATE::Running);
    EXPECT_EQ(program.get_name().get(), "Program 3");
    // 2500 ms since the build's pass, not since the clock's epoch.
    EXPECT_EQ(ms(program.get_program_runtime()), 2500);
    EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::AutomaticallyRunning);
    EXPECT_TRUE(lists_active_program());
    // Ends the profile so the mapping resets before the next case builds.
    fake->mode = {false, 0, 0};
    poll();
  }
  // A profile loaded while the service runs and started later: taken up when it runs.
  load_profile_three();
  fake->mode = {false, 3, 2};
  poll();
  // A profile that is loaded but not running, met while the service runs, is not taken up, unlike
  // one met at the build.
  EXPECT_EQ(active().get_state().get(), ACTIVE_PROGRAM_STATE::Idle);
  clock->advance(1h);
  fake->mode = {true, 3, 2};
  poll();
  EXPECT_EQ(active().get_name().get(), "Program 3");
  EXPECT_EQ(active().get_state().get(), ACTIVE_PROGRAM_STATE::Running);
  // The hour it waited before running is not counted.
  EXPECT_EQ(ms(active().get_program_runtime()), 0);
}

// A profile from its start to its end: counted steps, durations, runtimes, a step change, the
// pause, running on, and the reset.
TEST_F(ShakerMappingTest, FollowsTheProfile) {
  build();
  // The start time is taken from the service's system clock before the first pass that sees the
  // profile.
  const auto started = clock->system_now();
  load_profile_three();
  poll();
  im::pattern::unit::ActiveProgram program = active();
  EXPECT_EQ(program.get_name().get(), "Program 3");
  EXPECT_EQ(program.get_name().get_quality(), QUALITY::good);
  EXPECT_EQ(program.get_state().get(), ACTIVE_PROGRAM_STATE::Running);
  EXPECT_EQ(program.get_program_start_time().get(), started);
  // The start time and the runtimes come from the service's clock rather than the shaker, and
  // carry uncertain quality.
  EXPECT_EQ(program.get_program_start_time().get_quality(), QUALITY::uncertain);
  EXPECT_EQ(program.get_total_steps()->get(), 2);
  EXPECT_EQ(program.get_step_index()->get(), 1);
  EXPECT_EQ(ms(program.get_program_duration()), 8100000);
  EXPECT_EQ(ms(program.get_step_duration()), 2700000);
  EXPECT_EQ(ms(program.get_program_runtime()), 0);
  EXPECT_EQ(ms(program.get_step_runtime()), 0);
  for (auto variable : {program.get_total_steps(), program.get_step_index()}) {
    EXPECT_EQ(variable->get_quality(), QUALITY::good);
  }
  EXPECT_EQ(program.get_program_duration()->get_quality(), QUALITY::good);
  EXPECT_EQ(program.get_program_runtime()->get_quality(), QUALITY::uncertain);
  EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::AutomaticallyRunning);
  EXPECT_TRUE(lists_active_program());
  // The steps are counted up to the first without a duration; then the current one is read.
  EXPECT_EQ(fake->steps_read, (std::vector<std::pair<unsigned, unsigned>>{{3, 1}, {3, 2}, {3, 3}, {3, 2}}));

  clock->advance(2500ms);
  poll();
  EXPECT_EQ(ms(program.get_program_runtime()), 2500);
  EXPECT_EQ(ms(program.get_step_runtime()), 2500);
  EXPECT_EQ(program.get_step_runtime()->get_quality(), QUALITY::uncertain);

  // The shaker moves to step 1: its duration is read, the step's runtime starts again with the
  // next pass.
  fake->mode = {true, 3, 1};
  clock->advance(1000ms);
  poll();
  // Step 1 is index 0, with the 1 h 30 min duration.
  EXPECT_EQ(program.get_step_index()->get(), 0);
  EXPECT_EQ(ms(program.get_step_duration()), 5400000);
  // The pass that sees the step change still shows the old step's 2500 ms; 2500 + 1000 gives the
  // program's 3500.
  EXPECT_EQ(ms(program.get_step_runtime()), 2500);
  EXPECT_EQ(ms(program.get_program_runtime()), 3500);
  clock->advance(1000ms);
  poll();
  // Counted from the pass that saw the change: 1000 ms, while the program reaches 4500.
  EXPECT_EQ(ms(program.get_step_runtime()), 1000);
  EXPECT_EQ(ms(program.get_program_runtime()), 4500);

  // Paused: ManuallyPaused, unit Done, out of the key functions.
  fake->mode = {false, 3, 1};
  poll();
  EXPECT_EQ(program.get_state().get(), ACTIVE_PROGRAM_STATE::ManuallyPaused);
  EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::Done);
  EXPECT_FALSE(lists_active_program());
  // Only the five function paths are left.
  EXPECT_EQ(key_functions().size(), 5u);

  // Running on after ten minutes: Running again, the runtimes take in the whole pause.
  clock->advance(10min);
  fake->mode = {true, 3, 1};
  poll();
  poll();
  EXPECT_EQ(program.get_state().get(), ACTIVE_PROGRAM_STATE::Running);
  EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::AutomaticallyRunning);
  // Ten minutes is 600000 ms; the pause counts toward both runtimes. The second poll adds nothing
  // because the clock did not move.
  EXPECT_EQ(ms(program.get_program_runtime()), 4500 + 600000);
  EXPECT_EQ(ms(program.get_step_runtime()), 1000 + 600000);
  EXPECT_TRUE(lists_active_program());

  // Ended: reset, values kept, qualities bad.
  fake->mode = {false, 0, 0};
  poll();
  EXPECT_EQ(program.get_state().get(), ACTIVE_PROGRAM_STATE::Idle);
  EXPECT_EQ(program.get_name().get(), "");
  EXPECT_EQ(program.get_name().get_quality(), QUALITY::badNotConnected);
  EXPECT_EQ(program.get_step_duration()->get_quality(), QUALITY::badNotConnected);
  // The last step duration stays in the model under a bad quality.
  EXPECT_EQ(ms(program.get_step_duration()), 5400000);
  EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::Idle);
  EXPECT_FALSE(lists_active_program());
}

// The profile is set after build, so the build's pass sees no profile. The first case stops
// counting at step 1 and reads it again as the current step, 2 reads. Fifteen listed steps give 15
// counting reads and 1 current read, 16 in all, and 15 × 90 min = 81000000 ms.
TEST_F(ShakerMappingTest, StepCounting) {
  const struct {
    std::string what;
    unsigned durations;
    int total_steps;
    std::int64_t program_ms;
    std::size_t steps_read;
  } cases[] = {
      {"first step without duration", 0, 0, 0, 2},
      {"fifteen steps", 15, 15, 15 * 90 * 60000LL, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system = im::pattern::System();
    real_time.entries.clear();
    fake->mode = {false, 0, 0};
    build();
    fake->steps.clear();
    fake->steps_read.clear();
    for (unsigned step = 1; step <= c.durations; ++step) {
      fake->steps[{4, step}] = {1, 30};
    }
    fake->mode = {true, 4, 1};
    poll();
    EXPECT_EQ(active().get_total_steps()->get(), c.total_steps);
    EXPECT_EQ(ms(active().get_program_duration()), c.program_ms);
    // The counting reads, then the current step; never a step 16.
    EXPECT_EQ(fake->steps_read.size(), c.steps_read);
    for (const auto& [profile, step] : fake->steps_read) {
      // Counting stops at 15 even when every step has a duration.
      EXPECT_LE(step, 15u);
    }
  }
}

TEST_F(ShakerMappingTest, RuntimesIgnoreSystemTimeSteps) {
  build();
  load_profile_three();
  poll();
  im::pattern::unit::ActiveProgram program = active();
  const auto started = program.get_program_start_time().get();
  std::int64_t previous = 0;
  // System time jumps back an hour, stays, then jumps ahead two hours. Each step adds only the 1 s
  // of steady time, so runtimes follow the steady clock.
  for (const auto system_step : {-1h, 0h, 2h}) {
    clock->shift_system(system_step);
    clock->advance(1s);
    poll();
    const std::int64_t runtime = ms(program.get_program_runtime());
    EXPECT_EQ(runtime, previous + 1000);
    EXPECT_EQ(ms(program.get_step_runtime()), runtime);
    previous = runtime;
  }
  // The start time is kept as it was first set and is not moved by the system time steps.
  EXPECT_EQ(program.get_program_start_time().get(), started);

  kx::gateway::RuntimeCounter counter;
  const auto now = clock->steady_now();
  counter.restart(now);
  // 1999999 ns counts as one whole millisecond.
  EXPECT_EQ(counter.advance(now + 1999999ns), 1);
  // At 3 ms in all, 1 ms was already counted, so this returns 2. The 999999 ns left over from the
  // first call is kept, not dropped.
  EXPECT_EQ(counter.advance(now + 3000000ns), 2);
}

TEST_F(ShakerMappingTest, FailuresEndThePass) {
  build();
  load_profile_three();
  poll();
  // A StepIndex of another type written by a client.
  im::pattern::unit::ActiveProgram program = active();
  // Replaces StepIndex with a double variable, as a client writing another type would.
  program->remove_variable(im::pattern::unit::ActiveProgram::PATH_STEP_INDEX);
  program->put_variable(im::pattern::unit::ActiveProgram::PATH_STEP_INDEX,
                        im::pattern::Var<double>(1.5, "").get_variable(), std::nullopt);
  // The pass fails on the mistyped variable instead of overwriting it.
  EXPECT_THROW(poll(), im::BadValueTypeException);

  // A shaker gone in the middle of a profile: the state of the previous pass stays.
  fake->gone = true;
  // Each read now throws, and the pass ends without changing the program state the previous pass
  // set.
  EXPECT_THROW(poll(), shaker::DeviceConnectionClosed);
  EXPECT_EQ(mapping->program(), ACTIVE_PROGRAM_STATE::Running);
}

}  // namespace
