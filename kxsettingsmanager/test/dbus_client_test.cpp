#include "kx/gateway/dbus_client.hpp"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kx/gateway/settings_platform.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

/// A private system bus (permissive configuration, socket in a temporary directory) with a
/// stand-in unit manager that records "<unit> <mode>" and fails the listed units.
class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(std::set<std::string> failing) : failing_units(std::move(failing)) {
    const std::string socket = dir.path() + "/system_bus_socket";
    const std::string config = dir.path() + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>system</type><listen>unix:path=" << socket
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    daemon = std::make_unique<kx::testsupport::ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"});
    if (!kx::testsupport::wait_for([&] { return std::filesystem::exists(socket); })) {
      throw std::runtime_error("private bus did not start: " + daemon->output());
    }
    address = "unix:path=" + socket;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    if (sd_bus_open_system(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                 VTABLE, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) {
      throw std::runtime_error("unit manager stand-in could not start");
    }
    loop = std::thread([this] {
      while (!stopping) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        sd_bus_wait(bus, 100000);
      }
    });
  }
  ~PrivateSystemBus() {
    stopping = true;
    loop.join();
    sd_bus_flush_close_unref(bus);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
  }

 private:
  static int restart_unit(sd_bus_message* message, void* data, sd_bus_error* error) {
    auto* self = static_cast<PrivateSystemBus*>(data);
    const char* unit = nullptr;
    const char* mode = nullptr;
    const int result = sd_bus_message_read(message, "ss", &unit, &mode);
    if (result < 0) {
      return result;
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->recorded.push_back(std::string(unit) + " " + mode);
    }
    if (self->failing_units.count(unit)) {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", unit);
    }
    return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/1");
  }
  static inline const sd_bus_vtable VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RestartUnit", "ss", "o", &PrivateSystemBus::restart_unit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  kx::testsupport::TempDir dir;
  std::unique_ptr<kx::testsupport::ChildProcess> daemon;
  std::string address;
  std::set<std::string> failing_units;
  sd_bus* bus = nullptr;
  std::atomic<bool> stopping{false};
  std::thread loop;
  mutable std::mutex mutex;
  std::vector<std::string> recorded;
};

TEST(DBusClientTest, RestartsUnitsOnTheSystemBus) {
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
    EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to system bus: ", 0), 0u) << e.what();
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
