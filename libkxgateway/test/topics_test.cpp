/*
 * Pins the text of every topic, suffix, log key, unit and path constant and shows how full topics
 * are built from them. Each constant is read through a std::string_view, compared with a literal
 * and checked to have a NUL just past its size. STATIC_TOPIC is built during static initialisation
 * of this unit and checked later inside a test.
 */
#include "kx/gateway/topics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kx::gateway {
namespace {

// Constant-initialised: usable from static initialisers of other translation units.
const std::string STATIC_TOPIC = std::string(TOPIC_LOG_LIVE) + "/info/static";
// Using size() in a static_assert shows the constants are usable at compile time.
static_assert(TOPIC_ROOT.size() == 21);

TEST(TopicsTest, EveryConstantHasItsFullText) {
  struct Case {
    const char* name;
    std::string_view value;
    const char* expected;
  };
// #constant turns the name into text for SCOPED_TRACE, so a failure names the constant that
// differs.
#define KX_CASE(constant, text) {#constant, constant, text}
  // Each branch topic is the root, a slash and a branch name, and deeper levels are added the same
  // way. The suffixes start with a slash so they can follow an id, while the USB topics end in a
  // slash so an id can be appended directly. The log keys and units have no slash at all.
  const Case cases[] = {
      KX_CASE(TOPIC_ROOT, "com/korvalune/gateway"),
      KX_CASE(TOPIC_CLOUD, "com/korvalune/gateway/cloud"),
      KX_CASE(TOPIC_CLOUD_CMD, "com/korvalune/gateway/cloud/cmd"),
      KX_CASE(TOPIC_CLOUD_CONFIGURATION, "com/korvalune/gateway/cloud/configuration"),
      KX_CASE(TOPIC_CLOUD_CONNECTION_STATE, "com/korvalune/gateway/cloud/connection_state"),
      KX_CASE(TOPIC_CLOUD_ENVIRONMENT, "com/korvalune/gateway/cloud/environment"),
      KX_CASE(TOPIC_CLOUD_REGISTRATION_STATE, "com/korvalune/gateway/cloud/registration_state"),
      KX_CASE(TOPIC_CLOUD_TENANT_ID, "com/korvalune/gateway/cloud/tenant_id"),
      KX_CASE(TOPIC_CLOUD_WRITE_UVO_VARIABLES, "com/korvalune/gateway/cloud/write_uvo_variables"),
      KX_CASE(TOPIC_CLOUD_WRITE_UVO_VARIABLES_RESPONSE,
              "com/korvalune/gateway/cloud/write_uvo_variables_response"),
      KX_CASE(TOPIC_DEVICES, "com/korvalune/gateway/devices"),
      KX_CASE(TOPIC_DEVICES_AVAILABLE, "com/korvalune/gateway/devices/available"),
      KX_CASE(TOPIC_DEVICES_DATA, "com/korvalune/gateway/devices/data"),
      KX_CASE(TOPIC_DEVICES_EVENTS, "com/korvalune/gateway/devices/events"),
      KX_CASE(TOPIC_DEVICES_RECENT, "com/korvalune/gateway/devices/recent"),
      KX_CASE(TOPIC_DEVICES_SELECTED, "com/korvalune/gateway/devices/selected"),
      KX_CASE(SUFFIX_DEVICES_CMD, "/cmd"),
      KX_CASE(TOPIC_IO, "com/korvalune/gateway/io"),
      KX_CASE(TOPIC_IO_LED, "com/korvalune/gateway/io/led"),
      KX_CASE(TOPIC_IO_BUTTON, "com/korvalune/gateway/io/button"),
      KX_CASE(TOPIC_IO_BUTTON_EVENT, "com/korvalune/gateway/io/button/event"),
      KX_CASE(TOPIC_LOG, "com/korvalune/gateway/log"),
      KX_CASE(TOPIC_LOG_LIVE, "com/korvalune/gateway/log/live"),
      KX_CASE(TOPIC_LOG_CMD, "com/korvalune/gateway/log/cmd"),
      KX_CASE(TOPIC_LOG_HISTORY, "com/korvalune/gateway/log/history"),
      KX_CASE(LOG_KEY_MESSAGE, "message"),
      KX_CASE(LOG_KEY_ORIGIN, "origin"),
      KX_CASE(LOG_KEY_SEVERITY, "severity"),
      KX_CASE(LOG_KEY_TIMESTAMP, "timestamp"),
      KX_CASE(TOPIC_PROC, "com/korvalune/gateway/proc"),
      KX_CASE(SUFFIX_PROC_HEARTBEAT, "/heartbeat"),
      KX_CASE(SUFFIX_PROC_DATA, "/data"),
      KX_CASE(SUFFIX_PROC_CMD, "/cmd"),
      KX_CASE(TOPIC_RESOURCES, "com/korvalune/gateway/resources"),
      KX_CASE(TOPIC_RESOURCES_CMD, "com/korvalune/gateway/resources/cmd"),
      KX_CASE(SUFFIX_RESOURCES_SUSPENDED, "/suspended"),
      KX_CASE(TOPIC_SELFTEST, "com/korvalune/gateway/selftest"),
      KX_CASE(SUFFIX_SELFTEST_CMD, "/cmd"),
      KX_CASE(SUFFIX_SELFTEST_STATUS, "/status"),
      KX_CASE(TOPIC_SETTINGS, "com/korvalune/gateway/settings"),
      KX_CASE(TOPIC_SETTINGS_CMD, "com/korvalune/gateway/settings/cmd"),
      KX_CASE(TOPIC_SETTINGS_DATETIME, "com/korvalune/gateway/settings/datetime"),
      KX_CASE(TOPIC_SETTINGS_GENERAL, "com/korvalune/gateway/settings/general"),
      KX_CASE(TOPIC_SETTINGS_PASSWORD, "com/korvalune/gateway/settings/password"),
      KX_CASE(TOPIC_SETTINGS_UPDATE, "com/korvalune/gateway/settings/update"),
      KX_CASE(TOPIC_SETTINGS_WLAN, "com/korvalune/gateway/settings/wlan"),
      KX_CASE(TOPIC_SETTINGS_NETWORK, "com/korvalune/gateway/settings/network"),
      KX_CASE(TOPIC_SETTINGS_NETWORK_ETHERNET, "com/korvalune/gateway/settings/network/ethernet"),
      KX_CASE(TOPIC_SETTINGS_NETWORK_WLAN, "com/korvalune/gateway/settings/network/wlan"),
      KX_CASE(TOPIC_SYSTEM, "com/korvalune/gateway/system"),
      KX_CASE(TOPIC_SYSTEM_CMD, "com/korvalune/gateway/system/cmd"),
      KX_CASE(TOPIC_SYSTEM_INFO, "com/korvalune/gateway/system/info"),
      KX_CASE(TOPIC_SYSTEM_STATUS, "com/korvalune/gateway/system/status"),
      KX_CASE(TOPIC_UPDATE, "com/korvalune/gateway/update"),
      KX_CASE(TOPIC_UPDATE_AVAILABLE, "com/korvalune/gateway/update/available"),
      KX_CASE(TOPIC_UPDATE_CHANNELS, "com/korvalune/gateway/update/channels"),
      KX_CASE(TOPIC_UPDATE_CMD, "com/korvalune/gateway/update/cmd"),
      KX_CASE(TOPIC_UPDATE_NETWORK, "com/korvalune/gateway/update/network"),
      KX_CASE(TOPIC_UPDATE_STATUS, "com/korvalune/gateway/update/status"),
      KX_CASE(TOPIC_USB, "com/korvalune/gateway/usb"),
      KX_CASE(TOPIC_USB_AVAILABLE, "com/korvalune/gateway/usb/available/"),
      KX_CASE(TOPIC_USB_ACQUIRE, "com/korvalune/gateway/usb/acquire/"),
      KX_CASE(TOPIC_USB_RELEASE, "com/korvalune/gateway/usb/release/"),
      KX_CASE(SUFFIX_USB_RO, "ro"),
      KX_CASE(UNIT_CELSIUS, "\xC2\xB0" "C"),
      KX_CASE(UNIT_RCF, "rcf"),
      KX_CASE(UNIT_RELATIVE_HUMIDITY, "%rH"),
      KX_CASE(UNIT_RPM, "rpm"),
      KX_CASE(UNIT_PERCENT, "%"),
      KX_CASE(CONFIG_PATH, "/etc/korvalune/gateway/"),
      KX_CASE(MQTT_CONFIG_PATH, "/etc/korvalune/gateway/mqtt.conf"),
      KX_CASE(CERT_PATH, "/cert/"),
      KX_CASE(CERT_KEY_PATH, "/cert/private.key"),
      KX_CASE(CERT_CERTIFICATE_PATH, "/cert/certificate.pem"),
      KX_CASE(CERT_CHAIN_PATH, "/cert/chain.pem"),
  };
#undef KX_CASE
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing a string_view with a C string compares the whole text, so a stray trailing
    // character fails.
    EXPECT_EQ(c.value, c.expected);
    // NUL-terminated, so data() can be handed to C interfaces.
    EXPECT_EQ(c.value.data()[c.value.size()], '\0');
  }
}

TEST(TopicsTest, BuildsTopicsAtThePointOfUse) {
  // Shows STATIC_TOPIC, built before any test runs, already holds the full text.
  EXPECT_EQ(STATIC_TOPIC, "com/korvalune/gateway/log/live/info/static");
  // A process topic is TOPIC_PROC, a slash, the id and a suffix: the id needs its own slash, but
  // the suffix carries one, giving /1234 then /heartbeat.
  EXPECT_EQ(std::string(TOPIC_PROC) + "/1234" + std::string(SUFFIX_PROC_HEARTBEAT),
            "com/korvalune/gateway/proc/1234/heartbeat");
  // TOPIC_USB_AVAILABLE ends in a slash, so a device path such as 1-1.2 is appended without one.
  EXPECT_EQ(std::string(TOPIC_USB_AVAILABLE) + "1-1.2", "com/korvalune/gateway/usb/available/1-1.2");
  // The ro suffix has no slash either and is appended the same way.
  EXPECT_EQ(std::string(TOPIC_USB_AVAILABLE) + std::string(SUFFIX_USB_RO),
            "com/korvalune/gateway/usb/available/ro");
}

}  // namespace
}  // namespace kx::gateway
