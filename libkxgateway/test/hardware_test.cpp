#include "kx/gateway/hardware.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::gateway {
namespace {

using namespace std::string_literals;

// Model files under a temporary KX_ROOT. The identity functions keep their answers for the life of
// the process, and every test case runs in a process of its own.
class HardwareTest : public ::testing::Test {
 protected:
  HardwareTest() { ::setenv("KX_ROOT", root.path().c_str(), 1); }
  ~HardwareTest() override { ::unsetenv("KX_ROOT"); }

  void write_model(const std::string& content) { root.write("proc/device-tree/model", content); }

  // True for the first caching test of this process; ctest runs each case in its own process.
  static bool first_in_process() {
    static bool used = false;
    return !std::exchange(used, true);
  }

  kx::testsupport::TempDir root;
};

#define KX_REQUIRE_FRESH_PROCESS()                                                          \
  if (!first_in_process()) {                                                                \
    GTEST_SKIP() << "the identity caches are process-wide: run this case in its own process"; \
  }

TEST_F(HardwareTest, ReadsTheModelText) {
  const std::pair<std::string, const char*> cases[] = {
      {"Korvalune Solvanta box 1\0"s, "Solvanta box 1"},
      {"Korvalune Solvanta box 2\0"s, "Solvanta box 2"},
      {"Korvalune Solvanta box 2"s, "Solvanta box 2"},  // no NUL: up to the end
      {"Korvalune Solvanta box 2\0trailing"s, "Solvanta box 2"},
      {"Other Maker Board\0"s, "unknown"},
      {"korvalune Solvanta box 1\0"s, "unknown"},
      {"Korvalune\0"s, "unknown"},
      {"\0Korvalune Solvanta box 1"s, "unknown"},
      {""s, "unknown"},
  };
  for (const auto& [content, model] : cases) {
    SCOPED_TRACE(content);
    EXPECT_EQ(detail::read_device_model(root.write("model", content)), model);
  }
  EXPECT_EQ(detail::read_device_model(root.file("missing")), "unknown");
}

TEST_F(HardwareTest, FirstGeneration) {
  KX_REQUIRE_FRESH_PROCESS();
  write_model("Korvalune Solvanta box 1\0"s);
  EXPECT_EQ(get_device_model(), "Solvanta box 1");
  EXPECT_TRUE(is_ltbox1());
  EXPECT_FALSE(is_ltbox2());
  EXPECT_EQ(get_device_type_id(), "4773");
  EXPECT_EQ(get_product_type_id(), "4773 774.779");
  EXPECT_EQ(get_common_name_prefix(), "4773-774-779-");
}

TEST_F(HardwareTest, SecondGeneration) {
  KX_REQUIRE_FRESH_PROCESS();
  write_model("Korvalune Solvanta box 2\0"s);
  EXPECT_EQ(get_device_model(), "Solvanta box 2");
  EXPECT_FALSE(is_ltbox1());
  EXPECT_TRUE(is_ltbox2());
  EXPECT_EQ(get_device_type_id(), "4770");
  EXPECT_EQ(get_product_type_id(), "4770 777.773");
  EXPECT_EQ(get_common_name_prefix(), "4770-777-773-");

  // A found model is kept even when the file changes.
  write_model("Korvalune Solvanta box 1\0"s);
  EXPECT_EQ(get_device_model(), "Solvanta box 2");
}

TEST_F(HardwareTest, OtherMaker) {
  KX_REQUIRE_FRESH_PROCESS();
  write_model("Other Maker Board\0"s);
  EXPECT_EQ(get_device_model(), "unknown");
  EXPECT_FALSE(is_ltbox1());
  EXPECT_FALSE(is_ltbox2());
  EXPECT_EQ(get_device_type_id(), "unknown");
  EXPECT_EQ(get_product_type_id(), "unknown");
  EXPECT_EQ(get_common_name_prefix(), "unknown");
}

TEST_F(HardwareTest, MissingFileIsReadAgainButGenerationAnswersAreKept) {
  KX_REQUIRE_FRESH_PROCESS();
  EXPECT_EQ(get_device_model(), "unknown");
  EXPECT_FALSE(is_ltbox2());
  EXPECT_EQ(get_device_type_id(), "unknown");

  write_model("Korvalune Solvanta box 2\0"s);
  EXPECT_EQ(get_device_model(), "Solvanta box 2");  // "unknown" was not kept
  EXPECT_FALSE(is_ltbox2());                        // the first answer was
  EXPECT_EQ(get_device_type_id(), "unknown");
}

}  // namespace
}  // namespace kx::gateway
