// The cyclers' model and error events against fake cyclers and a model in memory.
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "cycler_mapping.hpp"
#include "fake_cycler.hpp"
#include "kx/information_model/pattern/component/components.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"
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

const std::string MASTER = "CYC000000001";
const std::string SECOND = "CYC000000002";
const std::string BASE = "http://schemas.korvalune.com/unitclass/thermocycler";

/// An event store that throws on the event with the given number (counted from 1), once.
class FailingEvents : public kx::testsupport::RecordingEvents {
 public:
  bool add_event(const im::event::Event& event) override {
    if (++attempts == fail_at) {
      throw std::runtime_error("store refused");
    }
    return RecordingEvents::add_event(event);
  }
  int attempts = 0;
  int fail_at = 0;
};

class CyclerMappingTest : public ::testing::Test {
 protected:
  CyclerMappingTest() {
    log->set_level(spdlog::level::debug);
    device.list = {{MASTER, {0, 1}}, {SECOND, {5}}};
    device.cyclers[MASTER].nickname = "Lab A";
    device.cyclers[SECOND] = {"3000", "cycler 384", "2.0.0", "Lab B"};
  }
  CyclerMapping& mapping() {
    if (!created) {
      created = std::make_unique<CyclerMapping>(device, MASTER, log);
    }
    return *created;
  }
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

  cycler::test::FakeCycler device;
  std::ostringstream log_text;
  std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>(
      "cycler_test", std::make_shared<spdlog::sinks::ostream_sink_st>(log_text));
  std::unique_ptr<CyclerMapping> created;
  im::pattern::System system;
  kx::gateway::RealTimeData real_time{MASTER};
  FailingEvents events;
  std::vector<bool> activations;
};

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
  for (const int absent : {0, 2, 3000, 2502, -1}) {
    EXPECT_EQ(CYCLER_ERROR_DEFINITIONS.count(absent), 0u) << absent;
  }
}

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
    EXPECT_EQ(kx::gateway::is_recent_power_failure_error(cycler.now, cycler.error(1, test.code, test.age)),
              test.recent)
        << test.code << " " << test.age.count();
  }
}

TEST_F(CyclerMappingTest, ModelOfAMasterWithTwoBlocksAndASecondary) {
  build();
  EXPECT_EQ(activations, std::vector<bool>{false});
  EXPECT_EQ(unit_name(MASTER + "_0"), "Lab A Block 64");
  EXPECT_EQ(unit_name(MASTER + "_1"), "Lab A Block 32");
  EXPECT_EQ(unit_name(SECOND + "_5"), "Lab B");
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
  for (const char* name : {"Thermoblock_0", "Lid_0", "Thermoblock_1", "Lid_1"}) {
    EXPECT_TRUE(components.has_component(im::Name(name))) << name;
  }
  EXPECT_FALSE(components.has_component(im::Name("Thermoblock_2")));
  EXPECT_TRUE(device_of(SECOND).get_components()->has_component(im::Name("Lid_0")));
  std::vector<std::string> tasks;
  for (const im::Path& path : master.get_maintenance_and_qualification().get_key_recurring_tasks().get()) {
    tasks.push_back(path.get_last_element());
  }
  EXPECT_EQ(tasks, (std::vector<std::string>{"Validation", "Selftest"}));
  EXPECT_TRUE(master.get_contacts()->has_contact(im::Name("20")));
  EXPECT_FALSE(master.get_contacts()->has_contact(im::Name("21")));

  EXPECT_EQ(real_time.entry("block_temperature_0").name, "Block Temperature Block 64");
  EXPECT_EQ(real_time.entry("lid_temperature_1").name, "Lid Temperature Block 32");
  EXPECT_EQ(real_time.entry("block_temperature_5").name, "Block Temperature");
  EXPECT_EQ(real_time.entry("lid_5").name, "Lid");
}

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
    mapping().build_model(fresh, real_time, device.list);
    std::vector<std::string> names;
    for (const int block : test.blocks) {
      names.push_back(fresh.get_units()->get_unit(im::Name(MASTER + "_" + std::to_string(block))).get_name()->get());
    }
    EXPECT_EQ(names, test.names);
    im::pattern::component::Device built = fresh.get_devices()->get_device(im::Name(MASTER));
    EXPECT_EQ(built.get_associated_units().get().size(), test.blocks.size());
    EXPECT_EQ(built.get_components()->has_component(im::Name("Lid_" + std::to_string(test.blocks.size()))), false);
  }
}

TEST_F(CyclerMappingTest, ErrorsRaiseOneEventEachWithCatalogueAndContext) {
  device.errors = {device.error(1, "1451", seconds(5)), device.error(2, "1451", seconds(20)),
                   device.error(3, "624", seconds(600))};
  build();
  ASSERT_EQ(type_ids(), std::vector<std::string>{"3664FW.1451"});
  const im::event::Event power = events.with_type_prefix("3664FW.").back();
  EXPECT_EQ(power.priority, PRIORITY::Alarm);
  EXPECT_EQ(power.message, "Program run was interrupted by mains failure.");
  EXPECT_EQ(power.get_context(), device_of(MASTER)->get_absolute_path());
  EXPECT_EQ(power.subclass, "unspecific");
  take_log();

  device.errors.push_back(device.error(4, "624", seconds(1), SECOND));
  device.errors.push_back(device.error(5, "3000"));
  device.errors.push_back(device.error(6, "abc"));
  device.errors.push_back(device.error(7, "99999999999"));
  device.errors.push_back(device.error(8, "1450", seconds(1), "CYC000000009"));
  device.errors.push_back(device.error(9, "1451", seconds(1), "bad/serial"));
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
  pass();
  EXPECT_EQ(type_ids().size(), 4u);
  device.errors = {};
  pass();
  device.errors = {device.error(4, "2400")};
  pass();
  EXPECT_EQ(type_ids().back(), "3664FW.2400");
  EXPECT_EQ(type_ids().size(), 5u);
}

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
  device.errors_fail = true;
  EXPECT_THROW(pass(), cycler::CyclerConnectionException);
  device.errors_fail = false;
  pass();
  pass();
  EXPECT_EQ(type_ids().size(), 4u);
}

TEST_F(CyclerMappingTest, IdentifiersThatCannotNameADeviceAreLeftOut) {
  device.list = {{MASTER, {0}}, {"bad/one", {0}}, {"", {1}}};
  EXPECT_EQ(mapping().cyclers(), (cycler::CyclerList{{MASTER, {0}}}));
  const std::string warnings = take_log();
  EXPECT_NE(warnings.find("ignoring cycler with invalid identifier \"bad/one\""), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("ignoring cycler with invalid identifier \"\""), std::string::npos) << warnings;
}

}  // namespace
