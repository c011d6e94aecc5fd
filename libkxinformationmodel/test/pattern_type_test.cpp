/*
 * Tests PatternType, a value holding a name compared as an exact string, together with its common
 * constants and the builders for "common." and collection names. Inheritance is kept in a registry
 * keyed by name: constructing a type with a parent records that link, and is_base_of follows the
 * recorded links. The tests cover the relations among the constants, parents added by later
 * constructions, repeated and cyclic registrations, and the MAX_PARENT_LINKS bound on a look-up.
 */
#include "kx/information_model/pattern/pattern_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/information_model/pattern/inapplicable_pattern.hpp"
#include "kx/information_model/pattern/pattern_type_inheritance.hpp"

namespace kx::information_model::pattern_type {
namespace {

// Puts the base first and forwards to the registry's static look-up.
bool is_base_of(const PatternType& base, const PatternType& derived) {
  return PatternTypeInheritance::is_base_of(base, derived);
}

TEST(PatternTypeTest, NamesAndEquality) {
  const std::pair<const PatternType*, const char*> constants[] = {
      {&ANY, "common.Any"},
      {&ACTIVE_PROGRAM, "common.ActiveProgram"},
      {&ALARM_MONITOR, "common.AlarmMonitor"},
      {&COMPONENT, "common.Component"},
      {&CONTACT, "common.Contact"},
      {&CONTACTS, "common.Contacts"},
      {&FUNCTION, "common.Function"},
      {&CONTROL_FUNCTION, "common.ControlFunction"},
      {&DEVICE, "common.Device"},
      {&EVENT_CATALOG, "common.EventCatalog"},
      {&LOCATION, "common.Location"},
      {&LID_DOOR_FUNCTION, "common.LidDoorFunction"},
      {&MULTI_MODAL_CONTROL_FUNCTION, "common.MultiModalControlFunction"},
      {&PREVENTIVE_MAINTENANCE, "common.PreventiveMaintenance"},
      {&PROGRAMMING, "common.Programming"},
      {&RECURRING_TASK, "common.RecurringTask"},
      {&SOFTWARE_UPDATE, "common.SoftwareUpdate"},
      {&SYSTEM, "common.System"},
      {&TIMER_FUNCTION, "common.TimerFunction"},
      {&UNIT, "common.Unit"},
      {&EXTENSION, "common.Extension"},
      {&COLLECTION_ANY, "common.Collection[common.Any]"},
      {&COLLECTION_ALARM_MONITOR, "common.Collection[common.AlarmMonitor]"},
      {&COLLECTION_COMPONENT, "common.Collection[common.Component]"},
      {&COLLECTION_CONTACT, "common.Collection[common.Contact]"},
      {&COLLECTION_CONTROL_FUNCTION, "common.Collection[common.ControlFunction]"},
      {&COLLECTION_DEVICE, "common.Collection[common.Device]"},
      {&COLLECTION_FUNCTION, "common.Collection[common.Function]"},
      {&COLLECTION_RECURRING_TASK, "common.Collection[common.RecurringTask]"},
      {&COLLECTION_UNIT, "common.Collection[common.Unit]"},
      {&COLLECTION_EXTENSION, "common.Collection[common.Extension]"},
  };
  for (const auto& [type, name] : constants) {
    SCOPED_TRACE(name);
    EXPECT_EQ(type->get_name(), name);
    // A type built from the name alone equals the constant, since equality compares names only.
    EXPECT_EQ(*type, PatternType(name));
  }
  EXPECT_EQ(make_common_pattern_type("Function").get_name(), "common.Function");
  EXPECT_EQ(make_collection_pattern_type(UNIT).get_name(), "common.Collection[common.Unit]");
  // The collection builder wraps any element name, including one outside "common.".
  EXPECT_EQ(make_collection_pattern_type(PatternType("x")).get_name(), "common.Collection[x]");
  // Stored unchanged and without validation.
  EXPECT_EQ(PatternType(" any / text ").get_name(), " any / text ");
  // The name is stored as given, with no trimming and no case folding, so values differing by case
  // or a trailing space are unequal.
  EXPECT_EQ(PatternType("").get_name(), "");
  EXPECT_NE(PatternType("common.Device"), PatternType("common.device"));
  EXPECT_NE(PatternType("common.Device"), PatternType("common.Device "));
  const PatternType copy = DEVICE;
  EXPECT_EQ(copy, DEVICE);
}

TEST(PatternTypeTest, InheritanceOfTheConstants) {
  struct Case {
    const PatternType& base;
    const PatternType& derived;
    bool result;
  };
  // The relation is reflexive, and ANY is a base of every constant including collections.
  // Collections relate only to collections, and COLLECTION_COMPONENT is not a base of
  // COLLECTION_DEVICE even though COMPONENT is a base of DEVICE.
  const Case cases[] = {
      {ANY, DEVICE, true},        {COMPONENT, DEVICE, true}, {DEVICE, COMPONENT, false},
      {ANY, UNIT, true},          {ANY, SYSTEM, true},       {UNIT, SYSTEM, false},
      {DEVICE, DEVICE, true},     {SYSTEM, ANY, false},
      {FUNCTION, TIMER_FUNCTION, true},
      {FUNCTION, MULTI_MODAL_CONTROL_FUNCTION, true},
      {CONTROL_FUNCTION, MULTI_MODAL_CONTROL_FUNCTION, false},
      {COLLECTION_ANY, COLLECTION_DEVICE, true},
      {COLLECTION_ANY, COLLECTION_EXTENSION, true},
      {ANY, COLLECTION_UNIT, true},
      {DEVICE, COLLECTION_DEVICE, false},
      {COLLECTION_DEVICE, DEVICE, false},
      {COLLECTION_COMPONENT, COLLECTION_DEVICE, false},
      {COLLECTION_DEVICE, COLLECTION_ANY, false},
      // Look-ups go by name: a type built from the name alone takes part.
      {COMPONENT, PatternType("common.Device"), true},
      {ANY, PatternType("common.Sample"), false},
      {PatternType("common.Sample"), PatternType("common.Sample"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.get_name() + " base of " + c.derived.get_name());
    EXPECT_EQ(is_base_of(c.base, c.derived), c.result);
  }
}

TEST(PatternTypeTest, ParentsAreRecordedOnlyWhenGiven) {
  const PatternType plain("common.Plain");
  // A type constructed without a parent gets no link, not even to ANY.
  EXPECT_FALSE(is_base_of(ANY, plain));

  const PatternType child("common.Child", UNIT);
  EXPECT_TRUE(is_base_of(UNIT, child));
  EXPECT_TRUE(is_base_of(ANY, child));
  EXPECT_FALSE(is_base_of(SYSTEM, child));

  // A second parent adds to the first; either path leads to a base.
  const PatternType again("common.Child", SYSTEM);
  // The second construction adds SYSTEM alongside UNIT, and a name-only look-up finds both.
  EXPECT_TRUE(is_base_of(SYSTEM, PatternType("common.Child")));
  EXPECT_TRUE(is_base_of(UNIT, PatternType("common.Child")));

  // A grandchild reaches its grandparents through the table.
  const PatternType grandchild = make_common_pattern_type("Grandchild", child);
  // "common.Grandchild" reaches UNIT and SYSTEM in two links through "common.Child".
  EXPECT_TRUE(is_base_of(UNIT, grandchild));
  EXPECT_TRUE(is_base_of(SYSTEM, grandchild));
  EXPECT_FALSE(is_base_of(grandchild, child));
}

TEST(PatternTypeTest, MemberLookUpAndRepeatedRegistration) {
  // In the member form the receiver is the base.
  EXPECT_TRUE(ANY.is_base_of(PatternType("common.Device")));
  EXPECT_TRUE(PatternType("common.Component").is_base_of(DEVICE));
  EXPECT_FALSE(DEVICE.is_base_of(COMPONENT));
  // Building a constant again registers the same pair once more, which changes nothing.
  const PatternType again = make_common_pattern_type("Device", COMPONENT);
  // The pair is already registered, so COMPONENT stays a base and SYSTEM does not become one.
  EXPECT_TRUE(COMPONENT.is_base_of(again));
  EXPECT_FALSE(SYSTEM.is_base_of(again));
}

TEST(PatternTypeTest, RegisteredCycleEndsTheLookUp) {
  const PatternType a("test.CycleA");
  const PatternType b("test.CycleB", a);
  const PatternType closing("test.CycleA", b);
  // After A→B and B→A each is a base of the other, and the look-up ends without ever reaching ANY.
  EXPECT_TRUE(a.is_base_of(b));
  EXPECT_TRUE(b.is_base_of(a));
  EXPECT_FALSE(ANY.is_base_of(a));
  EXPECT_FALSE(PatternType("test.Elsewhere").is_base_of(b));

  // A chain just within the limit is followed to its end; one link more is not.
  std::vector<PatternType> chain{PatternType("test.Chain0")};
  // Each chain[k] has chain[k-1] as parent, so chain[k] is k links from chain[0].
  // chain[MAX_PARENT_LINKS] is reached, while the last entry, one link further, is not.
  for (int i = 1; i <= PatternTypeInheritance::MAX_PARENT_LINKS + 1; ++i) {
    chain.emplace_back("test.Chain" + std::to_string(i), chain.back());
  }
  EXPECT_TRUE(chain.front().is_base_of(chain[PatternTypeInheritance::MAX_PARENT_LINKS]));
  EXPECT_FALSE(chain.front().is_base_of(chain.back()));
}

TEST(PatternTypeTest, InapplicablePatternMessage) {
  // The message prefixes the type name with "Inapplicable pattern: ".
  EXPECT_STREQ(InapplicablePattern("common.System").what(), "Inapplicable pattern: common.System");
}

}  // namespace
}  // namespace kx::information_model::pattern_type
