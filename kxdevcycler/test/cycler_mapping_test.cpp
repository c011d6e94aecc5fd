// The cyclers' model, running pass, nicknames and error events against fake cyclers and a model
// in memory.
#include <chrono>
#include <map>
#include <functional>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "calendar_duration.hpp"
#include "cycler_mapping.hpp"
#include "fake_cycler.hpp"
#include "kx/gateway/utils/clock.hpp"
#include "kx/information_model/pattern/component/components.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"
#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/recording_events.hpp"

namespace {

namespace im = kx::information_model;
namespace cycler = kx::device::cycler;
using im::symbol_list::PRIORITY;
using kx::gateway::CYCLER_ERROR_DEFINITIONS;
using kx::gateway::CyclerMapping;
using std::chrono::seconds;

// The serial the mapping is given as its master; the fake also lists SECOND as a second cycler
// with one block, so most cases cover both a master and a secondary.
const std::string MASTER = "CYC000000001";
const std::string SECOND = "CYC000000002";
// Unit class prefix: units of the master's blocks get it with "/master" appended, the secondary's
// unit gets it bare.
const std::string BASE = "http://schemas.korvalune.com/unitclass/thermocycler";

/// An event store that throws on the event with the given number (counted from 1), once.
class FailingEvents : public kx::testsupport::RecordingEvents {
 public:
  // Every call counts as an attempt, the refused one included, and the throw comes before anything
  // is recorded, so the refused event is missing from the store. Since attempts only grows, it
  // matches fail_at once; with fail_at at 0 the first increment already gives 1, so the default
  // store never throws. A case that arms it resets attempts first.
  bool add_event(const im::event::Event& event) override {
    if (++attempts == fail_at) {
      throw std::runtime_error("store refused");
    }
    return RecordingEvents::add_event(event);
  }
  int attempts = 0;
  int fail_at = 0;
};

/// Gateway time that moves only when the test (or a pause of the code under test) moves it.
class SteppedClock : public kx::utils::Clock {
 public:
  // Steady time is only the elapsed amount, and system time is the construction instant plus that
  // amount, so both clocks stand still until sleep_for or advance moves them.
  SteadyTime steady_now() const override { return SteadyTime(elapsed); }
  SystemTime system_now() const override {
    return start + std::chrono::duration_cast<SystemTime::duration>(elapsed);
  }
  // A pause of the code under test is kept, truncated to whole milliseconds, and also moves time
  // on; the nickname case reads these pauses back, five of 33 ms each.
  void sleep_for(std::chrono::nanoseconds period) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(period));
    elapsed += period;
  }
  // Never blocks and never moves time: the predicate is asked once and its answer returned,
  // leaving the lock and the condition variable untouched.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, SteadyTime,
                  const std::function<bool()>& done) override {
    return done();
  }
  // Moves time without adding to pauses, so the program-run cases can let runtime pass between
  // passes.
  void advance(std::chrono::nanoseconds period) { elapsed += period; }

  SystemTime start = std::chrono::system_clock::now();
  std::chrono::nanoseconds elapsed{0};
  std::vector<std::chrono::milliseconds> pauses;
};

/// Occurrences of the text in the log text.
std::size_t count_in(const std::string& log, const std::string& text) {
  // The search restarts one character after each hit, so overlapping hits count: "aa" in "aaa"
  // gives 2.
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// Fixture over a fake cycler listing the master with blocks 0 and 1 and the secondary with block
// 5, a stepped clock, a log captured in memory and an event store that can refuse an event.
class CyclerMappingTest : public ::testing::Test {
 protected:
  CyclerMappingTest() {
    log->set_level(spdlog::level::trace);
    // Set before the mapping exists; cases that change the list do so before calling mapping(), or
    // on purpose after it.
    device.list = {{MASTER, {0, 1}}, {SECOND, {5}}};
    device.cyclers[MASTER].nickname = "Lab A";
    // The cases read "Lab B" back as the secondary's device and unit name.
    device.cyclers[SECOND] = {"3000", "cycler 384", "2.0.0", "Lab B", {}, {}};
  }
  // Created on first use and kept for the rest of the case, so every later build and pass goes to
  // the same mapping and keeps its known errors and running programs.
  CyclerMapping& mapping() {
    if (!created) {
      created = std::make_unique<CyclerMapping>(device, MASTER, log, clock);
    }
    return *created;
  }
  // The hook records the flag of each activation; the number of recorded flags is the number of
  // model builds, which the join and leave cases count.
  void build() {
    mapping().build(system, events, real_time, [this](im::pattern::System&, bool nickname) {
      activations.push_back(nickname);
    });
  }
  void pass() { mapping().pass(system, events, real_time); }
  im::pattern::unit::Unit unit(const std::string& key) { return system.get_units()->get_unit(im::Name(key)); }
  im::pattern::component::Device device_of(const std::string& serial) {
    return system.get_devices()->get_device(im::Name(serial));
  }
  std::string unit_name(const std::string& key) { return unit(key).get_name()->get(); }
  // Only events whose type starts with the cycler error prefix, in the order the store took them.
  std::vector<std::string> type_ids() const {
    std::vector<std::string> ids;
    for (const im::event::Event& event : events.with_type_prefix("3664FW.")) {
      ids.push_back(event.type_id);
    }
    return ids;
  }
  /// The log lines written so far, and forget them.
  std::string take_log() {
    std::string text = log_text.str();
    log_text.str("");
    return text;
  }

  im::pattern::unit::ActiveProgram program_of(const std::string& key) {
    return unit(key).get_programming()->get_active_program();
  }

  cycler::test::FakeCycler device;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  std::ostringstream log_text;
  std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>(
      "cycler_test", std::make_shared<spdlog::sinks::ostream_sink_st>(log_text));
  std::unique_ptr<CyclerMapping> created;
  im::pattern::System system;
  // Real-time entries are keyed by block number, such as "block_temperature_5" for the secondary's
  // block 5.
  kx::gateway::RealTimeData real_time{MASTER};
  // fail_at starts at 0, so this store accepts every event until a case arms it.
  FailingEvents events;
  std::vector<bool> activations;
};

// The five priorities counted here add up to 279 + 64 + 17 + 6 + 11 = 377, the catalogue's size,
// so every definition has one of them.
TEST(CyclerErrorCatalogue, HoldsTheNumbersAndPrioritiesOfTheCycler) {
  const std::string first = "Please restart cycler. If error persists, please call service.";
  std::map<PRIORITY, int> priorities;
  int with_first_text = 0;
  for (const auto& [number, definition] : CYCLER_ERROR_DEFINITIONS) {
    ++priorities[definition.priority];
    with_first_text += definition.message == first ? 1 : 0;
  }
  EXPECT_EQ(CYCLER_ERROR_DEFINITIONS.size(), 377u);
  EXPECT_EQ(with_first_text, 282);
  EXPECT_EQ(priorities[PRIORITY::Error], 279);
  EXPECT_EQ(priorities[PRIORITY::Alarm], 64);
  EXPECT_EQ(priorities[PRIORITY::Warn], 17);
  EXPECT_EQ(priorities[PRIORITY::Notice], 6);
  EXPECT_EQ(priorities[PRIORITY::Info], 11);

  // Messages are compared exactly, trailing spaces included, as the entries for 1200 and 1408
  // show.
  const struct {
    int number;
    PRIORITY priority;
    std::string message;
  } rows[] = {
      {1, PRIORITY::Error, first},
      {634, PRIORITY::Info, first},
      {610, PRIORITY::Warn, first},
      {1200, PRIORITY::Warn, "There is no further default name available. Please rename at least one existing node. "},
      {1408, PRIORITY::Alarm,
       "Please check your CAN connection (cabelling, switches) and power. Please restart cycler. If error persists, "
       "please call service. "},
      {1451, PRIORITY::Alarm, "Program run was interrupted by mains failure."},
      {2209, PRIORITY::Notice, "Please check your ethernet configuration (cabelling, server addresses)."},
      {2501, PRIORITY::Warn, "Service interval selftest has expired."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    ASSERT_EQ(CYCLER_ERROR_DEFINITIONS.count(row.number), 1u);
    EXPECT_EQ(CYCLER_ERROR_DEFINITIONS.at(row.number).priority, row.priority);
    EXPECT_EQ(CYCLER_ERROR_DEFINITIONS.at(row.number).message, row.message);
  }
  // Numbers absent from the catalogue, zero and a negative one among them, must not be found.
  for (const int absent : {0, 2, 3000, 2502, -1}) {
    EXPECT_EQ(CYCLER_ERROR_DEFINITIONS.count(absent), 0u) << absent;
  }
}

// new_errors walks the known and the current list by id and keeps the current order. In {1, 3}
// against {2, 3, 4}, 3 matches and 2 and 4 are new. A duplicate is matched once: known {5} against
// {5, 5} leaves one 5 new. Because the walk assumes ascending ids, known {3} against {4, 3} passes
// 3 while at 4 and then reports both 4 and 3.
TEST(CyclerNewErrors, OrderedWalkByIdKeepsTheCurrentOrder) {
  const struct {
    std::vector<long long> known;
    std::vector<long long> current;
    std::vector<long long> expected;
  } cases[] = {
      {{10, 11, 12}, {11, 12, 13, 14}, {13, 14}},
      {{}, {5, 6}, {5, 6}},
      {{5, 6}, {}, {}},
      {{1, 3}, {2, 3, 4}, {2, 4}},
      {{5}, {5, 5}, {5}},
      {{5, 5}, {5}, {}},
      // Not sorted: the walk is not a set difference.
      {{3}, {4, 3}, {4, 3}},
  };
  for (const auto& test : cases) {
    const auto to_errors = [](const std::vector<long long>& ids) {
      std::vector<cycler::CyclerError> errors;
      for (const long long id : ids) {
        // Only the id differs between the errors built here, so the outcome depends on the ids
        // alone.
        errors.emplace_back(0, "1", cycler::TimePoint{}, id, MASTER, 0);
      }
      return errors;
    };
    std::vector<long long> found;
    for (const cycler::CyclerError& error : kx::gateway::new_errors(to_errors(test.known), to_errors(test.current))) {
      found.push_back(error.get_id());
    }
    EXPECT_EQ(found, test.expected) << ::testing::PrintToString(test.known) << " "
                                    << ::testing::PrintToString(test.current);
  }
}

// Codes 1450 and 1451 count as recent up to 15 s of age and not at 16 s; a negative age, an error
// stamped after the cycler's clock, also counts. The code is compared as text, so "01450" is not a
// power failure, and other codes never are.
TEST(CyclerNewErrors, OnlyRecentPowerFailuresCountAsNewAtStart) {
  cycler::test::FakeCycler cycler;
  const struct {
    std::string code;
    seconds age;
    bool recent;
  } cases[] = {
      {"1451", seconds(5), true},  {"1450", seconds(15), true}, {"1450", seconds(-3), true},
      {"1451", seconds(16), false}, {"01450", seconds(5), false}, {"624", seconds(1), false},
  };
  for (const auto& test : cases) {
    // The fake builds each error the given age before its own now, so age is measured against the
    // cycler's clock.
    EXPECT_EQ(kx::gateway::is_recent_power_failure_error(cycler.now, cycler.error(1, test.code, test.age)),
              test.recent)
        << test.code << " " << test.age.count();
  }
}

// One build activates once, with the nickname flag false. Units of a two-block master carry a
// block suffix (block 0 "Block 64", block 1 "Block 32"); the one-block secondary's unit has the
// bare nickname. Devices and units name each other in both directions.
TEST_F(CyclerMappingTest, ModelOfAMasterWithTwoBlocksAndASecondary) {
  build();
  EXPECT_EQ(activations, std::vector<bool>{false});
  EXPECT_EQ(unit_name(MASTER + "_0"), "Lab A Block 64");
  EXPECT_EQ(unit_name(MASTER + "_1"), "Lab A Block 32");
  EXPECT_EQ(unit_name(SECOND + "_5"), "Lab B");
  // The master's units get the master class; the secondary's unit only the base class.
  EXPECT_EQ(unit(MASTER + "_1").get_general().get_classes().get(), std::vector<std::string>{BASE + "/master"});
  EXPECT_EQ(unit(SECOND + "_5").get_general().get_classes().get(), std::vector<std::string>{BASE});
  EXPECT_EQ(unit(SECOND + "_5").get_associated_devices().get(),
            std::vector<im::AbsolutePath>{device_of(SECOND)->get_absolute_path()});
  EXPECT_EQ(device_of(MASTER).get_associated_units().get(),
            (std::vector<im::AbsolutePath>{unit(MASTER + "_0")->get_absolute_path(),
                                           unit(MASTER + "_1")->get_absolute_path()}));

  im::pattern::component::Device master = device_of(MASTER);
  EXPECT_EQ(master.get_name()->get(), "Lab A");
  EXPECT_EQ(master.get_general_information().get_manufacturer()->get(), "Korvalune");
  EXPECT_EQ(master.get_event_catalog()->get_id()->get(), "Daventor ostrel");
  EXPECT_EQ(master.get_event_catalog()->get_version()->get(), "0.0.1");
  EXPECT_EQ(unit(MASTER + "_0").get_event_catalog()->get_id()->get(), "Daventor ostrel");
  im::pattern::component::Components components = *master.get_components();
  // Components are numbered by position in the block list, not by block number: the secondary's
  // only block is 5, yet its lid component is Lid_0.
  for (const char* name : {"Thermoblock_0", "Lid_0", "Thermoblock_1", "Lid_1"}) {
    EXPECT_TRUE(components.has_component(im::Name(name))) << name;
  }
  EXPECT_FALSE(components.has_component(im::Name("Thermoblock_2")));
  EXPECT_TRUE(device_of(SECOND).get_components()->has_component(im::Name("Lid_0")));
  std::vector<std::string> tasks;
  // Recurring tasks come in this order, validation first and self-test second.
  for (const im::Path& path : master.get_maintenance_and_qualification().get_key_recurring_tasks().get()) {
    tasks.push_back(path.get_last_element());
  }
  EXPECT_EQ(tasks, (std::vector<std::string>{"Validation", "Selftest"}));
  EXPECT_TRUE(master.get_contacts()->has_contact(im::Name("20")));
  EXPECT_FALSE(master.get_contacts()->has_contact(im::Name("21")));

  // Real-time entry names carry the block suffix for the master and none for the secondary's
  // single block.
  EXPECT_EQ(real_time.entry("block_temperature_0").name, "Block Temperature Block 64");
  EXPECT_EQ(real_time.entry("lid_temperature_1").name, "Lid Temperature Block 32");
  EXPECT_EQ(real_time.entry("block_temperature_5").name, "Block Temperature");
  EXPECT_EQ(real_time.entry("lid_5").name, "Lid");
}

// The suffix goes only to units of a cycler with exactly two blocks, and it follows the block
// number, not the position: blocks 1 and 2 are both named "Block 32", while with three blocks none
// gets a suffix.
TEST_F(CyclerMappingTest, BlockSuffixOnlyForExactlyTwoBlocks) {
  const struct {
    std::vector<int> blocks;
    std::vector<std::string> names;
  } cases[] = {
      {{0}, {"Lab A"}},
      {{1, 2}, {"Lab A Block 32", "Lab A Block 32"}},
      {{0, 1, 2}, {"Lab A", "Lab A", "Lab A"}},
      {{}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.blocks));
    im::pattern::System fresh;
    device.list = {{MASTER, test.blocks}};
    // Each case builds into a new system, so units of an earlier block list do not remain.
    mapping().build_model(fresh, real_time, device.list);
    std::vector<std::string> names;
    for (const int block : test.blocks) {
      names.push_back(fresh.get_units()->get_unit(im::Name(MASTER + "_" + std::to_string(block))).get_name()->get());
    }
    EXPECT_EQ(names, test.names);
    im::pattern::component::Device built = fresh.get_devices()->get_device(im::Name(MASTER));
    EXPECT_EQ(built.get_associated_units().get().size(), test.blocks.size());
    // Components run from 0 to count - 1, so Lid_<count> never exists; with no blocks there is no
    // Lid_0 either.
    EXPECT_EQ(built.get_components()->has_component(im::Name("Lid_" + std::to_string(test.blocks.size()))), false);
  }
}

// At the build only recent power failures raise events: error 1 (1451, 5 s old) does; error 2 is
// 20 s old, beyond 15 s, and error 3 has code 624. Errors 2 and 3 still become known and are never
// raised later.
TEST_F(CyclerMappingTest, ErrorsRaiseOneEventEachWithCatalogueAndContext) {
  device.errors = {device.error(1, "1451", seconds(5)), device.error(2, "1451", seconds(20)),
                   device.error(3, "624", seconds(600))};
  build();
  ASSERT_EQ(type_ids(), std::vector<std::string>{"3664FW.1451"});
  const im::event::Event power = events.with_type_prefix("3664FW.").back();
  EXPECT_EQ(power.priority, PRIORITY::Alarm);
  EXPECT_EQ(power.message, "Program run was interrupted by mains failure.");
  EXPECT_EQ(power.get_context(), device_of(MASTER)->get_absolute_path());
  // Cycler error events carry the master device as context and "unspecific" as subclass.
  EXPECT_EQ(power.subclass, "unspecific");
  take_log();

  // Error 4 belongs to the secondary and raises an Info event in the secondary's context. Code
  // 3000 and the number beyond 32 bits are not in the catalogue and only warn; "abc" cannot be
  // converted and warns. The unknown serial and the serial with a slash still raise events, in the
  // master's context.
  device.errors.push_back(device.error(4, "624", seconds(1), SECOND));
  device.errors.push_back(device.error(5, "3000"));
  device.errors.push_back(device.error(6, "abc"));
  device.errors.push_back(device.error(7, "99999999999"));
  device.errors.push_back(device.error(8, "1450", seconds(1), "CYC000000009"));
  device.errors.push_back(device.error(9, "1451", seconds(1), "bad/serial"));
  // Ten passes, yet each warning shows once: an error seen in one pass is known in the next and
  // not looked at again.
  for (int round = 0; round < 10; ++round) {
    pass();
  }
  EXPECT_EQ(type_ids(), (std::vector<std::string>{"3664FW.1451", "3664FW.624", "3664FW.1450", "3664FW.1451"}));
  const std::vector<im::event::Event> raised = events.with_type_prefix("3664FW.");
  const im::event::Event& secondary = raised[1];
  EXPECT_EQ(secondary.priority, PRIORITY::Info);
  EXPECT_EQ(secondary.get_context(), device_of(SECOND)->get_absolute_path());
  EXPECT_EQ(raised[2].get_context(), device_of(MASTER)->get_absolute_path());
  EXPECT_EQ(raised[3].get_context(), device_of(MASTER)->get_absolute_path());
  const std::string warnings = take_log();
  const auto occurrences = [&](const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = warnings.find(text); at != std::string::npos; at = warnings.find(text, at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(occurrences("no event was generated for unknown cycler error: 3000"), 1u);
  EXPECT_EQ(occurrences("no event was generated for unknown cycler error: 99999999999"), 1u);
  EXPECT_EQ(occurrences("conversion not possible for cycler error: abc"), 1u);

  // An error that leaves the list and comes back is new again; a changed code under a known id is not.
  device.errors = {device.error(3, "1450"), device.error(4, "2400")};
  // Ids 3 and 4 are already known, so their changed codes raise nothing and the count stays at 4.
  pass();
  EXPECT_EQ(type_ids().size(), 4u);
  // An empty list forgets every known error, so id 4 with code 2400 is new again at the next pass
  // and raises the fifth event.
  device.errors = {};
  pass();
  device.errors = {device.error(4, "2400")};
  pass();
  EXPECT_EQ(type_ids().back(), "3664FW.2400");
  EXPECT_EQ(type_ids().size(), 5u);
}

// The store refuses the second event, so the pass throws after reporting 1450. The next pass
// raises only 1451 and 2400: an error counts as known once its event is stored, not at the end of
// the pass.
TEST_F(CyclerMappingTest, AFailureRepeatsOnlyTheErrorsNotYetReported) {
  build();
  device.errors = {device.error(1, "1450"), device.error(2, "1451"), device.error(3, "2400")};
  events.attempts = 0;
  events.fail_at = 2;
  EXPECT_THROW(pass(), std::runtime_error);
  EXPECT_EQ(type_ids(), std::vector<std::string>{"3664FW.1450"});
  pass();
  EXPECT_EQ(type_ids(), (std::vector<std::string>{"3664FW.1450", "3664FW.1451", "3664FW.2400"}));

  // A failing read leaves what is known as it was.
  device.errors.push_back(device.error(4, "1450"));
  // A failing error read throws the connection exception out of the pass and leaves the known
  // errors untouched, so error 4 raises exactly one event in the following passes.
  device.errors_fail = true;
  EXPECT_THROW(pass(), cycler::CyclerConnectionException);
  device.errors_fail = false;
  pass();
  pass();
  EXPECT_EQ(type_ids().size(), 4u);
}

// cyclers() drops identifiers with a slash and the empty one, warning once for each with the
// identifier in quotes.
TEST_F(CyclerMappingTest, IdentifiersThatCannotNameADeviceAreLeftOut) {
  device.list = {{MASTER, {0}}, {"bad/one", {0}}, {"", {1}}};
  EXPECT_EQ(mapping().cyclers(), (cycler::CyclerList{{MASTER, {0}}}));
  const std::string warnings = take_log();
  EXPECT_NE(warnings.find("ignoring cycler with invalid identifier \"bad/one\""), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("ignoring cycler with invalid identifier \"\""), std::string::npos) << warnings;
}

// A year is 31556952 s and a month 2629746 s, a twelfth of that year. Fractions are cut to whole
// milliseconds towards zero: 1.0000009 s gives 1000 ms and -0.0015 s gives -1 ms. The last row's
// 9223372036854775 ms are 9223372036854775000 µs, just below the largest 64-bit count.
TEST(CyclerCalendarDuration, TextsAndTheirMilliseconds) {
  const std::string sixty_zeros(60, '0');
  const struct {
    std::string text;
    long long milliseconds;
  } durations[] = {
      {"PT1H30M", 5400000},
      {"-P1D", -86400000},
      {"P1Y2M", (31556952LL + 2 * 2629746LL) * 1000},
      {"PT1.5S", 1500},
      {"PT0S", 0},
      {"P12M", 12 * 2629746000LL},
      {"PT0.05S", 50},
      {"PT0.500S", 500},
      {"PT1.0000009S", 1000},
      {"-PT0.0015S", -1},
      {"P1DT1S", 86401000},
      {"PT" + sixty_zeros + "1S", 1000},
      {"PT9223372036854.775S", 9223372036854775LL},
  };
  for (const auto& test : durations) {
    EXPECT_EQ(kx::gateway::CalendarDuration(test.text).to_milliseconds(), test.milliseconds) << test.text;
  }
  // Refused: no designator, a component in the wrong half ("P1H", "PT1D"), a sign after P, a
  // fraction without whole digits, a trailing space, counts too large, and a run of 62 digits (61
  // still parse). 2562047789 h is one hour beyond the 2562047788 h that 64-bit microseconds hold.
  // Every refusal throws std::bad_cast.
  for (const std::string& text :
       {std::string(), std::string("P"), std::string("PT"), std::string("1D"), std::string("P1H"),
        std::string("PT1D"), std::string("P-1D"), std::string("PT.5S"), std::string("P1D "),
        std::string("P2147483648Y"), std::string("P99999999999999999999D"), std::string("P106751991167301D"),
        std::string("PT2562047789H"), "PT0" + sixty_zeros + "1S",
        // The fraction carries the time beyond 64 bits of microseconds.
        std::string("PT9223372036854.999999S")}) {
    EXPECT_THROW(kx::gateway::CalendarDuration{text}, std::bad_cast) << text;
  }
}

// Per the table: cycler state 1 gives Paused with program state 2 or 3 and AutomaticallyRunning
// otherwise; cycler state 2 gives Paused, 4 gives Error, and 3, 5 and 9 give Idle whatever the
// rest holds. With cycler state 0 the unit is ManuallyRunning unless program state 2 or block 3
// with lid 1 makes it Idle.
TEST(CyclerUnitState, FromCyclerProgramAndControllerStates) {
  using kx::gateway::cycler_unit_state;
  using State = im::symbol_list::UNIT_STATE;
  const struct {
    int cycler, program, block, lid;
    State expected;
  } cases[] = {
      {1, 2, 0, 0, State::Paused},          {1, 3, 0, 0, State::Paused},
      {1, 0, 0, 0, State::AutomaticallyRunning}, {1, 1, 3, 1, State::AutomaticallyRunning},
      {0, 0, 3, 6, State::ManuallyRunning}, {0, 0, 3, 1, State::Idle},
      {0, 0, 1, 0, State::ManuallyRunning}, {0, 0, 4, 0, State::ManuallyRunning},
      {0, 0, 0, 2, State::ManuallyRunning}, {0, 2, 0, 0, State::Idle},
      {2, 0, 0, 0, State::Paused},          {3, 1, 1, 2, State::Idle},
      {4, 1, 0, 0, State::Error},           {5, 0, 1, 6, State::Idle},
      {9, 0, 0, 0, State::Idle},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(cycler_unit_state(test.cycler, test.program, test.block, test.lid), test.expected)
        << test.cycler << " " << test.program << " " << test.block << " " << test.lid;
  }
}

// The most run program has the highest count, the first by name on a tie (A at 9 against B at 9),
// and is empty without runs. Readiness is the share of the interval left, in percent: 9 of 10
// gives 10, 9 of 100 gives 91, no runs 100. At or beyond the interval, or with an interval of 0,
// it is 0; an empty map yields no value.
TEST(CyclerReadiness, RunCountsAndTheMostRunProgram) {
  const struct {
    std::map<std::string, int> ran;
    int interval;
    std::string most;
    std::vector<double> values;
  } cases[] = {
      {{{"A", 3}, {"B", 9}}, 10, "B", {10.0}}, {{{"A", 3}, {"B", 10}}, 10, "B", {0.0}},
      {{{"A", 11}}, 10, "A", {0.0}},           {{{"A", 0}}, 10, "A", {100.0}},
      {{{"A", 5}}, 0, "A", {0.0}},             {{{"A", 9}, {"B", 9}}, 100, "A", {91.0}},
      {{}, 10, "", {}},
  };
  for (const auto& test : cases) {
    cycler::ProgramsValidationInfo programs;
    programs.enabled = true;
    programs.interval = test.interval;
    programs.ran_programs = test.ran;
    EXPECT_EQ(kx::gateway::most_run_program(programs), test.most);
    std::vector<double> values;
    kx::gateway::cycles_readiness(programs, values);
    ASSERT_EQ(values.size(), test.values.size()) << test.most;
    for (std::size_t index = 0; index < values.size(); ++index) {
      // Percentages come from division, so they are compared with a tolerance.
      EXPECT_NEAR(values[index], test.values[index], 1e-9) << test.most;
    }
  }
}

/// A calendar-checked record: enabled, with the interval and the last check age before now.
cycler::ValidationInfo calendar_record(const cycler::test::FakeCycler& cycler_device, const std::string& interval,
                                       std::chrono::hours age, int result = 2) {
  // Result 2 is read back as Passed and 1 as Failed in the recurring-task case; the last date is
  // set against the fake's clock.
  cycler::ValidationInfo record;
  record.result = result;
  record.date.enabled = true;
  record.date.interval = interval;
  record.date.last_date = cycler_device.now - age;
  return record;
}

cycler::ValidationInfo counting_record(std::map<std::string, int> ran, int interval = 10) {
  // A record checked by program runs instead of by calendar, with the default interval of 10 runs.
  cycler::ValidationInfo record;
  record.programs.enabled = true;
  record.programs.interval = interval;
  record.programs.ran_programs = std::move(ran);
  return record;
}

constexpr std::chrono::hours DAY(24);

TEST_F(CyclerMappingTest, ReadinessFromTheValidationAndSelftestRecords) {
  using Readiness = im::symbol_list::OPERATIONAL_READINESS;
  // 30.436875 days is 2629746 s, the month length the calendar duration uses, so months(n) lands
  // at the same point of the interval the code computes.
  const auto months = [](double count) {
    return std::chrono::hours(static_cast<long long>(count * 30.436875 * 24));
  };
  const struct {
    std::string name;
    cycler::ValidationInfo validation;
    cycler::ValidationInfo selftest;
    std::optional<Readiness> expected;
  } cases[] = {
      {"P12M 91 days ago (about 76)", calendar_record(device, "P12M", 91 * DAY), {}, Readiness::Good},
      {"P12M 11.9 months ago", calendar_record(device, "P12M", months(11.9)), {}, Readiness::Marginal},
      {"P12M 13 months ago", calendar_record(device, "P12M", months(13)), {}, Readiness::Bad},
      // Just above 10 % of a period of 30-day months (just below of 30.44-day ones).
      {"P1M 658 hours ago", calendar_record(device, "P1M", std::chrono::hours(658)), {}, Readiness::Good},
      {"runs 9 of 10 beside the calendar", calendar_record(device, "P12M", 91 * DAY),
       counting_record({{"A", 3}, {"B", 9}}), Readiness::Good},
      {"runs 10 of 10", calendar_record(device, "P12M", 91 * DAY), counting_record({{"A", 3}, {"B", 10}}),
       Readiness::Bad},
      {"years only", calendar_record(device, "P1Y", DAY), {}, std::nullopt},
      {"nothing enabled", {}, {}, std::nullopt},
      {"a month count of 0", calendar_record(device, "P0M", DAY), {}, std::nullopt},
      {"no interval", calendar_record(device, "", DAY), {}, std::nullopt},
      {"no self-test interval", {}, calendar_record(device, "", DAY), std::nullopt},
      {"a malformed interval", calendar_record(device, "P1Q", DAY), {}, std::nullopt},
      {"a count beyond 64 bits", calendar_record(device, "P99999999999999999999M", DAY), {}, std::nullopt},
  };
  // One build, then every case changes only the records and runs passes on the same model.
  build();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    device.cyclers[MASTER].validation = test.validation;
    device.cyclers[MASTER].selftest = test.selftest;
    // The readiness before: Good, so that a value left alone shows.
    device_of(MASTER).set_operational_readiness(Readiness::Good);
    pass();
    pass();
    im::pattern::component::Device master = device_of(MASTER);
    // Where no readiness can be derived, the earlier value stays and only its quality turns
    // badNotConnected.
    if (test.expected) {
      EXPECT_EQ(master.get_operational_readiness().get(), *test.expected);
      EXPECT_EQ(master.get_operational_readiness().get_quality(), im::symbol_list::QUALITY::good);
      EXPECT_EQ(master.get_aggregate_operational_readiness().get(), *test.expected);
    } else {
      EXPECT_EQ(master.get_operational_readiness().get(), Readiness::Good);
      EXPECT_EQ(master.get_operational_readiness().get_quality(), im::symbol_list::QUALITY::badNotConnected);
    }
  }
  // Once per cycler and task, for the first text without a period.
  const std::string warnings = take_log();
  // Five validation texts without a usable period and one self-test text give two warnings in all:
  // P0M is the first text for the validation task, the empty one the first for the self-test, and
  // the later bad texts of the same task warn no more.
  EXPECT_EQ(count_in(warnings, "invalid interval"), 2u) << warnings;
  EXPECT_EQ(count_in(warnings, "invalid interval 'P0M' of task Validation on " + MASTER), 1u) << warnings;
  EXPECT_EQ(count_in(warnings, "invalid interval '' of task Selftest on " + MASTER), 1u) << warnings;
}

TEST_F(CyclerMappingTest, RecurringTasksAndOperationCycles) {
  using Quality = im::symbol_list::QUALITY;
  using Result = im::symbol_list::RECURRING_TASK_RESULT;
  // The validation goes by calendar and the self-test by runs; B, run 9 times, is the most run
  // program and gives the self-test's last count 4 and the total 120.
  device.cyclers[MASTER].validation = calendar_record(device, "P12M", 91 * DAY);
  cycler::ValidationInfo selftest = counting_record({{"A", 3}, {"B", 9}});
  selftest.result = 1;
  selftest.programs.ran_programs_at = {{"B", 4}};
  selftest.programs.ran_programs_total = {{"B", 120}};
  device.cyclers[MASTER].selftest = selftest;
  build();
  im::pattern::component::Device master = device_of(MASTER);
  im::pattern::component::RecurringTask validation = master.get_recurring_task(im::Name("Validation"),
                                                                               im::pattern::component::Device::VENDOR);
  im::pattern::component::RecurringTask self = master.get_recurring_task(im::Name("Selftest"),
                                                                         im::pattern::component::Device::VENDOR);
  EXPECT_EQ(validation.get_last_result()->get(), Result::Passed);
  // The P12M interval is 12 × 2629746000 ms.
  EXPECT_EQ(validation.get_calendar_interval().get(), im::Duration(12 * 2629746000LL));
  EXPECT_EQ(validation.get_calendar_last().get_quality(), Quality::good);
  EXPECT_TRUE(validation.get_enabled().get());
  EXPECT_TRUE(validation.get_is_offered_by_korvalune().get());
  EXPECT_EQ(self.get_last_result()->get(), Result::Failed);
  // A self-test without a calendar part has no last date, so its quality is badNotConnected, not
  // good.
  EXPECT_EQ(self.get_calendar_last().get_quality(), Quality::badNotConnected);
  EXPECT_EQ(self.get_operation_cycles_interval().get(), 10u);
  EXPECT_EQ(self.get_operation_cycles_last().get(), 4u);
  EXPECT_EQ(self.get_operation_cycles_last().get_quality(), Quality::good);
  EXPECT_EQ(master.get_service_information()->get_total_operation_cycles()->get(), 120u);
  EXPECT_EQ(master.get_service_information()->get_total_operation_cycles()->get_quality(), Quality::good);
  EXPECT_EQ(master.get_maintenance_and_qualification().get_qualified_status()->get(),
            im::symbol_list::QUALIFICATION_STATUS::Disabled);

  // The validation also counts: the totals still come from the self-test; without its count, the
  // quality drops and the value stays.
  cycler::ValidationInfo validation_counts = counting_record({{"C", 2}});
  validation_counts.programs.ran_programs_total = {{"C", 7}};
  device.cyclers[MASTER].validation = validation_counts;
  device.cyclers[MASTER].selftest.programs.ran_programs_total = {};
  take_log();
  pass();
  pass();
  EXPECT_EQ(master.get_service_information()->get_total_operation_cycles()->get(), 120u);
  EXPECT_EQ(master.get_service_information()->get_total_operation_cycles()->get_quality(),
            Quality::badLastKnownValue);
  EXPECT_EQ(validation.get_operation_cycles_last().get_quality(), Quality::badLastKnownValue);
  const std::string debug = take_log();
  EXPECT_EQ(count_in(debug, "missing RanProgramsTotal in self_test_data/validation_data"), 1u) << debug;
  EXPECT_EQ(count_in(debug, "missing RanProgramsTotal in validation_data"), 1u) << debug;

  // An empty self-test record lets the total come from the validation, 7.
  device.cyclers[MASTER].selftest = {};
  pass();
  EXPECT_EQ(master.get_service_information()->get_total_operation_cycles()->get(), 7u);
}

TEST_F(CyclerMappingTest, UnitStateLidAndTemperaturesOnlyOnChange) {
  build();
  // Change flags are cleared before each pass, so they show only what that pass changed.
  const auto reset_flags = [&] {
    for (const char* key : {"lid_0", "block_temperature_0"}) {
      real_time.entry(key).metadata_changed = false;
      real_time.entry(key).value_changed = false;
    }
  };
  const auto lid_state = [&] {
    return im::pattern::unit::LidDoorFunction(
               unit(MASTER + "_0").get_functions()->get_function(im::Name("Lid")).get_domain())
        .get_state()
        .get();
  };
  using Lid = im::symbol_list::LID_STATE;
  // Lid codes 1 and 5 read as Opened, 0 and 7 as Closed. The lid entry's metadata changes only
  // when its state text does; the temperature's value flag only when the value does (95.0 to
  // 95.5).
  const struct {
    int lid;
    double temperature;
    std::string state_text;
    Lid state;
    bool metadata_changed;
    bool value_changed;
  } passes[] = {
      {1, 95.0, "Opened", Lid::Opened, true, true},  {1, 95.0, "Opened", Lid::Opened, false, false},
      {5, 95.5, "Opened", Lid::Opened, false, true}, {0, 95.5, "Closed", Lid::Closed, true, false},
      {7, 95.5, "Closed", Lid::Closed, false, false},
  };
  for (const auto& test : passes) {
    SCOPED_TRACE(test.lid);
    reset_flags();
    device.block(MASTER, 0).lid = test.lid;
    device.block(MASTER, 0).block_temperature = test.temperature;
    pass();
    EXPECT_EQ(real_time.entry("lid_0").state, test.state_text);
    EXPECT_EQ(real_time.entry("lid_0").metadata_changed, test.metadata_changed);
    EXPECT_EQ(real_time.entry("block_temperature_0").value_changed, test.value_changed);
    EXPECT_EQ(lid_state(), test.state);
  }
  // Only block 1's cycler state changes, so only its unit turns Error while block 0 stays Idle.
  device.block(MASTER, 1).cycler_state = 4;
  pass();
  EXPECT_EQ(unit(MASTER + "_1").get_unit_state().get(), im::symbol_list::UNIT_STATE::Error);
  EXPECT_EQ(unit(MASTER + "_0").get_unit_state().get(), im::symbol_list::UNIT_STATE::Idle);

  // A master of two idle blocks and a secondary of one: one list read, the two error reads, ten
  // calls for each device and ten for each unit.
  device.take_calls();
  pass();
  int total = 0;
  for (const auto& [method, count] : device.take_calls()) {
    total += count;
  }
  EXPECT_EQ(total, 1 + 2 + 2 * 10 + 3 * 10);
}

TEST_F(CyclerMappingTest, ProgramRunPauseAndEnd) {
  using Program = im::symbol_list::ACTIVE_PROGRAM_STATE;
  using Unit = im::symbol_list::UNIT_STATE;
  build();
  cycler::test::FakeCycler::Block& block = device.block(MASTER, 0);
  // The block's program started a minute before the fake's now, while the runtime starts at 0 and
  // grows only with the stepped clock.
  block.start = device.now - std::chrono::seconds(60);
  const struct {
    std::string name;
    int cycler_state;
    int program_state;
    std::string program;
    std::vector<int> status;
    std::string remaining;
    int seconds_before;
    Program state;
    Unit unit_state;
    std::string step;
    long long duration_ms;
    long long runtime_ms;
    /// Of StepName and ProgramDuration, when they are not those of the program's presence.
    std::optional<im::symbol_list::QUALITY> step_quality = std::nullopt;
    std::optional<im::symbol_list::QUALITY> duration_quality = std::nullopt;
  } passes[] = {
      {"start", 1, 1, "PCR1", {3, 0}, "PT1H", 0, Program::Running, Unit::AutomaticallyRunning, "Step 3", 3600000, 0},
      {"first advance: a new estimate", 1, 1, "PCR1", {3, 0}, "PT59M", 2, Program::Running, Unit::AutomaticallyRunning,
       "Step 3", 2000 + 3540000, 2000},
      {"same step: no new estimate", 1, 1, "PCR1", {3, 0}, "PT1M", 1, Program::Running, Unit::AutomaticallyRunning,
       "Step 3", 3542000, 3000},
      {"next step", 1, 1, "PCR1", {4, 0}, "PT1S", 1, Program::Running, Unit::AutomaticallyRunning, "Step 4", 5000,
       4000},
      {"estimate overtaken", 1, 1, "PCR1", {4, 0}, "PT0S", 2, Program::Running, Unit::AutomaticallyRunning, "Step 4",
       6000, 6000},
      {"manually paused", 2, 2, "PCR1", {4, 0}, "PT0S", 1, Program::ManuallyPaused, Unit::Paused, "Step 4", 6000,
       6000},
      {"resumed: the pause counts", 1, 1, "PCR1", {4, 0}, "PT0S", 10, Program::Running, Unit::AutomaticallyRunning,
       "Step 4", 17000, 17000},
      {"waiting for the user", 1, 3, "PCR1", {4, 0}, "PT0S", 1, Program::WaitingForUser, Unit::Paused, "Step 4",
       17000, 17000},
      {"idle with a name: unchanged", 5, 0, "PCR1", {4, 0}, "PT0S", 1, Program::WaitingForUser, Unit::Idle, "Step 4",
       17000, 17000},
      {"waiting after idle: unchanged", 1, 3, "PCR1", {4, 0}, "PT0S", 1, Program::WaitingForUser, Unit::Paused,
       "Step 4", 17000, 17000},
      {"no name: ended", 5, 0, "", {0, 0}, "PT0S", 1, Program::Idle, Unit::Idle, "", 0, 0},
      {"still no name", 5, 1, "", {0, 0}, "PT0S", 1, Program::Idle, Unit::Idle, "", 0, 0},
      // A status without a step: no step name, and no new estimate.
      {"a new program with an empty status", 1, 1, "PCR2", {}, "PT2H", 1, Program::Running,
       Unit::AutomaticallyRunning, "", 7200000, 0, im::symbol_list::QUALITY::badLastKnownValue},
      {"its first advance", 1, 1, "PCR2", {}, "PT2H", 1, Program::Running, Unit::AutomaticallyRunning, "", 7200000,
       1000, im::symbol_list::QUALITY::badLastKnownValue},
      // A remaining runtime that is no duration leaves the estimate as it was, bad.
      {"a step with a remaining runtime of another form", 1, 1, "PCR2", {1}, "00:10:00", 1, Program::Running,
       Unit::AutomaticallyRunning, "Step 1", 7200000, 2000, std::nullopt, im::symbol_list::QUALITY::badLastKnownValue},
  };
  for (const auto& test : passes) {
    SCOPED_TRACE(test.name);
    block.cycler_state = test.cycler_state;
    block.program_state = test.program_state;
    block.program = test.program;
    block.program_status = test.status;
    block.remaining = test.remaining;
    clock->advance(std::chrono::seconds(test.seconds_before));
    pass();
    im::pattern::unit::ActiveProgram program = program_of(MASTER + "_0");
    EXPECT_EQ(program.get_state().get(), test.state);
    EXPECT_EQ(unit(MASTER + "_0").get_unit_state().get(), test.unit_state);
    EXPECT_EQ(program.get_step_name()->get(), test.step);
    EXPECT_EQ(program.get_program_duration()->get().count(), test.duration_ms);
    EXPECT_EQ(program.get_program_runtime()->get().count(), test.runtime_ms);
    // A program counts as present exactly when the fake reports a name; without one every program
    // value is badNotConnected and the start time is the default time point.
    const bool running = !test.program.empty();
    EXPECT_EQ(program.get_name().get(), test.program);
    const im::symbol_list::QUALITY quality =
        running ? im::symbol_list::QUALITY::good : im::symbol_list::QUALITY::badNotConnected;
    EXPECT_EQ(program.get_name().get_quality(), quality);
    EXPECT_EQ(program.get_step_name()->get_quality(), test.step_quality.value_or(quality));
    EXPECT_EQ(program.get_program_duration()->get_quality(), test.duration_quality.value_or(quality));
    EXPECT_EQ(program.get_program_runtime()->get_quality(), quality);
    EXPECT_EQ(program.get_program_start_time().get_quality(), quality);
    if (!running) {
      EXPECT_EQ(program.get_program_start_time().get(), im::TimePoint{});
    }
  }
  const std::string warnings = take_log();
  // Both faults lasted more than one pass, yet each warning shows once.
  EXPECT_EQ(count_in(warnings, MASTER + "_0 program step: bad value from the cycler: empty program status"), 1u);
  EXPECT_EQ(count_in(warnings, MASTER + "_0 program duration: bad value from the cycler: invalid remaining runtime "
                               "'00:10:00'"),
            1u);

  // Nor is a program's first estimate: the duration is there, bad.
  block.program = "";
  pass();
  block.program = "PCR3";
  block.program_status = {1};
  pass();
  pass();
  im::pattern::unit::ActiveProgram program = program_of(MASTER + "_0");
  EXPECT_EQ(program.get_state().get(), Program::Running);
  EXPECT_EQ(program.get_program_duration()->get_quality(), im::symbol_list::QUALITY::badLastKnownValue);
  EXPECT_EQ(program.get_program_runtime()->get_quality(), im::symbol_list::QUALITY::good);
}

TEST_F(CyclerMappingTest, CyclersJoiningLeavingAndChangingTheirBlocks) {
  build();
  ASSERT_EQ(activations.size(), 1u);
  // Dropping the secondary from the list removes its unit and device and rebuilds once; a pass
  // without a list change rebuilds nothing.
  device.list.erase(SECOND);
  pass();
  EXPECT_FALSE(system.get_units()->has_unit(im::Name(SECOND + "_5")));
  EXPECT_FALSE(system.get_devices()->has_device(im::Name(SECOND)));
  EXPECT_EQ(activations.size(), 2u);
  pass();
  EXPECT_EQ(activations.size(), 2u);

  device.list[SECOND] = {5};
  pass();
  EXPECT_EQ(unit_name(SECOND + "_5"), "Lab B");
  EXPECT_EQ(device_of(SECOND).get_name()->get(), "Lab B");
  EXPECT_EQ(activations.size(), 3u);
  // The rebuilt device has its listener again.
  device_of(SECOND).set_name(std::string("Lab Z"));
  EXPECT_EQ(device.stored_names, std::vector<std::string>{SECOND + " Lab Z"});

  // The master's block list shrinks while block 0 runs a program: rebuilt, the program taken in again.
  cycler::test::FakeCycler::Block& block = device.block(MASTER, 0);
  block.cycler_state = 1;
  block.program_state = 1;
  block.program = "PCR1";
  block.remaining = "PT1H";
  // Two passes with 5 s between them: the first starts the program, the second gives it a runtime
  // of 5000 ms.
  pass();
  clock->advance(std::chrono::seconds(5));
  pass();
  EXPECT_EQ(program_of(MASTER + "_0").get_program_runtime()->get().count(), 5000);
  // A shrunken block list rebuilds the master: the unit loses its suffix, Lid_1 goes, and the
  // running program is taken in again with its runtime starting over at 0.
  device.list[MASTER] = {0};
  pass();
  EXPECT_FALSE(system.get_units()->has_unit(im::Name(MASTER + "_1")));
  EXPECT_EQ(unit_name(MASTER + "_0"), "Lab A");
  EXPECT_EQ(device_of(MASTER).get_associated_units().get().size(), 1u);
  EXPECT_FALSE(device_of(MASTER).get_components()->has_component(im::Name("Lid_1")));
  EXPECT_EQ(program_of(MASTER + "_0").get_state().get(), im::symbol_list::ACTIVE_PROGRAM_STATE::Running);
  EXPECT_EQ(program_of(MASTER + "_0").get_program_runtime()->get().count(), 0);
  EXPECT_EQ(activations.size(), 4u);
}

TEST_F(CyclerMappingTest, ABuildThatFailsIsTriedAgainAtTheNextPass) {
  build();
  const std::string third = "CYC000000003";
  device.list.erase(SECOND);
  device.list[third] = {0};
  // The new cycler fails while being built, so the pass throws IxuConnectionException; the
  // secondary's removal, taken before, is not undone.
  device.gone.insert(third);
  EXPECT_THROW(pass(), cycler::IxuConnectionException);
  EXPECT_FALSE(system.get_devices()->has_device(im::Name(SECOND)));
  device.gone.clear();
  device.cyclers[third].nickname = "Lab C";
  // The next pass builds the new cycler, now reachable, with its nickname, and the known list
  // holds the master and it.
  pass();
  EXPECT_EQ(unit_name(third + "_0"), "Lab C");
  EXPECT_EQ(mapping().cyclers(), (cycler::CyclerList{{MASTER, {0, 1}}, {third, {0}}}));
  pass();
}

TEST_F(CyclerMappingTest, ASecondaryVanishingInTheFirstPassEndsOnlyThatPass) {
  // Listed during the building, gone at its first call of the pass.
  device.failing["getValidationInfo"] = [] { throw cycler::IxuConnectionException(); };
  build();
  EXPECT_EQ(activations, std::vector<bool>{false});
  EXPECT_EQ(count_in(take_log(), "ixu cycler disconnected..."), 1u);
  device.failing.clear();
  pass();
}

// A reply of the wrong kind, or a value that is not a number, while the service runs: what the
// faulted exchange feeds and what its device's or unit's update would have written after it is
// bad, never the last value marked good; one warning per quantity and cause; the next proper
// reply makes everything good again. Whole replies of the wrong kind (cycler list, error list,
// date) are such a pass too, not the program's end.
TEST_F(CyclerMappingTest, WhatAFaultedReplyKeepsFromThePassIsBadUntilAProperReply) {
  using Quality = im::symbol_list::QUALITY;
  build();
  // Each item of the master's first unit and device, in the order of the pass, with its quality
  // when read well.
  const std::vector<std::pair<std::string, Quality>> items{
      {"unit state", Quality::good},      {"name", Quality::good},           {"block temperature", Quality::good},
      {"lid", Quality::good},             {"lid temperature", Quality::good}, {"program state", Quality::good},
      {"device name", Quality::good},     {"validation enabled", Quality::good}, {"readiness", Quality::badNotConnected},
      {"clock offset", Quality::uncertain}};
  const auto qualities = [&] {
    std::map<std::string, Quality> now;
    im::pattern::unit::Unit first = unit(MASTER + "_0");
    im::pattern::component::Device master = device_of(MASTER);
    // A real-time entry has no quality of its own: a value present counts as good, none as bad.
    const auto entry = [&](const char* key) { return real_time.entry(key).value ? Quality::good : Quality::bad; };
    now["unit state"] = first.get_unit_state().get_quality();
    now["name"] = first.get_name()->get_quality();
    now["block temperature"] = entry("block_temperature_0");
    now["lid"] = im::pattern::unit::LidDoorFunction(first.get_functions()->get_function(im::Name("Lid")).get_domain())
                     .get_state()
                     .get_quality();
    now["lid temperature"] = entry("lid_temperature_0");
    now["program state"] = program_of(MASTER + "_0").get_state().get_quality();
    now["device name"] = master.get_name()->get_quality();
    now["validation enabled"] =
        master.get_recurring_task(im::Name("Validation"), im::pattern::component::Device::VENDOR).get_enabled().get_quality();
    now["readiness"] = master.get_operational_readiness().get_quality();
    now["clock offset"] = master.get_time().get_current_offset_utc().get_quality();
    return now;
  };
  const auto wrong_kind = [] { throw cycler::CyclerResponseException(); };
  const double nan = std::nan("");
  const struct {
    std::string name;
    std::function<void()> fault;
    /// The first item the fault makes bad and the last one (in the order above).
    std::string first_bad;
    std::string last_bad;
    /// The warning of the master's first unit or the master, and how many warnings in all.
    std::string warning;
    std::size_t warnings;
  } cases[] = {
      {"status of the wrong kind", [&] { device.failing_for[{"getStatus", MASTER}] = wrong_kind; }, "unit state",
       "program state", MASTER + "_0 unit state: bad value from the cycler: received unexpected response from device",
       2},
      {"lid status of the wrong kind", [&] { device.failing_for[{"getLidStatus", MASTER}] = wrong_kind; }, "lid",
       "program state", MASTER + "_0 lid: bad value from the cycler: received unexpected response from device", 2},
      {"block temperature not a number", [&] { device.block(MASTER, 0).block_temperature = nan; },
       "block temperature", "block temperature",
       MASTER + "_0 block temperature: bad value from the cycler: not a finite number", 1},
      {"lid temperature infinite", [&] { device.block(MASTER, 0).lid_temperature = -HUGE_VAL; }, "lid temperature",
       "lid temperature", MASTER + "_0 lid temperature: bad value from the cycler: not a finite number", 1},
      {"validation record of the wrong kind", [&] { device.failing_for[{"getValidationInfo", MASTER}] = wrong_kind; },
       "validation enabled", "clock offset",
       MASTER + " recurring tasks: bad value from the cycler: received unexpected response from device", 1},
      // Whole replies of the wrong kind: the list is read again for each unit's name.
      {"cycler list of the wrong kind", [&] { device.failing["getCyclerList"] = wrong_kind; }, "name",
       "program state", "cycler list: bad value from the cycler: received unexpected response from device", 4},
      {"error list of the wrong kind", [&] { device.failing["getErrorList"] = wrong_kind; }, "", "",
       "error list: bad value from the cycler: received unexpected response from device", 1},
      // Read first for the error events, then in every device's update.
      {"date of the wrong kind", [&] { device.failing["getDate"] = wrong_kind; }, "validation enabled",
       "clock offset", "error list: bad value from the cycler: received unexpected response from device", 3},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A clean pass and an emptied log come first, so the counts below see only the two faulted
    // passes; one warning over two passes means a lasting fault warns once.
    pass();
    take_log();
    test.fault();
    for (int faulted = 0; faulted < 2; ++faulted) {
      EXPECT_NO_THROW(pass());
    }
    const std::map<std::string, Quality> faulted = qualities();
    bool inside = false;
    for (const auto& [item, fine] : items) {
      // inside turns true at first_bad and false after last_bad is checked, so both ends fall
      // inside the run. The temperatures in the run lose their value and read bad; every other
      // item keeps its last value as badLastKnownValue.
      inside = inside || item == test.first_bad;
      EXPECT_EQ(faulted.at(item), inside ? (item == "block temperature" || item == "lid temperature" ? Quality::bad
                                                                                                     : Quality::badLastKnownValue)
                                         : fine)
          << item;
      inside = inside && item != test.last_bad;
    }
    const std::string log = take_log();
    EXPECT_EQ(count_in(log, test.warning), 1u) << log;
    EXPECT_EQ(count_in(log, "bad value from the cycler"), test.warnings) << log;
    // The other cycler's unit is read as before.
    if (test.name.find("list") == std::string::npos && test.name.find("date") == std::string::npos) {
      EXPECT_EQ(unit(SECOND + "_5").get_unit_state().get_quality(), Quality::good);
    }

    // Faults and odd values are removed and one pass must bring every item back to its good
    // quality, the block temperature back to 25 and no warning.
    device.failing.clear();
    device.failing_for.clear();
    device.block(MASTER, 0).block_temperature = 25.0;
    device.block(MASTER, 0).lid_temperature = 105.0;
    pass();
    for (const auto& [item, fine] : items) {
      EXPECT_EQ(qualities().at(item), fine) << item << " after the fault";
    }
    EXPECT_EQ(std::get<double>(*real_time.entry("block_temperature_0").value), 25.0);
    EXPECT_EQ(count_in(take_log(), "bad value from the cycler"), 0u);
  }

  // The service's own step after the pass (the master's nickname) too.
  EXPECT_NO_THROW(mapping().running_pass(system, events, real_time, [] {
    throw cycler::CyclerResponseException("the master's nickname");
  }));
  EXPECT_EQ(count_in(take_log(), "master nickname: bad value from the cycler: received unexpected response from "
                                 "device: the master's nickname"),
            1u);
}

TEST_F(CyclerMappingTest, ASecondaryVanishingDuringTheBuildEndsIt) {
  // The mapping exists before the secondary leaves the list, and the build then throws
  // IxuConnectionException instead of building without it.
  mapping();
  device.list.erase(SECOND);
  EXPECT_THROW(build(), cycler::IxuConnectionException);
}

TEST_F(CyclerMappingTest, NicknameHookAndListeners) {
  build();
  // The hook writes the nickname to every cycler, master first, and renames devices and units,
  // with the block suffixes for the master's units.
  mapping().set_nickname_in_uvo(system, "Lab C");
  EXPECT_EQ(device.stored_names, (std::vector<std::string>{MASTER + " Lab C", SECOND + " Lab C"}));
  EXPECT_EQ(device_of(MASTER).get_name()->get(), "Lab C");
  EXPECT_EQ(unit_name(MASTER + "_0"), "Lab C Block 64");
  EXPECT_EQ(unit_name(MASTER + "_1"), "Lab C Block 32");
  EXPECT_EQ(unit_name(SECOND + "_5"), "Lab C");
  EXPECT_NE(take_log().find("nickname Lab C was already stored on device"), std::string::npos);

  // A name written on a unit is stored with a block suffix stripped, whether it is this unit's
  // "Block 64" or "Block 32" ("Lab F Block 32" stores "Lab F"); an unchanged name stores nothing,
  // and "Block 16" is kept as part of the name.
  const struct {
    std::string written;
    std::vector<std::string> stored;
  } unit_writes[] = {
      {"Lab D Block 64", {MASTER + " Lab D"}},
      {"Lab D Block 64", {}},
      {"Lab E Block 16", {MASTER + " Lab E Block 16"}},
      {"Lab F Block 32", {MASTER + " Lab F"}},
  };
  for (const auto& test : unit_writes) {
    device.stored_names.clear();
    unit(MASTER + "_0").get_name()->set(test.written);
    EXPECT_EQ(device.stored_names, test.stored) << test.written;
  }

  // A pass sets the names back to what the cycler holds.
  device.stored_names.clear();
  // The pass takes the names from what the cycler holds, "Lab F", with the suffix again for the
  // unit, and writes nothing back.
  pass();
  EXPECT_EQ(unit_name(MASTER + "_0"), "Lab F Block 64");
  EXPECT_EQ(device_of(MASTER).get_name()->get(), "Lab F");
  EXPECT_TRUE(device.stored_names.empty());

  // Without the first cycler's device the hook stops before any other cycler.
  system.get_devices()->remove_device(im::Name(MASTER));
  take_log();
  mapping().set_nickname_in_uvo(system, "Lab G");
  EXPECT_EQ(device.stored_names, std::vector<std::string>{MASTER + " Lab G"});
  EXPECT_NE(take_log().find("device is not valid"), std::string::npos);
  EXPECT_EQ(unit_name(SECOND + "_5"), "Lab C");
}

TEST_F(CyclerMappingTest, ARefusedNicknameIsTriedFiveTimes) {
  build();
  // Refused, answered with a value of the wrong kind.
  for (const bool wrong_kind : {false, true}) {
    SCOPED_TRACE(wrong_kind);
    device.stored_names.clear();
    clock->pauses.clear();
    device.refuse_nicknames = !wrong_kind;
    if (wrong_kind) {
      device.failing["getUserDefinedName"] = [] { throw cycler::CyclerResponseException(); };
    }
    take_log();
    mapping().write_nickname(MASTER, "Lab B");
    EXPECT_EQ(device.stored_names, std::vector<std::string>(wrong_kind ? 0 : 5, MASTER + " Lab B"));
    EXPECT_EQ(clock->pauses, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(33)));
    EXPECT_EQ(count_in(take_log(), "writing nickname Lab B to device " + MASTER +
                                       " not possible. Please make sure you are using the latest firmware for your "
                                       "device."),
              1u);
  }
  // A master that lets a call run out of time is not asked again: the write ends with it.
  device.stored_names.clear();
  clock->pauses.clear();
  device.calls.clear();
  // A silent cycler ends the write after one call and no pause, and the exception reaches the
  // caller.
  device.failing["getUserDefinedName"] = [] { throw cycler::CyclerSilentException(); };
  EXPECT_THROW(mapping().write_nickname(MASTER, "Lab B"), cycler::CyclerSilentException);
  EXPECT_EQ(device.calls["getUserDefinedName"], 1);
  EXPECT_TRUE(clock->pauses.empty());
}

}  // namespace
