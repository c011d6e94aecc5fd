/*
 * Tests SymbolInfo, a value naming one symbol of a symbol list by list name, symbol name and
 * numeric position. The setters check the value range and require exact names, and a failed set
 * leaves the old symbol in place. Copies and assignments are independent, assignment may switch
 * lists, and comparison orders symbols only within one list.
 */
#include "kx/information_model/structure/symbol_info.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/testsupport/error_text.hpp"

namespace kx::information_model {
namespace {

using namespace symbol_list;

using kx::testsupport::error_of;

// Uses the stream operator, which prints the name followed by the value in parentheses.
std::string printed(const SymbolInfo& symbol) {
  std::ostringstream os;
  os << symbol;
  return os.str();
}

TEST(SymbolInfoTest, ReportsListNameAndValue) {
  const SymbolInfo good(QUALITY::good);
  EXPECT_EQ(good.get_list_name(), "common.Quality");
  EXPECT_EQ(good.get_name(), "good");
  // good is position 14 of the 16 Quality symbols, and the first symbol is bad.
  EXPECT_EQ(good.get_value(), 14u);
  EXPECT_EQ(printed(good), "good(14)");
  EXPECT_EQ(good.get_symbols().size(), 16u);
  EXPECT_EQ(good.get_symbols().front(), "bad");
  // The concept exposes the address of the enumerator it holds, which reads back as QUALITY::good.
  EXPECT_EQ(*static_cast<const QUALITY*>(good.get_concept().get_symbol_address()), QUALITY::good);
  // A SymbolInfo is the size of two pointers.
  EXPECT_EQ(sizeof(SymbolInfo), 2 * sizeof(void*));
}

TEST(SymbolInfoTest, SetValueChecksTheRange) {
  SymbolInfo state(UNIT_STATE::Off);
  // UnitState has 9 symbols, so 8 is the last valid position.
  state.set_value(8);
  EXPECT_EQ(state.get_name(), "Unreachable");
  for (unsigned int index : {9u, 10u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    // Positions 9, 10 and the largest unsigned value are all rejected, and the held value stays at
    // 8 after each failure.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { state.set_value(index); }), "Unknown symbol value.");
    EXPECT_EQ(state.get_value(), 8u);
  }
  state.set_value(0);
  EXPECT_EQ(state.get_name(), "Off");
}

TEST(SymbolInfoTest, SetNameIsExact) {
  SymbolInfo quality(QUALITY::bad);
  // uncertainEUExceeded is position 12 of Quality.
  quality.set_name("uncertainEUExceeded");
  EXPECT_EQ(quality.get_value(), 12u);
  for (const std::string name : {"Good", "good ", "14", "Off", ""}) {
    SCOPED_TRACE("'" + name + "'");
    // Matching is exact: wrong case, a trailing space, digits, a name from another list and the
    // empty name all fail without changing the value.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { quality.set_name(name); }), "Unknown symbol name.");
    EXPECT_EQ(quality.get_value(), 12u);
  }
}

TEST(SymbolInfoTest, FromSymbolNameLeavesTheSourceAlone) {
  const SymbolInfo off(STATE::Off);
  // from_symbol_name is const and returns a new symbol of the same list, leaving off at 0.
  const SymbolInfo on = off.from_symbol_name("On");
  EXPECT_EQ(on.get_list_name(), "common.State");
  EXPECT_EQ(on.get_value(), 1u);
  EXPECT_EQ(off.get_value(), 0u);
  EXPECT_EQ(error_of<std::invalid_argument>([&] { off.from_symbol_name("on"); }), "Unknown symbol name.");
}

TEST(SymbolInfoTest, CopiesAreIndependent) {
  SymbolInfo source(LID_STATE::Closed);
  SymbolInfo copy(source);
  copy.set_name("Locked");
  EXPECT_EQ(source.get_name(), "Closed");
  EXPECT_EQ(copy.get_name(), "Locked");

  // Assignment may change the list: the held model is replaced.
  SymbolInfo other(PRIORITY::Error);
  // Assigning from a LidState symbol turns a Priority symbol into a LidState one; later changes to
  // it do not reach source.
  other = source;
  EXPECT_EQ(other.get_list_name(), "common.LidState");
  EXPECT_EQ(other.get_name(), "Closed");
  other.set_name("Opened");
  EXPECT_EQ(source.get_name(), "Closed");

  // The fill constructor copies one KIND symbol three times, and a CMD symbol can sit beside them
  // in the same vector.
  std::vector<SymbolInfo> symbols(3, SymbolInfo(KIND::coming));
  symbols.push_back(SymbolInfo(CMD::Start));
  EXPECT_EQ(symbols[2].get_name(), "coming");
  EXPECT_EQ(symbols[3].get_list_name(), "common.CMD");
}

TEST(SymbolInfoTest, Comparison) {
  struct Case {
    SymbolInfo a;
    SymbolInfo b;
    bool eq, lt, le, gt, ge;
  };
  // In each case of this table, <= equals !(a > b) and >= equals !(a < b). That is why symbols of
  // different lists, which are neither less nor greater, give true for both <= and >=.
  const std::vector<Case> cases = {
      {STATE::On, STATE::On, true, false, true, false, true},
      {STATE::Off, STATE::On, false, true, true, false, false},
      {STATE::Error, STATE::On, false, false, false, true, true},
      // Different lists with the same number: neither equal nor ordered.
      {STATE::On, UNIT_STATE::Idle, false, false, true, false, true},
      {LIMIT::none, HISTORY_KIND::none, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.get_list_name() + ":" + c.a.get_name() + " vs " + c.b.get_list_name() + ":" + c.b.get_name());
    EXPECT_EQ(c.a == c.b, c.eq);
    EXPECT_EQ(c.a < c.b, c.lt);
    EXPECT_EQ(c.a <= c.b, c.le);
    EXPECT_EQ(c.a > c.b, c.gt);
    EXPECT_EQ(c.a >= c.b, c.ge);
  }
}

} // namespace
} // namespace kx::information_model
