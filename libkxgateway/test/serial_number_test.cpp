/*
 * Checks is_safe_serial_number, which accepts texts that cannot alter a topic or file path. Dots
 * pass unless the text is exactly . or .., while slash, + and #, NUL and control characters fail;
 * the empty text passes.
 */
#include "kx/gateway/serial_number.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kx::gateway {
namespace {

TEST(SerialNumberTest, RefusesTextsThatChangeTopicsOrPaths) {
  struct Case {
    std::string text;
    bool safe;
  };
  const Case cases[] = {
      {"", true},
      {"QX3R7TZ5KW2M", true},
      {"a.b-c_d", true},
      {"...", true},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a+", false},
      {"#", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_safe_serial_number(c.text), c.safe);
  }
}

}  // namespace
}  // namespace kx::gateway
