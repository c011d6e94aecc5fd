/*
 * Tests the ActiveProgram pattern of a unit's Programming domain, and the tools that add or remove
 * the active program's path in the unit's KeyFunctions list. The fixture builds a SYSTEM model
 * holding a Units domain with one unit, Unit1, and offers accessors for that unit and its
 * KeyFunctions variable, plus a write counter hooked on the variable's change notifications. The
 * first test sets and clears the optional children of ActiveProgram. The others trace how the
 * tools edit the list, when they write it back, and which exception reaches the caller.
 */
#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/tool/key_functions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

namespace kx::information_model::pattern::unit {
namespace {

using kx::testsupport::error_of;

class UnitActiveProgramTest : public ::testing::Test {
protected:
  UnitActiveProgramTest() : model(Domain(pattern_type::SYSTEM, "", std::nullopt), nullptr) {
    // Units wraps the freshly stored Units domain, and put_unit adds Unit1 under it; every
    // accessor below resolves Unit1 by path from the tree.
    Units units(model.get_information_tree().put_domain("Units", Units().get_domain(), std::nullopt));
    units.put_unit("Unit1", Unit("Chamber", "demo", "unit1"));
  }
  Domain& tree() { return model.get_information_tree(); }
  // Each call builds a new Unit view on whatever domain is currently at Units/Unit1.
  Unit unit() { return Unit(tree().get_domain("Units/Unit1")); }
  Variable& key_functions() { return tree().get_variable("Units/Unit1/General/KeyFunctions"); }
  std::vector<Path> key_list() { return key_functions().get_value().get<std::vector<Path>>(); }
  // Counts the writes of "KeyFunctions".
  int& watch_key_functions() {
    // The counter is registered under the key count and captures this, so the callback changes the
    // fixture's writes. The returned reference lets a test read and reset it.
    key_functions().insert_on_changed("count", [this](const Variable&, const Value&) { ++writes; });
    return writes;
  }
  InformationModel model;
  int writes = 0;
};

TEST_F(UnitActiveProgramTest, OptionalChildrenComeAndGo) {
  // get_or_create makes the Programming domain when the unit has none.
  ActiveProgram program = unit().get_programming().get_or_create().get_active_program();
  program.set_total_steps(12);
  Variable& steps = tree().get_variable("Units/Unit1/Programming/ActiveProgram/TotalSteps");
  EXPECT_EQ(steps.get_value(), Value(std::int32_t{12}));
  EXPECT_EQ(steps.get_description(), "");
  std::vector<Value> previous;
  // The changed callback receives the value before the write, so previous records 12 after 13 is
  // set.
  steps.insert_on_changed("watch", [&](const Variable&, const Value& before) { previous.push_back(before); });
  program.set_total_steps(13);
  EXPECT_EQ(previous, std::vector<Value>{Value(std::int32_t{12})});
  // 20 is above the 13 total steps and is still accepted.
  program.set_step_index(20);
  EXPECT_EQ(program.get_step_index()->get(), 20) << "no check against the step count";
  // Clearing TotalSteps twice shows that clearing an absent child is accepted.
  program.set_total_steps(std::nullopt);
  program.set_total_steps(std::nullopt);
  EXPECT_FALSE(program.get_total_steps().has_value());

  const TimePoint start = date_time_from_iso8601_string("2026-12-15T10:00:00.000Z");
  program.set_program_path(Path("programs/pcr"));
  program.set_program_runtime(Duration(1000));
  program.set_program_duration(Duration(2000));
  program.set_step_name("Denature");
  program.set_step_start_time(start);
  program.set_step_runtime(Duration(3));
  program.set_step_duration(Duration(4));
  program.set_program_start_time(start);
  program.set_run(Path("a/b"));
  program.set_name("PCR");
  EXPECT_EQ(program.get_program_path()->get(), Path("programs/pcr"));
  EXPECT_EQ(program.get_step_start_time()->get(), start);
  // The program start time and the run are read without an optional, unlike the step values above.
  EXPECT_EQ(program.get_program_start_time().get(), start);
  EXPECT_EQ(program.get_run().get(), Path("a/b"));
  EXPECT_EQ(program.get_step_duration()->get(), Duration(4));

  previous.clear();
  Variable& state = tree().get_variable("Units/Unit1/Programming/ActiveProgram/State");
  state.insert_on_changed("watch", [&](const Variable&, const Value& before) { previous.push_back(before); });
  program.set_state(symbol_list::ACTIVE_PROGRAM_STATE::Idle);
  EXPECT_EQ(previous.size(), 1u) << "an unchanged state is written too";

  Domain& programming = tree().get_domain("Units/Unit1/Programming");
  // An ActiveProgram over the Programming domain, and a Programming over the root, are refused
  // with the name of the pattern type expected.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { ActiveProgram{programming}; }),
            "Inapplicable pattern: common.ActiveProgram");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Programming{tree()}; }),
            "Inapplicable pattern: common.Programming");
  // The existing program view now refers to a removed domain, and a fresh lookup finds no
  // ActiveProgram.
  programming.remove_domain("ActiveProgram");
  EXPECT_THROW(program.get_state(), std::bad_weak_ptr);
  EXPECT_THROW(Programming(programming).get_active_program(), PathNotFoundException);
}

TEST_F(UnitActiveProgramTest, KeyFunctionToolsEditTheList) {
  int& count = watch_key_functions();
  Unit owner = unit();
  // Without a Programming domain, both tools return without writing the list.
  tool::insert_active_program_to_key_functions(owner);
  tool::remove_active_program_from_key_functions(owner);
  EXPECT_EQ(count, 0) << "a unit without programming is not written";

  owner.get_programming().get_or_create();
  tool::insert_active_program_to_key_functions(owner);
  // The entry is the path to the active program relative to the General domain that holds the
  // list.
  EXPECT_EQ(key_list(), std::vector<Path>{Path("../Programming/ActiveProgram")});
  const TimePoint first = key_functions().get_timestamp();
  // A second insert adds no duplicate, but the list is still written, so count is 2 and the
  // timestamp does not go backwards.
  tool::insert_active_program_to_key_functions(owner);
  EXPECT_EQ(key_list(), std::vector<Path>{Path("../Programming/ActiveProgram")});
  EXPECT_EQ(count, 2) << "the second insert writes again";
  EXPECT_GE(key_functions().get_timestamp(), first);

  const Path program("../Programming/ActiveProgram");
  owner.get_general().set_key_functions({Path("../Functions/A"), program, Path("../Functions/B"), program});
  // When duplicates are already present, insert leaves the list as it is, while remove drops every
  // copy.
  tool::insert_active_program_to_key_functions(owner);
  EXPECT_EQ(key_list(), (std::vector<Path>{Path("../Functions/A"), program, Path("../Functions/B"), program}))
      << "duplicates already listed stay";
  tool::remove_active_program_from_key_functions(owner);
  EXPECT_EQ(key_list(), (std::vector<Path>{Path("../Functions/A"), Path("../Functions/B")}));
  count = 0;
  // Removing when nothing is listed still writes once.
  tool::remove_active_program_from_key_functions(owner);
  EXPECT_EQ(count, 1);
  // Insert appends the entry at the end of the list.
  tool::insert_active_program_to_key_functions(owner);
  EXPECT_EQ(key_list(), (std::vector<Path>{Path("../Functions/A"), Path("../Functions/B"), program}));
}

TEST_F(UnitActiveProgramTest, KeyFunctionToolFailures) {
  Unit owner = unit();
  owner.get_programming().get_or_create();
  owner.get_general().set_key_functions({Path("../Functions/A")});
  int& count = watch_key_functions();

  // No active program: the unchanged list is written back once, then the error leaves.
  tree().get_domain("Units/Unit1/Programming").remove_domain("ActiveProgram");
  EXPECT_THROW(tool::insert_active_program_to_key_functions(owner), PathNotFoundException);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(key_list(), std::vector<Path>{Path("../Functions/A")});

  // The same while the write-back itself fails: the first error reaches the caller.
  key_functions().set_on_change([](Variable&, Value&) { throw std::runtime_error("write-back"); });
  EXPECT_THROW(tool::remove_active_program_from_key_functions(owner), PathNotFoundException);

  // After a successful edit, the failing write-back reaches the caller.
  tree().get_domain("Units/Unit1/Programming").put_domain("ActiveProgram", ActiveProgram().get_domain(), std::nullopt);
  EXPECT_EQ(error_of<std::runtime_error>([&] { tool::insert_active_program_to_key_functions(owner); }), "write-back");
  // The failed write-back left the list as it was before the insert.
  EXPECT_EQ(key_list(), std::vector<Path>{Path("../Functions/A")});
  key_functions().set_on_change(nullptr);

  // A "Programming" of another type, or a list of another type: nothing is written.
  count = 0;
  tree().get_domain("Units/Unit1").put_domain("Programming", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // A Programming domain of pattern type ANY is refused before anything is written.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { tool::insert_active_program_to_key_functions(owner); }),
            "Inapplicable pattern: common.Programming");
  tree().get_domain("Units/Unit1").put_domain("Programming", Programming().get_domain(), std::nullopt);
  // KeyFunctions now holds strings instead of paths, so the tool throws BadValueTypeException and
  // count stays 0.
  tree().get_domain("Units/Unit1/General").put_variable("KeyFunctions", Variable(Value(std::vector<std::string>{}), ""), std::nullopt);
  EXPECT_THROW(tool::insert_active_program_to_key_functions(owner), BadValueTypeException);
  EXPECT_EQ(count, 0);

  // A removed unit: nothing is written.
  Units(tree().get_domain("Units")).remove_unit("Unit1");
  // owner still refers to the removed unit, so the tool fails with bad_weak_ptr before writing.
  EXPECT_THROW(tool::insert_active_program_to_key_functions(owner), std::bad_weak_ptr);
}

} // namespace
} // namespace kx::information_model::pattern::unit
