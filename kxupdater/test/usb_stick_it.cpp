// The updater with the real USB-stick mounter: a loop device holding an ext2 stick with a package.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"
#include "package_rig.hpp"
#include "kx/testsupport/stick_rig.hpp"

namespace kx::gateway {
namespace {

namespace fs = std::filesystem;
using kx::testsupport::ChildProcess;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";

// The test is skipped when mount tests cannot run or no loop device is available. Otherwise it
// enters a private mount namespace before making any mount.
TEST(UsbStickTest, PackageOnAMountedStickIsInstalled) {
  const std::string reason = test::mount_tests_unavailable();
  if (!reason.empty()) {
    GTEST_SKIP() << reason;
  }
  test::enter_private_mount_namespace();
  test::LoopStick stick;
  if (stick.device.empty()) {
    GTEST_SKIP() << "no loop device: " << stick.error;
  }
  test::Pki pki;
  kx::testsupport::TempDir content;
  test::write_stick(content.path(), test::make_package(pki, "1.3.0.0"));
  // mkfs.ext2 -d fills the new file system from the content directory, so the stick holds the
  // package at the path write_stick used.
  const auto format = test::run_tool({"mkfs.ext2", "-q", "-F", "-d", content.path(), stick.device});
  ASSERT_EQ(format.first, 0) << format.second;

  MosquittoBroker broker;
  const std::string root = broker.root();
  // The mounter's root gets dev/sda1 linking to the loop device and proc linking to the real
  // /proc.
  fs::create_directories(root + "/dev");
  fs::create_symlink(stick.device, root + "/dev/sda1");
  fs::create_symlink("/proc", root + "/proc");
  fs::create_directories(root + "/update");
  fs::create_directories(root + "/etc/korvalune/gateway/update");
  fs::copy_file(pki.file("ca.pem"), root + "/etc/korvalune/gateway/update/yvk-ca.cert.pem");
  // The device tree model lies below the real /proc here, so the updater gets a root of its own.
  kx::testsupport::TempDir updater_root;
  fs::create_directories(updater_root.path() + "/proc/device-tree");
  std::ofstream(updater_root.path() + "/proc/device-tree/model", std::ios::binary)
      << std::string("Korvalune Solvanta box 2\0", 25);
  // update and etc link into the mounter's root, so the updater installs where the checks below
  // read.
  fs::create_symlink(root + "/update", updater_root.path() + "/update");
  fs::create_symlink(root + "/etc", updater_root.path() + "/etc");

  MqttProbe recorder(broker, {"#"});
  recorder.publish(ROOT + "/system/info",
                   R"([{"device_model":"Solvanta box 2"},{"serial_number":"QX3R7TZ5KW2M"},)"
                   R"({"software_version":"1.2.0.0"},{"mac_address_ethernet":"00:11:22:33:44:55"}])",
                   true);
  // The testbed gets a block device sda, with partition sda1, at the path scsi_path gives for
  // "1-1.2".
  test::Testbed bed;
  bed.add_partition(bed.add_block(test::scsi_path("1-1.2"), "sda"), "sda1");
  NotifySocket mounter_notify;
  ChildProcess mounter({KX_DEVICEMOUNTER_EXT2},
                       {{"KX_ROOT", root}, {"NOTIFY_SOCKET", mounter_notify.path()}});
  NotifySocket notify;
  // LD_PRELOAD and UMOCKDEV_DIR are set to empty for the updater, unlike the mounter, which
  // inherits the test's environment.
  ChildProcess updater({KX_UPDATER}, {{"KX_ROOT", updater_root.path()},
                                      {"NOTIFY_SOCKET", notify.path()},
                                      {"LD_PRELOAD", ""},
                                      {"UMOCKDEV_DIR", ""}});
  // Allows 30 seconds for mounting, extraction and installation to reach the reboot command.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& m : recorder.on(ROOT + "/system/cmd")) {
      if (m.payload == "{\"command\":\"reboot\"}\n") {
        return true;
      }
    }
    return false;
  }, std::chrono::seconds(30))) << mounter.output() << updater.output();
  EXPECT_EQ(recorder.on(ROOT + "/update/available").back().payload, "{\"source\":\"USB\",\"version\":\"1.3.0.0\"}\n");
  EXPECT_EQ(fs::read_symlink(root + "/update/version"), "4770-update.000");
  EXPECT_EQ(fs::read_symlink(root + "/update/boot"), ".");
  // Reads the payload directly in update; boot links to ".", so this is the same file that
  // boot/4770-update.000 names.
  EXPECT_EQ(test::read_all(root + "/update/4770-update.000"), "payload of 1.3.0.0\n");
  // Detaches every stick mount left below mnt/usb so the temporary directories can be removed.
  for (const auto& m : test::mounts_below(root + "/mnt/usb/")) {
    ::umount2(m.mount_point.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace kx::gateway
