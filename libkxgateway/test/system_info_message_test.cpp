/*
 * Tests the system Info message, which travels as a JSON array of one-member objects in fixed
 * order: device model, serial number, software version, ethernet MAC address and an optional WLAN
 * MAC address. from_json reads each field from its own position, so order matters, while further
 * members and elements past the fifth are ignored. Payloads of any other shape give no message and
 * one error record from the MessageBrokerTest fixture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/system/info.hpp"
#include "message_test_support.hpp"

namespace {

using kx::gateway::messages::system::Info;
using nlohmann::json;

// The payload of an Info without a WLAN address.
json four_elements() {
  return json::array({{{"device_model", "Solvanta box 2"}},
                      {{"serial_number", "SN-1"}},
                      {{"software_version", "1.2.3.4"}},
                      {{"mac_address_ethernet", "aa:bb:cc:dd:ee:ff"}}});
}

// Appends the fifth, WLAN element to the four-element payload.
json five_elements() {
  auto payload = four_elements();
  payload.push_back({{"mac_address_wlan", "11:22:33:44:55:66"}});
  return payload;
}

TEST(SystemInfoMessageTest, WritesAnArrayOfFiveOrFourOneMemberObjects) {
  const Info with_wlan("Solvanta box 2", "SN-1", "1.2.3.4", "aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66");
  kx::testing::expect_round_trip(with_wlan, five_elements(), "com/korvalune/gateway/system/info");
  const Info without_wlan("Solvanta box 2", "SN-1", "1.2.3.4", "aa:bb:cc:dd:ee:ff", std::nullopt);
  kx::testing::expect_round_trip(without_wlan, four_elements(), "com/korvalune/gateway/system/info");
  EXPECT_TRUE(with_wlan.is_retained());
  // A present and an absent WLAN address make two Info values unequal.
  EXPECT_NE(with_wlan, without_wlan);
}

TEST(SystemInfoMessageTest, ReadsEveryFieldByPosition) {
  struct Case {
    const char* name;
    json payload;
    std::optional<std::string> wlan;
  };
  auto six = five_elements();
  // A sixth element, even a plain string, is not read.
  six.push_back("anything");
  auto extra_members = five_elements();
  extra_members[0]["x"] = 1;
  // The extra x member and the second device_model in the fifth element are both ignored, since
  // that element is read only for mac_address_wlan.
  extra_members[4]["device_model"] = "ignored";
  const Case cases[] = {
      {"four", four_elements(), std::nullopt},
      {"five", five_elements(), "11:22:33:44:55:66"},
      {"six reads like five", six, "11:22:33:44:55:66"},
      {"further members ignored", extra_members, "11:22:33:44:55:66"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = Info::from_json(c.payload);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->get_device_model(), "Solvanta box 2");
    EXPECT_EQ(info->get_serial_number(), "SN-1");
    EXPECT_EQ(info->get_software_version(), "1.2.3.4");
    EXPECT_EQ(info->get_mac_address_ethernet(), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(info->get_mac_address_wlan(), c.wlan);
  }
}

using SystemInfoMessageBrokerTest = kx::testing::MessageBrokerTest;

TEST_F(SystemInfoMessageBrokerTest, PayloadsThatDoNotFitGiveNothingAndOneErrorRecord) {
  auto five_without_wlan = five_elements();
  // A fifth element lacking mac_address_wlan is refused instead of being read as a four-element
  // payload.
  five_without_wlan[4] = {{"mac_address", "11:22:33:44:55:66"}};
  auto wlan_number = five_elements();
  wlan_number[4]["mac_address_wlan"] = 5;
  auto element_not_object = four_elements();
  element_not_object[2] = "1.2.3.4";
  auto serial_not_string = four_elements();
  serial_not_string[1]["serial_number"] = 123;
  auto swapped = four_elements();
  // Swapping the first two elements fails, since each field is looked up only at its own position.
  std::swap(swapped[0], swapped[1]);
  auto three = four_elements();
  three.erase(3);
  // The same four values as one object instead of an array are refused.
  const json object_form = {{"device_model", "Solvanta box 2"},
                            {"serial_number", "SN-1"},
                            {"software_version", "1.2.3.4"},
                            {"mac_address_ethernet", "aa:bb:cc:dd:ee:ff"}};
  struct Case {
    const char* name;
    json payload;
  };
  const Case cases[] = {
      {"object with the four members", object_form},
      {"fifth element without wlan member", five_without_wlan},
      {"wlan address a number", wlan_number},
      {"element not an object", element_not_object},
      {"serial number a number", serial_not_string},
      {"elements out of order", swapped},
      {"three elements", three},
      {"null", json()},
      {"empty array", json::array()},
      {"string", json("Solvanta box 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Info::from_json(c.payload).has_value());
    // Every case gives exactly one record whose text starts with the json library's exception
    // prefix.
    kx::testing::expect_one_record(take_records(), "failed to create InfoMessage object: [json.exception.");
  }
}

}  // namespace
