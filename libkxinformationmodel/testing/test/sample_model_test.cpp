/*
 * Tests for make_sample_model. The first test checks the system identity and reads a table of
 * variables from a fresh model, comparing each one's value, writable flag and engineering unit. It
 * also checks that the temperature set point has a range and that Types has a fixed number of
 * children. The second test writes a variable in one model and expects a second model to keep its
 * own value, so separate calls must not share one tree.
 */
#include "kx/information_model/testing/sample_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/symbol_info.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::testing {
namespace {

TEST(SampleModelTest, HoldsTheSharedItemsWithTheirFlags) {
  const auto model = make_sample_model();
  Domain& root = model->get_information_tree();
  pattern::System system(root);
  EXPECT_EQ(system.get_id().get(), "kxdemo/SN0001");

  // Each row names a variable by its path below the root domain, with the expected value, writable
  // flag and unit; units are compared as text, so "" expects an empty engineering unit.
  struct Row {
    const char* path;
    Value value;
    bool writable;
    const char* unit;
  };
  const Row rows[] = {
      {"Units/U1/UnitState", Value(SymbolInfo(symbol_list::UNIT_STATE::Idle)), true, ""},
      {"Units/U1/Functions/Temp/SP", Value(30.0), true, "degC"},
      {"Units/U1/Functions/Temp/PV", Value(30.0), false, "degC"},
      {"Units/U1/Functions/Temp/AlarmMonitor/WarnHigh", Value(35.0), true, "degC"},
      {"Units/U1/Functions/Timer/SP", Value(Duration(600000)), true, ""},
      {"Units/U1/Functions/Lid/State", Value(SymbolInfo(symbol_list::LID_STATE::Closed)), true, ""},
      {"Units/U1/Functions/Lid/Alarms/Open/AlarmHigh", Value(Duration(60000)), false, ""},
      {"Units/U1/Functions/Mix/Mode", Value(Path("Modes/Heat")), true, ""},
      {"Units/U1/Functions/Mix/Modes/Cool/SP", Value(20.0), true, "rpm"},
      {"Devices/D1/Name", Value(std::string("Box A")), true, ""},
      {"Devices/D1/Location/PhysicalLocation/Room", Value(std::string()), true, ""},
      {"Types/s", Value(std::string("a<b&c")), false, ""},
  };
  for (const Row& row : rows) {
    // Tags any failure in this loop with the row's path, so a failing row can be told apart from
    // the others.
    SCOPED_TRACE(row.path);
    const Variable& variable = root.get_variable(Path(row.path));
    EXPECT_TRUE(variable.get_value() == row.value);
    // A variable with no writable flag reads as false here, so rows expecting false also pass when
    // the flag is absent.
    EXPECT_EQ(variable.get_writable().value_or(false), row.writable);
    EXPECT_EQ(variable.get_engineering_unit(), row.unit);
  }
  const Variable& sp = root.get_variable(Path("Units/U1/Functions/Temp/SP"));
  ASSERT_TRUE(sp.get_range().has_value());
  // Types must hold exactly 16 children; adding or removing a sample type changes this count.
  EXPECT_EQ(root.get_domain(Path("Types")).get_children().size(), 16u);
}

TEST(SampleModelTest, EachCallBuildsAModelOfItsOwn) {
  const auto first = make_sample_model();
  const auto second = make_sample_model();
  // The 42 checked below is what a fresh model holds at Types/i; if both calls shared one tree,
  // the 7 written here would show up in second.
  first->get_information_tree().get_variable(Path("Types/i")).set_value(Value(std::int32_t{7}), CALLBACK_RESTRAIN::ALL,
                                                                        false);
  EXPECT_TRUE(second->get_information_tree().get_variable(Path("Types/i")).get_value() == Value(std::int32_t{42}));
}

} // namespace
} // namespace kx::information_model::testing
