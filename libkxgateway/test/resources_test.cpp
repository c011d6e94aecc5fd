/*
 * Tests the resource helpers that build topics under the resources branch and convert between JSON
 * and Resource values or resource commands. A resource list is a JSON array of objects whose
 * resource member is an array of strings. parse_resource_list keeps first-seen order, drops
 * repeats and ignores other members. Any malformed element makes the whole call throw
 * std::invalid_argument. The make_ functions build the JSON the parse_ functions read back, so
 * round trips are checked beside exact dump texts.
 */
#include "kx/gateway/resources.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kx::gateway {
namespace {

using Json = nlohmann::json;

TEST(ResourcesTest, TopicsUnderTheResourcesBranch) {
  EXPECT_EQ(resource_list_topic("serial"), "com/korvalune/gateway/resources/serial");
  EXPECT_EQ(suspended_resource_topic("mixer"), "com/korvalune/gateway/resources/mixer/suspended");
}

TEST(ResourcesTest, ListReadInOrderWithOtherMembersIgnoredAndDuplicatesOnce) {
  const Json payload = Json::parse(R"([
    {"resource": ["/dev/ttyUSB0", "1-1.2", ""]},
    {"resource": ["192.0.2.7", "4840"], "serial_number": "CY0100000001"},
    {"resource": ["/dev/ttyUSB0", "1-1.2", ""]},
    {"resource": ["3", "7"]}])");
  // The third entry repeats the first and is dropped; serial_number is not read, so the second
  // Resource has only two fields.
  const auto resources = parse_resource_list(payload);
  ASSERT_EQ(resources.size(), 3U);
  EXPECT_EQ(resources[0], (Resource{"/dev/ttyUSB0", "1-1.2", ""}));
  EXPECT_EQ(resources[1], (Resource{"192.0.2.7", "4840"}));
  EXPECT_EQ(resources[2], (Resource{"3", "7"}));
  EXPECT_TRUE(parse_resource_list(Json::array()).empty());
  // Writing and reading back gives the same three resources in the same order.
  EXPECT_EQ(parse_resource_list(make_resource_list(resources)), resources);
  EXPECT_EQ(make_resource_list({}).dump(), "[]");
  EXPECT_EQ(make_resource_list({{"3", "7"}}).dump(), R"([{"resource":["3","7"]}])");
}

TEST(ResourcesTest, MalformedListsRefusedAsAWhole) {
  // Each text differs from a valid list in one way: not an array, a non-object element, a misnamed
  // member, a resource that is not an array or is empty, a non-string item, or an embedded NUL.
  // The case whose first element is valid shows that good elements do not save a list with one bad
  // element.
  const char* cases[] = {
      R"({})",
      R"("serial")",
      R"(null)",
      R"([1])",
      R"([{"resource": ["a"]}, []])",
      R"([{"resources": ["a"]}])",
      R"([{"resource": "a"}])",
      R"([{"resource": ["a", 1]}])",
      R"([{"resource": []}])",
      R"([{"resource": ["a\u0000b"]}])",
  };
  for (const char* text : cases) {
    EXPECT_THROW(parse_resource_list(Json::parse(text)), std::invalid_argument) << text;
  }
}

TEST(ResourcesTest, SuspensionNoticeReadsBack) {
  const Resource resource{"/dev/ttyFAKE0", "1-1.2", "SER000000001"};
  EXPECT_EQ(make_suspended_resource(resource).dump(),
            R"({"resource":["/dev/ttyFAKE0","1-1.2","SER000000001"]})");
  // A suspension notice is a single object, not the list form, so an array is refused as well as
  // non-string items.
  EXPECT_EQ(parse_suspended_resource(make_suspended_resource(resource)), resource);
  EXPECT_THROW(parse_suspended_resource(Json::parse(R"({"resource":[3,1]})")),
               std::invalid_argument);
  EXPECT_THROW(parse_suspended_resource(Json::parse(R"([{"resource":["3","1"]}])")),
               std::invalid_argument);
}

TEST(ResourcesTest, CommandsWrittenAndRead) {
  EXPECT_EQ(make_add_resource_command("192.0.2.7", "4840", "").dump(),
            R"({"command":"add_resource","parameter":["192.0.2.7","4840"]})");
  EXPECT_EQ(make_add_resource_command("192.0.2.7", "4840", "CY0100000001").dump(),
            R"({"command":"add_resource","parameter":["192.0.2.7","4840","CY0100000001"]})");
  EXPECT_EQ(make_remove_resource_command("192.0.2.7", "4840").dump(),
            R"({"command":"remove_resource","parameter":["192.0.2.7","4840"]})");
  EXPECT_EQ(make_deselect_resource_command(Json::array({"192.0.2.7", "4840"})).dump(),
            R"({"command":"deselect_resource","parameter":["192.0.2.7","4840"]})");
  // Deselect copies whatever JSON it gets into parameter unchecked, even a plain string.
  EXPECT_EQ(make_deselect_resource_command(Json("odd")).dump(),
            R"({"command":"deselect_resource","parameter":"odd"})");

  const auto added = parse_resource_command(make_add_resource_command("h", "1", "S"));
  EXPECT_EQ(added.command, "add_resource");
  EXPECT_EQ(added.host, "h");
  EXPECT_EQ(added.port, "1");
  EXPECT_EQ(added.serial_number, "S");
  // An unknown command name is still read; the failures below come from a non-object, a missing or
  // one-element parameter, or non-string values.
  EXPECT_EQ(parse_resource_command(Json::parse(R"({"command":"other","parameter":["h","1"]})"))
                .command,
            "other");
  for (const char* text : {R"([])", R"({"command":"add_resource"})",
                           R"({"command":"add_resource","parameter":["h"]})",
                           R"({"command":"add_resource","parameter":["h",1]})",
                           R"({"command":1,"parameter":["h","1"]})"}) {
    EXPECT_THROW(parse_resource_command(Json::parse(text)), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace kx::gateway
