/*
 * Tests converting USB device lists to and from JSON, both through devices_to_json and
 * json_to_devices and through the DevicesRo and Devices messages. The JSON is an object keyed by
 * device text, and each value holds "path" and "port" strings. The tests cover round trips, the
 * fixed or given topics, the retained flags and the exact exception text for each malformed shape.
 * They also check that from_json turns any malformed payload into an empty result with one log
 * record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"
#include "kx/gateway/messages/usb/usb_device.hpp"
#include "message_test_support.hpp"

namespace {

using kx::gateway::ConfigurationException;
using kx::gateway::messages::usb::devices_to_json;
using kx::gateway::messages::usb::Devices;
using kx::gateway::messages::usb::DevicesRo;
using kx::gateway::messages::usb::json_to_devices;
using kx::gateway::messages::usb::usb_device;
using nlohmann::json;

// A copy of one usb_device as plain strings with equality, so that lists read back can be compared
// with EXPECT_EQ.
struct Record {
  std::string device;
  std::string mount_point;
  std::string port;
  bool operator==(const Record& other) const {
    return device == other.device && mount_point == other.mount_point && port == other.port;
  }
};

std::vector<Record> records_of(const std::vector<usb_device>& devices) {
  std::vector<Record> records;
  for (const auto& d : devices) {
    records.push_back({d.device.string(), d.mount_point.string(), d.port});
  }
  return records;
}

TEST(UsbDevicesTest, ListsGoToJsonAndBackInDeviceTextOrder) {
  struct Case {
    const char* name;
    std::vector<usb_device> devices;
    json expected;
    std::vector<Record> read_back;
  };
  // JSON object keys come out sorted, so lists read back follow device text order, not input
  // order. For a repeated device the later entry wins, and paths and ports are kept exactly as
  // given, with no normalising.
  const Case cases[] = {
      {"empty", {}, json::object(), {}},
      {"one", {{"/dev/sda1", "/mnt/usb", "1-1.2"}}, {{"/dev/sda1", {{"path", "/mnt/usb"}, {"port", "1-1.2"}}}},
       {{"/dev/sda1", "/mnt/usb", "1-1.2"}}},
      {"sorted by device text",
       {{"/dev/sdb1", "/mnt/usb", "1-1.2"}, {"/dev/sda1", "/mnt/x", "1-1.3"}},
       {{"/dev/sda1", {{"path", "/mnt/x"}, {"port", "1-1.3"}}}, {"/dev/sdb1", {{"path", "/mnt/usb"}, {"port", "1-1.2"}}}},
       {{"/dev/sda1", "/mnt/x", "1-1.3"}, {"/dev/sdb1", "/mnt/usb", "1-1.2"}}},
      {"later duplicate wins",
       {{"/dev/sda1", "/mnt/a", "1"}, {"/dev/sda1", "/mnt/b", "2"}},
       {{"/dev/sda1", {{"path", "/mnt/b"}, {"port", "2"}}}},
       {{"/dev/sda1", "/mnt/b", "2"}}},
      {"paths unchanged",
       {{"/dev//sdc1/", "mnt/../x y", ""}},
       {{"/dev//sdc1/", {{"path", "mnt/../x y"}, {"port", ""}}}},
       {{"/dev//sdc1/", "mnt/../x y", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(devices_to_json(c.devices), c.expected);
    EXPECT_EQ(records_of(json_to_devices(c.expected)), c.read_back);

    // DevicesRo reports its fixed topic, while Devices keeps whatever topic it was built or read
    // with.
    const DevicesRo ro(c.devices);
    EXPECT_EQ(ro.to_json(), c.expected);
    const auto ro_read = DevicesRo::from_json(c.expected);
    ASSERT_TRUE(ro_read.has_value());
    EXPECT_EQ(records_of(ro_read->get_devices()), c.read_back);
    EXPECT_EQ(ro_read->get_topic(), "com/korvalune/gateway/usb/available/ro");

    const Devices devices("com/korvalune/gateway/usb/acquire/1-1.2", c.devices);
    EXPECT_EQ(devices.to_json(), c.expected);
    const auto read = Devices::from_json("any/topic", c.expected);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(records_of(read->get_devices()), c.read_back);
    EXPECT_EQ(read->get_topic(), "any/topic");
  }
}

TEST(UsbDevicesTest, TopicsAndRetainedFlags) {
  EXPECT_EQ(DevicesRo::get_static_topic(), "com/korvalune/gateway/usb/available/ro");
  // The read-only list of available sticks is retained; the per-port list on release is not.
  EXPECT_TRUE(DevicesRo({}).is_retained());
  const Devices devices("com/korvalune/gateway/usb/release/1-1.2", {});
  EXPECT_EQ(devices.get_topic(), "com/korvalune/gateway/usb/release/1-1.2");
  EXPECT_FALSE(devices.is_retained());
}

// The texts show the order of the checks: the payload must be an object and each device value an
// object. "port" is checked before "path", so an empty device object reports the missing port. One
// bad device fails the whole list.
TEST(UsbDevicesTest, PayloadsOfAnotherShapeThrowWithTheCheckThatFailed) {
  struct Case {
    const char* name;
    json payload;
    const char* what;
  };
  const Case cases[] = {
      {"null", json(), "Erroneous configuration: type mismatch for json value (expecting 'object', found 'null')"},
      {"array", json::array(), "Erroneous configuration: type mismatch for json value (expecting 'object', found 'array')"},
      {"string", json("x"), "Erroneous configuration: type mismatch for json value (expecting 'object', found 'string')"},
      {"device not an object", {{"/dev/sda1", "/mnt/usb"}},
       "Erroneous configuration: type mismatch for json value (expecting 'object', found 'string')"},
      {"port missing", {{"/dev/sda1", {{"path", "/m"}}}}, "Erroneous configuration: missing member 'port'"},
      {"port checked before path", json{{"/dev/sda1", json::object()}}, "Erroneous configuration: missing member 'port'"},
      {"path missing", {{"/dev/sda1", {{"port", "1"}}}}, "Erroneous configuration: missing member 'path'"},
      {"path a number", {{"/dev/sda1", {{"path", 1}, {"port", "1"}}}},
       "Erroneous configuration: type mismatch for member 'path' (expecting 'string', found 'int')"},
      {"second device bad",
       {{"/dev/sda1", {{"path", "/m"}, {"port", "1"}}}, {"/dev/sdb1", {{"path", "/n"}}}},
       "Erroneous configuration: missing member 'port'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      json_to_devices(c.payload);
      ADD_FAILURE() << "no exception";
    } catch (const ConfigurationException& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

using UsbDevicesBrokerTest = kx::testing::MessageBrokerTest;

// For each malformed payload, from_json returns no value and logs exactly one record, prefixed
// with the message's name. The records are taken after every call, so each check sees only that
// call's record.
TEST_F(UsbDevicesBrokerTest, OneBadDeviceRefusesTheWholeListWithOneErrorRecord) {
  const json payloads[] = {
      json(),
      json::array({{{"path", "/m"}, {"port", "1"}}}),
      json("/dev/sda1"),
      {{"/dev/sda1", {{"path", "/m"}, {"port", "1"}}}, {"/dev/sdb1", {{"path", "/n"}}}},
      {{"/dev/sda1", {{"path", 5}, {"port", "1"}}}, {"/dev/sdb1", {{"path", "/n"}, {"port", "2"}}}},
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.dump());
    EXPECT_FALSE(DevicesRo::from_json(payload).has_value());
    kx::testing::expect_one_record(take_records(), "failed to create DevicesRoMessage object: Erroneous configuration: ");
    EXPECT_FALSE(Devices::from_json("t", payload).has_value());
    kx::testing::expect_one_record(take_records(), "failed to create DevicesMessage object: Erroneous configuration: ");
  }
  // The full record is the message's prefix followed by the exception text.
  EXPECT_FALSE(DevicesRo::from_json({{"/dev/sda1", {{"path", "/m"}}}}).has_value());
  const auto records = take_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "failed to create DevicesRoMessage object: Erroneous configuration: missing member 'port'");
}

}  // namespace
