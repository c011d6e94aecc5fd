// The settings manager's factory-reset trigger on a stick, borrowed from the mounter: both real
// programs, a real stick mount and the broker.

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "kx/testsupport/stick_rig.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::connect_beside;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;
using kx::testsupport::wait_for;
using test::LoopStick;
using test::mount_count;
using test::mounts_below;
using test::scsi_path;
using test::Testbed;

// Every topic in this test hangs below ROOT.
const std::string ROOT = "com/korvalune/gateway/";
const std::string USB = ROOT + "usb/";
// The box announces this serial in system/info, and the registration topic the test publishes to
// is built from it.
const std::string SERIAL = "QX3R7TZ5KW2M";

// Comparing as parsed JSON ignores key order and the trailing newline on published lists.
nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text); }

class SettingsResetTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = test::mount_tests_unavailable();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    test::enter_private_mount_namespace();
    // The stick carries an empty trigger file, which the settings manager should find on the
    // read-only mount.
    stick = std::make_unique<LoopStick>(std::map<std::string, std::string>{{"solvanta_reset.json", ""}});
    if (stick->device.empty()) {
      GTEST_SKIP() << "no loop device: " << stick->error;
    }
    root = broker.root();
    mnt = root + "/mnt/usb";
    // These directories must exist below root before the programs start.
    for (const char* directory : {"/dev", "/data", "/sbin", "/bin", "/run/systemd/resolve"}) {
      std::filesystem::create_directories(root + directory);
    }
    std::filesystem::create_symlink(stick->device, root + "/dev/sda1");
    // The settings manager must delete this file on a reset; the test checks that it is gone
    // afterwards.
    std::ofstream(root + "/data/Manifest") << "registered\n";
    script("/sbin/hwclock", "exit 0\n");
    // The stub adds a line to root/reboots, so reboots() counts each call.
    script("/bin/reboot", "echo reboot >> \"" + root + "/reboots\"\n");
    bed = std::make_unique<Testbed>();
    // The stick is in place before the mounter starts, so it is listed at startup.
    const std::string disk = bed->add_block(scsi_path("1-1.2"), "sda");
    bed->add_partition(disk, "sda1");
  }

  // The settings manager is stopped before the mounter that lends it the stick, and leftover
  // mounts are detached last.
  void TearDown() override {
    settings.reset();
    mounter.reset();
    if (!mnt.empty()) {
      for (const auto& m : mounts_below(mnt + "/")) {
        ::umount2(m.mount_point.c_str(), MNT_DETACH);
      }
    }
  }

  // Writes a shell script with a shebang and the given body, then makes it executable with mode
  // 0755.
  void script(const std::string& relative, const std::string& body) const {
    const std::string path = root + relative;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

  /// Waits until the socket received READY=1 the given number of times.
  bool ready(NotifySocket& socket, std::size_t times = 1) {
    // Counts every READY=1 the socket has ever received. Because the socket is kept across
    // restarts, the second start is awaited with times = 2.
    return wait_for([&] {
      std::size_t count = 0;
      for (const auto& m : socket.messages()) {
        count += m == "READY=1";
      }
      return count >= times;
    }, std::chrono::seconds(20));
  }

  void start_settings_manager() {
    settings.reset();
    // getenv returns null when PATH is unset, hence the fallback. root/bin goes first, so the
    // reboot stub is found before the real command.
    const char* path = std::getenv("PATH");
    // Outside the udev testbed: the settings manager only reads the mounter's records.
    settings = std::make_unique<ChildProcess>(
        std::vector<std::string>{KX_SETTINGSMANAGER},
        ChildProcess::Environment{{"KX_ROOT", root},
                                  {"NOTIFY_SOCKET", settings_notify.path()},
                                  {"PATH", root + "/bin:" + (path ? path : "/usr/bin:/bin")},
                                  {"LD_PRELOAD", ""},
                                  {"UMOCKDEV_DIR", ""}});
  }

  // Counts only lines that are exactly "reboot"; a missing file gives 0.
  std::size_t reboots() const {
    std::ifstream file(root + "/reboots");
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);) {
      count += line == "reboot";
    }
    return count;
  }

  // Same entry as the mounter publishes for sda1, but as JSON for order-free comparison.
  nlohmann::json entry(const std::string& area) const {
    return {{"/dev/sda1", {{"path", mnt + "/" + area + "/sda1"}, {"port", "1-1.2"}}}};
  }

  // The broker is declared first and so destroyed last, after both child processes.
  MosquittoBroker broker;
  std::unique_ptr<LoopStick> stick;
  std::unique_ptr<Testbed> bed;
  NotifySocket mounter_notify;
  NotifySocket settings_notify;
  std::unique_ptr<ChildProcess> mounter;
  std::unique_ptr<ChildProcess> settings;
  std::string root;
  std::string mnt;
};

TEST_F(SettingsResetTriggerTest, ArmedTriggerResetsOnceThroughALentMountAndIsArmedAgainAtTheNextStart) {
  MqttProbe recorder(broker, {USB + "#"});
  MqttProbe tenant = connect_beside(recorder, [this] { return MqttProbe(broker, {ROOT + "cloud/tenant_id"}); });
  // The box's identity: the cloud's confirmation of the deregistration names it.
  tenant.publish(ROOT + "system/info",
                 R"([{"device_model":"Solvanta box 2"},{"serial_number":")" + SERIAL +
                     R"("},{"software_version":"1.2.0.0"},{"mac_address_ethernet":"00:11:22:33:44:55"}])",
                 true);
  mounter = std::make_unique<ChildProcess>(
      std::vector<std::string>{KX_DEVICEMOUNTER_EXT2},
      ChildProcess::Environment{{"KX_ROOT", root}, {"NOTIFY_SOCKET", mounter_notify.path()}});
  ASSERT_TRUE(ready(mounter_notify)) << mounter->output();
  ASSERT_TRUE(recorder.wait_on(USB + "available/ro", 1)) << mounter->output();
  const std::string ro = mnt + "/ro/sda1";
  const std::string lent = mnt + "/settings_manager/sda1";
  ASSERT_TRUE(std::filesystem::exists(ro + "/solvanta_reset.json"));

  // First start: the trigger is renamed through the loan, the loan is given back, the box resets.
  start_settings_manager();
  // The settings manager publishes a tenant id once it is running, so the confirmation sent next
  // cannot arrive too early.
  ASSERT_TRUE(tenant.wait_on(ROOT + "cloud/tenant_id", 1, std::chrono::seconds(20))) << settings->output();
  // The cloud's confirmation that the box is deregistered.
  tenant.publish("korvalune/registration/" + SERIAL + "/registrationState", R"({"state":"unregistered"})");
  ASSERT_TRUE(wait_for([&] { return reboots() == 1; }, std::chrono::seconds(20))) << settings->output();
  EXPECT_TRUE(ready(settings_notify)) << settings->output();
  // The loan is given back before the reboot, but its records reach the recorder on their own way:
  // once the release is there, the request and the grant before it are too.
  ASSERT_TRUE(recorder.wait_on(USB + "release/settings_manager", 1)) << settings->output();
  const auto acquires = recorder.on(USB + "acquire/settings_manager");
  ASSERT_EQ(acquires.size(), 1u);
  EXPECT_EQ(json_of(acquires[0].payload), entry("ro"));
  const auto grants = recorder.on(USB + "available/settings_manager");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(json_of(grants[0].payload), entry("settings_manager"));
  const auto releases = recorder.on(USB + "release/settings_manager");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(json_of(releases[0].payload), entry("settings_manager"));

  // The trigger on the read-only mount was renamed with an "applied" suffix, which could only
  // happen through the writable loan.
  EXPECT_TRUE(std::filesystem::exists(ro + "/solvanta_reset.jsonapplied"));
  EXPECT_FALSE(std::filesystem::exists(ro + "/solvanta_reset.json"));
  ASSERT_TRUE(wait_for([&] { return mount_count(lent) == 0 && !std::filesystem::exists(lent); }));
  EXPECT_EQ(mount_count(ro), 1u);
  // The reset removed the registration file and cleared the tenant id.
  EXPECT_FALSE(std::filesystem::exists(root + "/data/Manifest"));
  ASSERT_TRUE(tenant.wait_on(ROOT + "cloud/tenant_id", 1));
  EXPECT_EQ(json_of(tenant.on(ROOT + "cloud/tenant_id")[0].payload), json_of(R"({"tenant_id":""})"));
  // The loan and its release left the read-only list unchanged.
  EXPECT_EQ(recorder.on(USB + "available/ro").size(), 1u);

  // After the reboot: the used trigger is armed again, and nothing is reset.
  settings->stop(SIGTERM);
  start_settings_manager();
  // settings_notify still holds the first start's READY=1, so the second start makes the count
  // two.
  ASSERT_TRUE(ready(settings_notify, 2)) << settings->output();
  ASSERT_TRUE(wait_for([&] { return recorder.on(USB + "release/settings_manager").size() == 2; }))
      << settings->output();
  EXPECT_EQ(json_of(recorder.on(USB + "release/settings_manager")[1].payload), entry("settings_manager"));
  // At the second start the applied trigger is renamed back through a new loan, which is then
  // released.
  EXPECT_TRUE(std::filesystem::exists(ro + "/solvanta_reset.json"));
  EXPECT_FALSE(std::filesystem::exists(ro + "/solvanta_reset.jsonapplied"));
  ASSERT_TRUE(wait_for([&] { return mount_count(lent) == 0 && !std::filesystem::exists(lent); }));
  EXPECT_EQ(recorder.on(USB + "available/settings_manager").size(), 2u);
  // A reset queued at start-up would be executed before this command is answered.
  MqttProbe datetime = connect_beside(recorder, [this] { return MqttProbe(broker, {ROOT + "settings/datetime"}); });
  datetime.publish(ROOT + "settings/cmd", R"({"command":"get_datetime"})");
  ASSERT_TRUE(datetime.wait_on(ROOT + "settings/datetime", 1, std::chrono::seconds(15))) << settings->output();
  // Still one reboot: the re-armed trigger did not start a second reset.
  EXPECT_EQ(reboots(), 1u);
}

}  // namespace
}  // namespace kx::gateway
