// Status records, brightness scales and the hardware generation.
#include <gtest/gtest.h>

#include <string>

#include "kx/testsupport/temp_dir.hpp"
#include "kxstatusmonitor/led.hpp"
#include "kxstatusmonitor/status.hpp"

namespace {

using kxstatusmonitor::Status;

// Keys other than status are ignored, status keys nested in other values are not counted, and a
// one-element array is read like the object's field.
TEST(StatusMessage, ReadsValidRecords) {
  const struct {
    std::string payload;
    Status status;
  } cases[] = {
      {R"({"status":"ready"})", Status::ready},
      {R"({"status": "ready", "x": 1})", Status::ready},
      {R"(["error"])", Status::error},
      {R"({"status":"critical"})", Status::critical},
      {R"({"status":"cloud_connection_check_successful"})", Status::cloud_connection_check_successful},
      {R"({"x":{"status":"a"},"status":"led_test"})", Status::led_test},
      {R"({"x":[{"status":"ready"}],"status":"error","y":{"status":1}})", Status::error},
  };
  for (const auto& c : cases) {
    const auto status = kxstatusmonitor::parse_status_message(c.payload);
    ASSERT_TRUE(status.ok()) << c.payload << ": " << status.error().message();
    EXPECT_EQ(status.value(), c.status) << c.payload;
  }
  // The range 0 through 14 covers all 15 table names, and each name must parse back to the same
  // enumerator.
  for (int i = 0; i <= 14; ++i) {
    const auto status = static_cast<Status>(i);
    const std::string payload =
        R"({"status":")" + std::string(kxstatusmonitor::status_name(status)) + R"("})";
    const auto parsed = kxstatusmonitor::parse_status_message(payload);
    ASSERT_TRUE(parsed.ok()) << payload;
    EXPECT_EQ(parsed.value(), status);
  }
}

TEST(StatusMessage, RefusesInvalidRecords) {
  // Many objects in one array (read in quadratic time by a parse with a callback).
  std::string many = "[{}";
  for (int i = 0; i < 100000; ++i) many += ",{}";
  many += "]";
  // Each expected error is matched as a substring, so "parse error" also matches the library's
  // longer message. Empty text, an unterminated object and invalid UTF-8 bytes all fail in the
  // parse itself.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({"status":"READY"})", "unknown status `READY`"},
      {R"({"status":"unknown"})", "unknown status"},
      {"{}", "missing field `status`"},
      {"", "parse error"},
      {"{\"status\":\"ready\"", "parse error"},
      {R"({"status":"ready","status":"error"})", "duplicate field `status`"},
      {R"({"status":1})", "invalid type"},
      {R"([])", "invalid length 0"},
      {R"(["ready","error"])", "invalid length 2"},
      {R"("ready")", "invalid type"},
      {"\xff\xfe", "parse error"},
      {many, "invalid length 100001"},
      {R"([{"status":"ready"},{"status":"ready"}])", "invalid length 2"},
      {R"({"x":{"status":"ready"}})", "missing field `status`"},
  };
  for (const auto& c : cases) {
    const auto status = kxstatusmonitor::parse_status_message(c.payload);
    ASSERT_FALSE(status.ok()) << c.payload;
    EXPECT_NE(status.error().message().find(c.error), std::string::npos)
        << c.payload << ": " << status.error().message();
  }
}

TEST(Brightness, ScalesBetweenComponentsAndDriverValues) {
  using kxstatusmonitor::brightness_of_component;
  using kxstatusmonitor::component_of_brightness;
  // Pairs of component and driver value at maximum 5. Scaling rounds down, so 50*5/255 = 0.98
  // gives 0 and 128*5/255 = 2.5 gives 2.
  const int box2[][2] = {{0, 0}, {51, 1}, {102, 2}, {153, 3}, {204, 4}, {255, 5}, {128, 2}, {50, 0}};
  for (const auto& [component, value] : box2) {
    EXPECT_EQ(brightness_of_component(component, 5), value) << component;
  }
  // The reverse scale multiplies back: 1*255/5 = 51. Values above the maximum give the full 255.
  EXPECT_EQ(component_of_brightness(5, 5), 255);
  EXPECT_EQ(component_of_brightness(1, 5), 51);
  EXPECT_EQ(component_of_brightness(200, 5), 255);  // above the maximum: capped
  // With maximum 255, both directions leave every component from 0 to 255 unchanged.
  for (int component = 0; component <= 255; ++component) {
    EXPECT_EQ(brightness_of_component(static_cast<std::uint8_t>(component), 255), component);
    EXPECT_EQ(component_of_brightness(static_cast<std::uint8_t>(component), 255), component);
  }
}

TEST(Brightness, ParsesFileTexts) {
  const struct {
    std::string text;
    // The cases accept whitespace around the number and one leading plus sign. They refuse values
    // above 255, empty or blank text, minus signs, a second plus, and trailing letters.
    int value;  // -1: refused
  } cases[] = {{"0", 0},  {"5\n", 5}, {" 255 ", 255}, {"+7", 7},  {"256", -1}, {"", -1},
               {"\n", -1}, {"-1", -1}, {"1a", -1},    {"++1", -1}, {"99999999999", -1}};
  for (const auto& c : cases) {
    const auto value = kxstatusmonitor::parse_brightness(c.text);
    if (c.value < 0) {
      EXPECT_FALSE(value.ok()) << "'" << c.text << "'";
    } else {
      ASSERT_TRUE(value.ok()) << "'" << c.text << "'";
      EXPECT_EQ(value.value(), c.value);
    }
  }
}

TEST(Brightness, MaximumFollowsTheModel) {
  using kxstatusmonitor::max_brightness_of_model;
  // Trailing NUL bytes, as a device-tree model file ends, are ignored. Any other suffix, a
  // shortened prefix or an empty model falls back to 255.
  EXPECT_EQ(max_brightness_of_model(std::string("Korvalune Solvanta box 2\0", 25)), 5);
  EXPECT_EQ(max_brightness_of_model(std::string("Korvalune Solvanta box 2\0\0", 26)), 5);
  EXPECT_EQ(max_brightness_of_model("Korvalune Solvanta box 2"), 5);
  EXPECT_EQ(max_brightness_of_model(std::string("Korvalune Solvanta box 1\0", 25)), 255);
  EXPECT_EQ(max_brightness_of_model("Solvanta box 2"), 255);
  EXPECT_EQ(max_brightness_of_model("Korvalune Solvanta box 2\n"), 255);
  EXPECT_EQ(max_brightness_of_model(""), 255);

  // KX_ROOT redirects where the model file is read from. While that directory has no model file,
  // the default of 255 applies.
  kx::testsupport::TempDir root;
  ::setenv("KX_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(kxstatusmonitor::get_max_brightness(), 255);  // no model file
  // The 25 bytes are the model text followed by one NUL byte.
  root.write("proc/device-tree/model", std::string("Korvalune Solvanta box 2\0", 25));
  EXPECT_EQ(kxstatusmonitor::get_max_brightness(), 5);
  ::unsetenv("KX_ROOT");
}

}  // namespace
