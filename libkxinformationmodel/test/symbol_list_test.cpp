/*
 * Checks the symbol-list tables generated for each enumeration and the registry that looks lists
 * up by name. facts<E>() reads a list's name, size, symbol names, descriptions and list
 * description from its tables, and all_lists gathers them in a fixed order. Later tests compare
 * that order pairwise with expected names and sizes, find lists by name to check texts, and test
 * exact name lookup through symbol_from_name. They also check that symbol_list_values registers
 * every list except DisqualificationReason, whose symbols stay reachable through
 * SYMBOL_LIST_VALUE_GETTER.
 */
#include "kx/information_model/structure/symbol_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kx/information_model/structure/symbol_info.hpp"
#include "kx/information_model/structure/symbol_list_values.hpp"

#include "kx/testsupport/error_text.hpp"

namespace kx::information_model {
namespace {

using namespace symbol_list;

using kx::testsupport::error_of;

// What one list's tables say about it, without knowing its enumeration.
struct ListFacts {
  std::string list_name;
  std::size_t size;
  std::vector<std::string> names;
  std::vector<std::string> descriptions;
  std::string list_description;
  // True only when each enumerator's numeric value equals its index in SYMBOLS.
  bool values_are_positions;
};

template <typename E>
ListFacts facts() {
  // The list description is read from TEXTS[1]; ListDescriptions checks this against known texts.
  ListFacts facts{std::string(list_name<E>()), SymbolList<E>::SIZE, {}, {},
                  std::string(SymbolList<E>::TEXTS[1]), true};
  for (std::size_t i = 0; i < SymbolList<E>::SIZE; ++i) {
    facts.names.emplace_back(symbol_name<E>(i));
    facts.descriptions.emplace_back(symbol_description<E>(i));
    // The &= keeps the flag false once any symbol mismatches, so one enumerator with value 3 at
    // index 2 fails the whole list.
    facts.values_are_positions &= static_cast<std::uint32_t>(SymbolList<E>::SYMBOLS[i]) == i;
  }
  return facts;
}

// The order here must match the expected vector in ListNamesAndSizes entry by entry, because that
// test compares by index.
std::vector<ListFacts> all_lists() {
  return {facts<ACTIVE_PROGRAM_STATE>(),    facts<AGGREGATE_ALARM_STATE>(),      facts<ALARM_MODE>(),
          facts<ALARM_STATE>(),             facts<CMD>(),                        facts<DISQUALIFICATION_REASON>(),
          facts<EVENT_VISIBILITY>(),        facts<HISTORY_KIND>(),               facts<INSPECTION_STATE>(),
          facts<KIND>(),                    facts<LID_CMD>(),                    facts<LID_STATE>(),
          facts<LIMIT>(),                   facts<OPERATIONAL_READINESS>(),      facts<PRIORITY>(),
          facts<QUALIFICATION_STATUS>(),    facts<QUALITATIVE_QUANTIFICATION>(), facts<QUALITY>(),
          facts<RECURRING_TASK_RESULT>(),   facts<SOFTWARE_UPDATE_CMD>(),        facts<SOFTWARE_UPDATE_STATE>(),
          facts<STATE>(),                   facts<TIMER_DISPLAY_MODE>(),         facts<UNIT_STATE>()};
}

TEST(SymbolListTest, ListNamesAndSizes) {
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"common.ActiveProgramState", 9},   {"common.AggregateAlarmState", 4},
      {"common.AlarmMode", 2},            {"common.AlarmState", 5},
      {"common.CMD", 3},                  {"common.DisqualificationReason", 8},
      {"common.EventVisibility", 2},      {"common.HistoryKind", 3},
      {"common.InspectionState", 5},      {"common.Kind", 4},
      {"common.LidCmd", 5},               {"common.LidState", 3},
      {"common.Limit", 4},                {"common.OperationalReadiness", 4},
      {"common.Priority", 5},             {"common.QualificationStatus", 4},
      {"common.QualitativeQuantification", 5}, {"common.Quality", 16},
      {"common.RecurringTaskResult", 4},  {"common.SoftwareUpdateCmd", 3},
      {"common.SoftwareUpdateState", 9},  {"common.State", 3},
      {"common.TimerDisplayMode", 2},     {"common.UnitState", 9},
  };
  const auto lists = all_lists();
  // A size mismatch stops the test here, before the loop could index past expected.
  ASSERT_EQ(lists.size(), expected.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(lists[i].list_name, expected[i].first);
    EXPECT_EQ(lists[i].size, expected[i].second);
    EXPECT_TRUE(lists[i].values_are_positions);
    // A duplicate name would shrink the set below the list size.
    EXPECT_EQ(std::set<std::string>(lists[i].names.begin(), lists[i].names.end()).size(), lists[i].size)
        << "symbol names are unique within a list";
  }
}

TEST(SymbolListTest, TextsAreKeptExactly) {
  struct Case {
    std::string list_name;
    std::size_t index;
    std::string name;
    std::string description;
  };
  // Texts are compared byte for byte, including leading spaces, empty descriptions and escaped
  // bytes.
  const std::vector<Case> cases = {
      {"common.LidState", 2, "Locked", "Lis is locked."},
      {"common.ActiveProgramState", 4, "CompletedNormally", " The program has completed in the expected way."},
      {"common.UnitState", 4, "AutomaticallyRunning",
       " Unit is running a program (ActiveProgramState == Running) or main functionality is engaged though some "
       "other automated process."},
      {"common.UnitState", 0, "Off", "No command pending."},
      {"common.TimerDisplayMode", 1, "Down",
       "Timer's PV is counting up from 0:00s to SP. In the UI, the value to be presented is SP \xE2\x80\x93 PV "
       "instead of PV."},
      {"common.Quality", 5, "badLastKnownValue", "Communications have failed"},
      {"common.Quality", 14, "good", "The value is good"},
      {"common.Quality", 15, "goodLocalOverride", ""},
      {"common.HistoryKind", 0, "none", "No history is maintained."},
      {"common.DisqualificationReason", 7, "TaskFailed", ""},
      {"common.AlarmMode", 0, "Absolute", "The monitored value is directly compared to the limit values"},
  };
  const auto lists = all_lists();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_name + " " + c.name);
    bool found = false;
    for (const auto& list : lists) {
      if (list.list_name == c.list_name) {
        found = true;
        // ASSERT_LT ends the test before an index past the list's names would be read.
        ASSERT_LT(c.index, list.size);
        EXPECT_EQ(list.names[c.index], c.name);
        EXPECT_EQ(list.descriptions[c.index], c.description);
      }
    }
    // found fails any case whose list name matches no gathered list.
    EXPECT_TRUE(found);
  }
}

TEST(SymbolListTest, ListDescriptions) {
  // An empty list description, as for ActiveProgramState, is kept as an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"common.UnitState", "Unit is present, but cannot be engaged for its intended primary use."},
      {"common.CMD", "The commonly known commands."},
      {"common.Quality", "Quality of a variable."},
      {"common.AggregateAlarmState",
       "Reflects the system's interpretation of the aggregated state of the individual AlarmMonitors and "
       "Functions in all subtrees of the unit."},
      {"common.ActiveProgramState", ""},
  };
  const auto lists = all_lists();
  for (const auto& [name, description] : cases) {
    SCOPED_TRACE(name);
    for (const auto& list : lists) {
      if (list.list_name == name) {
        EXPECT_EQ(list.list_description, description);
      }
    }
  }
}

TEST(SymbolListTest, SymbolFromNameIsExactAndWithinOneList) {
  EXPECT_EQ(symbol_from_name<LIMIT>("none"), LIMIT::none);
  EXPECT_EQ(symbol_from_name<LIMIT>("low"), LIMIT::low);
  EXPECT_EQ(symbol_from_name<LIMIT>("high"), LIMIT::high);
  EXPECT_EQ(symbol_from_name<LIMIT>("constant"), LIMIT::constant);
  EXPECT_EQ(static_cast<std::uint32_t>(symbol_from_name<LIMIT>("constant")), 3u);
  // "Idle" is the first symbol of some lists and a later one of others.
  EXPECT_EQ(static_cast<std::uint32_t>(symbol_from_name<UNIT_STATE>("Idle")), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(symbol_from_name<ALARM_STATE>("Idle")), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(symbol_from_name<PRIORITY>("Warn")), 2u);
  EXPECT_EQ(static_cast<std::uint32_t>(symbol_from_name<AGGREGATE_ALARM_STATE>("Warn")), 1u);

  // Wrong case, padding, digits, the empty name and a name outside LIMIT all give the same
  // message.
  for (const std::string name : {"None", " none", "none ", "1", "", "Stop"}) {
    SCOPED_TRACE("'" + name + "'");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { symbol_from_name<LIMIT>(name); }), "Unknown symbol name.");
  }
}

TEST(SymbolListTest, RegistryHoldsEveryListButDisqualificationReason) {
  std::set<std::string> expected;
  for (const auto& list : all_lists()) {
    // The registry is expected to hold every gathered list except DisqualificationReason.
    if (list.list_name != "common.DisqualificationReason") {
      expected.insert(list.list_name);
    }
  }
  std::set<std::string> registered;
  for (const auto& entry : symbol_list_values) {
    registered.insert(entry.first);
  }
  EXPECT_EQ(registered, expected);

  // Each entry builds symbols of its own list, at every position.
  for (const auto& list : all_lists()) {
    if (list.list_name == "common.DisqualificationReason") {
      continue;
    }
    for (std::size_t i = 0; i < list.size; ++i) {
      SCOPED_TRACE(list.list_name + " " + list.names[i]);
      // A lookup by list name and symbol name returns the symbol at position i with the same list
      // and name.
      const SymbolInfo symbol = get_symbol_info(list.list_name, list.names[i]);
      EXPECT_EQ(symbol.get_list_name(), list.list_name);
      EXPECT_EQ(symbol.get_value(), i);
      EXPECT_EQ(symbol.get_name(), list.names[i]);
    }
  }
}

TEST(SymbolListTest, RegistryLookupFailures) {
  struct Case {
    std::string list_name;
    std::string symbol_name;
    std::string error;
  };
  // Unknown symbols in a known list and unknown lists give different messages. List names must
  // match exactly, and the empty name leaves a double space in the text.
  const std::vector<Case> cases = {
      {"common.Quality", "Good", "Unknown symbol name."},
      {"common.quality", "good", "Symbol list name common.quality not found"},
      {"common.DisqualificationReason", "Manual", "Symbol list name common.DisqualificationReason not found"},
      {"Quality", "good", "Symbol list name Quality not found"},
      {"", "good", "Symbol list name  not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_name + " " + c.symbol_name);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { get_symbol_info(c.list_name, c.symbol_name); }), c.error);
  }
  // A correct lookup still works after the failures.
  EXPECT_EQ(get_symbol_info("common.Quality", "good").get_value(), 14u);
}

TEST(SymbolListTest, GetterWorksForListsWithoutRegistryEntry) {
  // The getter template builds a symbol by name for any enumeration without the registry, so
  // Manual resolves to position 5 of DisqualificationReason.
  const SymbolInfo manual = SYMBOL_LIST_VALUE_GETTER<DISQUALIFICATION_REASON>()("Manual");
  EXPECT_EQ(manual.get_list_name(), "common.DisqualificationReason");
  EXPECT_EQ(manual.get_value(), 5u);
  EXPECT_EQ(error_of<std::invalid_argument>([] { SYMBOL_LIST_VALUE_GETTER<STATE>()("off"); }), "Unknown symbol name.");
}

} // namespace
} // namespace kx::information_model
