/*
 * Tests DBusClient restarting systemd units on a private system bus. That bus records each call
 * and fails the units it is given. A second test covers the behaviour when no bus can be reached
 * at that address.
 */
#include "kx/kxsettingsmanager/dbus_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/kxsettingsmanager/settings_platform.hpp"
#include "kx/testsupport/private_system_bus.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace {

using kx::testsupport::PrivateSystemBus;

TEST(DBusClientTest, RestartsUnitsOnTheSystemBus) {
  // Restarting the unit listed here fails, yet the bus still records the call as "unit mode".
  PrivateSystemBus bus({"wpa_supplicant@wlan0.service"});
  {
    DBusClient client;
    EXPECT_TRUE(client.restart_unit("systemd-networkd.service"));
    EXPECT_FALSE(client.restart_unit("wpa_supplicant@wlan0.service"));
    EXPECT_TRUE(client.restart_unit("systemd-resolved.service"));  // the connection survives a failed call
  }
  // The platform restarts in order and passes over a failure.
  kx::gateway::SettingsPlatform().restart_units(
      {"wpa_supplicant@wlan0.service", "systemd-networkd.service", "systemd-timesyncd.service"});
  // The first three calls come from the client and the last three from the platform in its given
  // order; the failed wpa_supplicant restart does not stop the two after it.
  EXPECT_EQ(bus.calls(), (std::vector<std::string>{
                             "systemd-networkd.service replace", "wpa_supplicant@wlan0.service replace",
                             "systemd-resolved.service replace", "wpa_supplicant@wlan0.service replace",
                             "systemd-networkd.service replace", "systemd-timesyncd.service replace"}));
}

TEST(DBusClientTest, UnreachableBusThrows) {
  kx::testsupport::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + "/none").c_str(), 1);
  try {
    DBusClient client;
    // Some versions connect lazily: then the call fails instead.
    EXPECT_FALSE(client.restart_unit("systemd-networkd.service"));
  } catch (const std::runtime_error& e) {
    // rfind with position 0 equal to 0 means the message begins with this prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to system bus: ", 0), 0u) << e.what();
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
