/*
 * Tests UsbWriteGrant, which publishes the wanted stick on the acquire topic and waits up to its
 * timeout for on_grant to deliver a grant. It then runs the work on the granted sticks and
 * publishes them back on the release topic. The fixture answers requests through a subscription on
 * its own connection, and an MqttProbe connected beside it records what appears on both topics.
 */
#include "kx/gateway/usb_write_grant.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "message_test_support.hpp"

namespace {

using kx::gateway::UsbWriteGrant;
using kx::gateway::messages::usb::devices_to_json;
using kx::gateway::messages::usb::usb_device;

const std::string ACQUIRE = "com/korvalune/gateway/usb/acquire/grant_test";
const std::string RELEASE = "com/korvalune/gateway/usb/release/grant_test";
const usb_device STICK{"/dev/sda1", "/run/media/sda1", "1-1.2"};

// A stick mounter stand-in: answers every request on the acquire topic with the given grant.
class UsbWriteGrantTest : public kx::testing::MessageBrokerTest {
 protected:
  // Answers each request on ACQUIRE by passing the given sticks to on_grant, unless answering has
  // been turned off.
  void answer_with(const std::vector<usb_device>& sticks) {
    ASSERT_TRUE(connection->add_subscription(ACQUIRE, [this, sticks](const std::string&, const nlohmann::json&) {
      if (answering) {
        grant.on_grant(devices_to_json(sticks));
      }
    }));
  }

  std::atomic<bool> answering{true};
  // The name matches the last level of ACQUIRE and RELEASE, where the probe sees this grant's
  // requests and releases.
  UsbWriteGrant grant{"grant_test", std::chrono::milliseconds(2000)};
  kx::testsupport::MqttProbe probe = kx::testsupport::connect_beside(
      [this] { connection->publish(kx::testsupport::CONNECT_BESIDE_TOPIC, nlohmann::json::object()); },
      [this] { return kx::testsupport::MqttProbe(broker, {ACQUIRE, RELEASE}); });
};

// In both rounds the stick is given back, so the test waits for the round-th message on RELEASE. A
// throw from the work leaves with_grant after that release.
TEST_F(UsbWriteGrantTest, WorkRunsOnTheGrantWhichIsAlwaysGivenBack) {
  answer_with({STICK});
  const struct {
    const char* name;
    bool throws;
  } cases[] = {{"work ends", false}, {"work throws", true}};
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::string seen;
    const auto run = [&] {
      return grant.with_grant(STICK, [&](const UsbWriteGrant::Sticks& sticks) {
        seen = sticks.at(0).mount_point.string();
        if (c.throws) {
          throw std::runtime_error("disk full");
        }
      });
    };
    if (c.throws) {
      EXPECT_THROW(run(), std::runtime_error);
    } else {
      EXPECT_TRUE(run());
    }
    EXPECT_EQ(seen, "/run/media/sda1");
    ASSERT_TRUE(probe.wait_on(RELEASE, round));
    EXPECT_EQ(nlohmann::json::parse(probe.on(RELEASE).back().payload), devices_to_json({STICK}));
    EXPECT_EQ(nlohmann::json::parse(probe.on(ACQUIRE).back().payload), devices_to_json({STICK}));
  }
}

// With answering off, the 100 ms wait runs out: the request is published, but the work never runs
// and nothing is released. A grant that arrives later is published straight back on RELEASE.
TEST_F(UsbWriteGrantTest, NoGrantInTimeRunsNothingAndALateGrantIsGivenBack) {
  answering = false;
  answer_with({STICK});
  UsbWriteGrant quick{"grant_test", std::chrono::milliseconds(100)};
  bool ran = false;
  EXPECT_FALSE(quick.with_grant(STICK, [&](const UsbWriteGrant::Sticks&) { ran = true; }));
  EXPECT_FALSE(ran);
  ASSERT_TRUE(probe.wait_on(ACQUIRE, 1));
  EXPECT_TRUE(probe.on(RELEASE).empty());

  quick.on_grant(devices_to_json({STICK}));
  ASSERT_TRUE(probe.wait_on(RELEASE, 1));
  EXPECT_EQ(nlohmann::json::parse(probe.on(RELEASE).front().payload), devices_to_json({STICK}));
}

// The last with_grant argument accepts at most one stick, so a grant of none or of two is refused
// and the work does not run.
TEST_F(UsbWriteGrantTest, UnusableGrantRunsNothingAndIsNotGivenBack) {
  const usb_device other{"/dev/sdb1", "/run/media/sdb1", "1-1.3"};
  const struct {
    const char* name;
    std::vector<usb_device> sticks;
  } cases[] = {{"no stick", {}}, {"more sticks than accepted", {STICK, other}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbWriteGrant single{"grant_test", std::chrono::milliseconds(2000)};
    ASSERT_TRUE(connection->add_subscription(ACQUIRE, [&single, &c](const std::string&, const nlohmann::json&) {
      single.on_grant(devices_to_json(c.sticks));
    }));
    bool ran = false;
    EXPECT_FALSE(single.with_grant(STICK, [&](const UsbWriteGrant::Sticks&) { ran = true; }, 1));
    EXPECT_FALSE(ran);
    // The callback holds references to this round's single and c, so it is removed before they go
    // out of scope.
    connection->remove_subscription(ACQUIRE);
  }
  // A marker of the test's own comes after anything given back before it.
  probe.publish(RELEASE, "marker");
  ASSERT_TRUE(probe.wait_on(RELEASE, 1));
  // The first release seen is the marker, so neither refused grant was given back.
  EXPECT_EQ(probe.on(RELEASE).front().payload, "marker");
}

}  // namespace
