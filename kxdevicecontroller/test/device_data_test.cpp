/*
 * Unit tests for DeviceData, a wrapper around a JSON device map, and for AvailableDevicesRegistry,
 * which publishes that map on the available topic. The DeviceData tests use plain JSON values,
 * including null, arrays and scalars. The registry tests run against a local broker with a probe
 * that counts publications on the available topic, checking which calls publish and what each
 * payload holds.
 */
#include "kx/kxdevicecontroller/device_data.hpp"

#include <gtest/gtest.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

using nlohmann::json;
using kx::testsupport::MqttProbe;

const std::string AVAILABLE = "com/korvalune/gateway/devices/available";

// A record with every member the registry requires.
json record(const std::string& serial) {
  return {{"manufacturer", "Korvalune"}, {"name", "Fake device"}, {"state", "idle"},
          {"type", "FK1"},              {"resource", {"/dev/ttyFAKE0"}}, {"class", "fake"},
          {"nickname", ""},             {"serial_number", serial}};
}

TEST(DeviceDataTest, FilterByStateKeepsOnlyObjectsWithThatState) {
  // C has no state and D is not an object, so neither appears in any filter result.
  DeviceData data(json::parse(R"({"A":{"state":"idle"},"B":{"state":"running"},"C":{"name":"x"},"D":5})"));
  EXPECT_EQ(data.filter_by_state("idle"), json::parse(R"({"A":{"state":"idle"}})"));
  EXPECT_EQ(data.filter_by_state("running"), json::parse(R"({"B":{"state":"running"}})"));
  DeviceData array(json::parse(R"([{"state":"idle"},{"state":1}])"));
  // An array is read by index, with keys as strings; a state of 1 is not a match because it is not
  // the string "idle".
  EXPECT_EQ(array.filter_by_state("idle"), json::parse(R"({"0":{"state":"idle"}})"));
  DeviceData single(json(7));
  // A scalar yields an empty object, not an error.
  EXPECT_EQ(single.filter_by_state("idle"), json::object());
}

TEST(DeviceDataTest, NullAndNonObjectData) {
  DeviceData data(nullptr);
  EXPECT_FALSE(data.contains("A"));
  try {
    data.remove_device("A");
    FAIL() << "no type error";
  } catch (const json::type_error& e) {
    // Erasing from a null value raises nlohmann's type error 307.
    EXPECT_EQ(e.id, 307);
  }
  // Setting a device on null turns the data into an object.
  data.set_device("A", json{{"x", 1}});
  EXPECT_EQ(data.get(), json::parse(R"({"A":{"x":1}})"));
  EXPECT_TRUE(data.contains("A"));
  EXPECT_TRUE(data.remove_device("A"));
  // Removing a serial a second time reports false.
  EXPECT_FALSE(data.remove_device("A"));

  DeviceData array(json::array());
  // An array cannot take a string key, so set_device raises a type error.
  EXPECT_THROW(array.set_device("A", json(1)), json::type_error);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.use_as_root();
    kx::testsupport::connect_beside(probe, [] { MqttLogger::create("device_controller"); });
  }
  kx::testsupport::MosquittoBroker broker;
  MqttProbe probe{broker, {AVAILABLE}};
};

TEST_F(RegistryTest, PublishesAtStartAndAcceptsOnlyCompleteRecords) {
  auto available = std::make_shared<DeviceData>(json::parse(R"({"OLD":{"state":"idle"}})"));
  AvailableDevicesRegistry registry(available);
  // The initial content is published at construction.
  ASSERT_TRUE(probe.wait_on(AVAILABLE, 1));
  EXPECT_EQ(json::parse(probe.on(AVAILABLE)[0].payload), json::parse(R"({"OLD":{"state":"idle"}})"));

  // Each of these members alone makes a record incomplete.
  for (const char* member : {"type", "state", "serial_number", "manufacturer"}) {
    json incomplete = record("S1");
    incomplete.erase(member);
    EXPECT_FALSE(registry.register_device("S1", incomplete)) << member;
  }
  EXPECT_FALSE(registry.register_device("S1", json::object()));
  EXPECT_FALSE(registry.register_device("S1", json("text")));

  // Any JSON types are taken, unchanged.
  json odd = record("S1");
  odd["name"] = 42;
  odd["opc_port"] = 9100;
  EXPECT_TRUE(registry.register_device("S1", odd));
  ASSERT_TRUE(probe.wait_on(AVAILABLE, 2));
  // Only the accepted record added a publication.
  EXPECT_EQ(probe.on(AVAILABLE).size(), 2u);  // refused records published nothing
  EXPECT_EQ(json::parse(probe.on(AVAILABLE)[1].payload)["S1"], odd);

  // A new registration replaces the whole entry.
  EXPECT_TRUE(registry.register_device("S1", record("S1")));
  // The odd members, name 42 and opc_port, are gone after the new registration.
  EXPECT_EQ(available->get()["S1"], record("S1"));

  EXPECT_FALSE(registry.deregister_device("NONE"));
  EXPECT_TRUE(registry.deregister_device("S1"));
  // Message 3 is the replacement; deregistering the unknown serial published nothing, so message 4
  // is the removal.
  ASSERT_TRUE(probe.wait_on(AVAILABLE, 4));
  EXPECT_EQ(json::parse(probe.on(AVAILABLE)[3].payload), json::parse(R"({"OLD":{"state":"idle"}})"));
}

TEST_F(RegistryTest, DeregisteringFromANullListRepublishesIt) {
  auto available = std::make_shared<DeviceData>(nullptr);
  AvailableDevicesRegistry registry(available);
  EXPECT_TRUE(registry.deregister_device("S1"));
  // The initial publication and the one after deregistering.
  ASSERT_TRUE(probe.wait_on(AVAILABLE, 2));
  // A registry without a device list refuses every registration.
  EXPECT_FALSE(AvailableDevicesRegistry(nullptr).register_device("S1", record("S1")));
}

}  // namespace
}  // namespace kx::gateway
