// The inheritance table must be complete before main: this unit asks it during its own static
// initialisation, with nothing but the pattern-type header's constants registered by then.
#include <gtest/gtest.h>

#include <string>

#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/domain.hpp"

namespace {

using namespace kx::information_model;
using pattern_type::PatternType;

// These run during this unit's dynamic initialisation, before main. A PatternType built from its
// text must resolve to the same entry as the header constant, and every answer must be true.
const bool BASE_BEFORE_MAIN[] = {
    pattern_type::ANY.is_base_of(PatternType("common.Device")),
    PatternType("common.Component").is_base_of(pattern_type::DEVICE),
    pattern_type::COLLECTION_ANY.is_base_of(pattern_type::COLLECTION_DEVICE),
};

// Every answer here must be false: a device collection is not a device, and common.Sample does not
// sit under common.Any in the table.
const bool NOT_BASE_BEFORE_MAIN[] = {
    pattern_type::DEVICE.is_base_of(pattern_type::COLLECTION_DEVICE),
    pattern_type::CONTROL_FUNCTION.is_base_of(pattern_type::MULTI_MODAL_CONTROL_FUNCTION),
    pattern_type::ANY.is_base_of(PatternType("common.Sample")),
};

// The immediately invoked lambda wraps a DEVICE domain as a SYSTEM during static initialisation
// and keeps the exception text. "<no exception>" records a wrap that wrongly succeeded.
const std::string WRAP_FAILURE_BEFORE_MAIN = [] {
  Domain device(pattern_type::DEVICE, "", std::nullopt);
  try {
    pattern::Pattern(device, pattern_type::SYSTEM);
  } catch (const pattern_type::InapplicablePattern& e) {
    return std::string(e.what());
  }
  return std::string("<no exception>");
}();

// The test only reads answers fixed before main, so a table filled later would show up as wrong
// values here.
TEST(PatternTypeStaticInitTest, TableIsCompleteBeforeMain) {
  for (bool answer : BASE_BEFORE_MAIN) {
    EXPECT_TRUE(answer);
  }
  for (bool answer : NOT_BASE_BEFORE_MAIN) {
    EXPECT_FALSE(answer);
  }
  EXPECT_EQ(WRAP_FAILURE_BEFORE_MAIN, "Inapplicable pattern: common.System");
}

}  // namespace
