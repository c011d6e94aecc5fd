/*
 * Runs the device mounter end to end against a loop-backed ext2 stick, a simulated udev testbed
 * and an MQTT broker, then checks the mounts below KX_ROOT/mnt/usb and the messages on the usb
 * topics. Most tests start the program as a child process; the last two drive a DeviceMounter
 * subclass in-process so they can record its unmounts or see run() throw. The fixture expects a
 * fixed order: SetUp, plug_stick to add the disk and partition, start, then ready, which waits for
 * READY=1 on the notify socket. Clients borrow write access through acquire/<client>, are answered
 * on available/<client> and give the loan back through release/<client>, while available/ro
 * carries the read-only list.
 */
#include "kx/kxdevicemounter/device_mounter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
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
using kx::testsupport::read_file;
using kx::testsupport::wait_for;
using test::LoopStick;
using test::mount_count;
using test::mounts_below;
using test::scsi_path;
using test::Testbed;

// All request and answer topics share this prefix; RO_LIST is the one topic that carries the list
// of read-only mounts.
const std::string USB = "com/korvalune/gateway/usb/";
const std::string RO_LIST = USB + "available/ro";

// Opening with std::ofstream creates or truncates the file, so on a writable mount this really
// changes it. On a read-only mount the open fails and the stream converts to false. The flush
// makes a failed write show in the stream state before the check.
bool can_write(const std::string& file) {
  std::ofstream out(file);
  out << "x";
  out.flush();
  return static_cast<bool>(out);
}

// One partitioned stick (sda, sda1) on hub port 1-1.2; sda1 holds an ext2 image.
class DeviceMounterTest : public ::testing::Test {
 protected:
  // Skips before anything is mounted when the reason text is non-empty, so TearDown then finds mnt
  // empty and unmounts nothing.
  void SetUp() override {
    const std::string reason = test::mount_tests_unavailable();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    test::enter_private_mount_namespace();
    stick = std::make_unique<LoopStick>();
    // LoopStick reports failure through an empty device name, with the cause in error.
    if (stick->device.empty()) {
      GTEST_SKIP() << "no loop device: " << stick->error;
    }
    // The broker's root directory doubles as KX_ROOT for the program, so every path the mounter
    // publishes starts with it.
    root = broker.root();
    mnt = root + "/mnt/usb";
    std::filesystem::create_directories(root + "/dev");
    // Only the partition gets a node pointing at the ext2 image; the whole disk sda gets none,
    // which the first test relies on when it checks that no directory is made for sda.
    std::filesystem::create_symlink(stick->device, root + "/dev/sda1");
    bed = std::make_unique<Testbed>();
  }

  // The child is stopped first so it cannot mount again while the leftovers are removed.
  // MNT_DETACH takes each mount away even if it is still busy.
  void TearDown() override {
    program.reset();
    if (!mnt.empty()) {
      for (const auto& m : mounts_below(mnt + "/")) {
        ::umount2(m.mount_point.c_str(), MNT_DETACH);
      }
    }
  }

  // Both the disk and the partition sit behind hub port 1-1.2. The returned handles are kept for
  // later uevents.
  void plug_stick() {
    disk = bed->add_block(scsi_path("1-1.2"), "sda");
    partition = bed->add_partition(disk, "sda1");
  }

  // Any running child is dropped first, so calling start again restarts the program with the same
  // root and notify socket.
  void start(const std::string& binary = KX_DEVICEMOUNTER_EXT2) {
    program.reset();
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary},
        ChildProcess::Environment{{"KX_ROOT", root}, {"NOTIFY_SOCKET", notify.path()}});
  }

  // Each poll rescans every message the socket has received, so an earlier READY=1 still counts;
  // the result is false only when wait_for gives up.
  bool ready() {
    return wait_for([&] {
      for (const auto& m : notify.messages()) {
        if (m == "READY=1") {
          return true;
        }
      }
      return false;
    });
  }

  // Builds the exact JSON the mounter publishes for one device. For example, entry("ro") gives
  // {"/dev/sda1":{"path":"<mnt>/ro/sda1","port":"1-1.2"}}. Published lists end in a newline, so
  // the tests append "\n" when comparing, but requests are sent without it.
  std::string entry(const std::string& area, const std::string& name = "sda1",
                    const std::string& port = "1-1.2") {
    return "{\"/dev/" + name + "\":{\"path\":\"" + mnt + "/" + area + "/" + name +
           "\",\"port\":\"" + port + "\"}}";
  }

  // Members are destroyed in reverse order, so the child process goes before the notify socket,
  // the testbed, the stick and the broker whose directory holds root.
  MosquittoBroker broker;
  std::unique_ptr<LoopStick> stick;
  std::unique_ptr<Testbed> bed;
  NotifySocket notify;
  std::unique_ptr<ChildProcess> program;
  std::string root;
  std::string mnt;
  std::string disk;
  std::string partition;
};

TEST_F(DeviceMounterTest, StickPresentAtStartIsMountedReadOnlyAndListed) {
  plug_stick();
  // The recorder subscribes before start so it also receives the first publication.
  MqttProbe recorder(broker, {USB + "#"});
  start();
  ASSERT_TRUE(ready()) << program->output();
  // Readiness follows the hand-over of the list to the broker connection.
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 1)) << program->output();
  // Exactly one publication: startup with a stick already present yields a single list.
  const auto list = recorder.on(RO_LIST);
  ASSERT_EQ(list.size(), 1u) << program->output();
  EXPECT_EQ(list[0].payload, entry("ro") + "\n");
  const auto mounts = mounts_below(mnt + "/");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mount_point, mnt + "/ro/sda1");
  // The read-only mount must carry each of these options exactly once.
  for (const char* option : {"ro", "nosuid", "nodev", "noatime"}) {
    EXPECT_EQ(mounts[0].options.count(option), 1u) << option;
  }
  // The whole disk carries no file system: not listed, no directory left behind.
  EXPECT_FALSE(std::filesystem::exists(mnt + "/ro/sda"));

  // A subscriber that arrives after the publication still gets the list, and the retain flag shows
  // it came from the broker's retained copy.
  MqttProbe late = connect_beside(recorder, [this] { return MqttProbe(broker, {RO_LIST}); });
  ASSERT_TRUE(late.wait_on(RO_LIST, 1));
  EXPECT_TRUE(late.on(RO_LIST)[0].retained);
}

TEST_F(DeviceMounterTest, StartWithoutStickPublishesNothingAndIsReadyAtOnce) {
  MqttProbe recorder(broker, {USB + "#"});
  start();
  ASSERT_TRUE(ready()) << program->output();
  // Then a stick arrives: it is listed; the list shows it was the first publication.
  plug_stick();
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 1)) << program->output();
  EXPECT_EQ(recorder.on(RO_LIST)[0].payload, entry("ro") + "\n");
}

TEST_F(DeviceMounterTest, LendsWriteAccessToClientsAndTakesItBack) {
  plug_stick();
  MqttProbe recorder(broker, {USB + "available/#"});
  start();
  ASSERT_TRUE(ready()) << program->output();
  const std::string ro = mnt + "/ro/sda1";
  const std::string lent = mnt + "/settings_manager/sda1";

  // The request names the stick by its read-only path; the answer gives a new mount point in the
  // client's own area.
  recorder.publish(USB + "acquire/settings_manager", entry("ro"));
  ASSERT_TRUE(recorder.wait_on(USB + "available/settings_manager", 1)) << program->output();
  EXPECT_EQ(recorder.on(USB + "available/settings_manager")[0].payload,
            entry("settings_manager") + "\n");
  ASSERT_EQ(mount_count(lent), 1u);
  EXPECT_EQ(mounts_below(lent)[0].options.count("rw"), 1u);
  EXPECT_EQ(mounts_below(lent)[0].options.count("nosuid"), 1u);
  // The loan and the read-only mount show one file system: a write through the loan is readable
  // through ro, while ro itself refuses writes.
  ASSERT_TRUE(can_write(lent + "/report.txt"));
  EXPECT_EQ(read_file(ro + "/report.txt"), "x");
  EXPECT_FALSE(can_write(ro + "/other.txt"));

  // Refused: bad client names, a path that is no read-only mount point, a second loan.
  recorder.publish(USB + "acquire/..", entry("ro"));
  // "ro" is refused as a client name, just like ".." and "."; none of these gets an answer topic.
  recorder.publish(USB + "acquire/ro", entry("ro"));
  recorder.publish(USB + "acquire/.", entry("ro"));
  recorder.publish(USB + "acquire/cloud_connection", entry("settings_manager"));
  // This path is a real directory but not a read-only mount point of the stick.
  recorder.publish(USB + "acquire/cloud_connection", "{\"/dev/sda1\":{\"path\":\"" + root +
                                                         "/dev\",\"port\":\"1-1.2\"}}");
  // A JSON array instead of an object of devices.
  recorder.publish(USB + "acquire/cloud_connection", "[1,2]");
  // settings_manager already holds a loan of sda1, so a second one is refused.
  recorder.publish(USB + "acquire/settings_manager", entry("ro"));
  // Requests are handled in order: once this answer is there, the ones before are done.
  recorder.publish(USB + "acquire/cloud_connection", entry("ro"));
  ASSERT_TRUE(recorder.wait_on(USB + "available/cloud_connection", 1)) << program->output();
  const auto answers = recorder.messages();
  ASSERT_EQ(answers.size(), 3u);  // ro list, settings_manager, cloud_connection
  EXPECT_EQ(answers[2].payload, entry("cloud_connection") + "\n");
  EXPECT_EQ(recorder.on(RO_LIST).size(), 1u);
  // The refused names never appear as answer topics.
  for (const char* area : {"..", "."}) {
    EXPECT_EQ(recorder.on(USB + "available/" + area).size(), 0u) << area;
  }
  EXPECT_EQ(mount_count(ro), 1u);
  EXPECT_EQ(mount_count(lent), 1u);

  // Releasing the shared mount point, or another client's loan, changes nothing.
  recorder.publish(USB + "release/settings_manager", entry("ro"));
  recorder.publish(USB + "release/settings_manager", entry("cloud_connection"));
  recorder.publish(USB + "release/ro", entry("ro"));
  // This is the only valid release in the group; since requests are handled in order, once its
  // mount and directory are gone the three releases before it have been handled too.
  recorder.publish(USB + "release/cloud_connection", entry("cloud_connection"));
  ASSERT_TRUE(wait_for([&] {
    return mount_count(mnt + "/cloud_connection/sda1") == 0 &&
           !std::filesystem::exists(mnt + "/cloud_connection/sda1");
  }));
  EXPECT_EQ(mount_count(ro), 1u);
  EXPECT_EQ(mount_count(lent), 1u);

  recorder.publish(USB + "release/settings_manager", entry("settings_manager"));
  // A release removes the client's directory as well as the mount, while the read-only mount and
  // the list stay as they were.
  ASSERT_TRUE(wait_for([&] { return mount_count(lent) == 0 && !std::filesystem::exists(lent); }));
  EXPECT_EQ(mount_count(ro), 1u);
  EXPECT_EQ(recorder.on(RO_LIST).size(), 1u);
}

TEST_F(DeviceMounterTest, DetachWhileLentUnmountsEverythingAndEmptiesTheList) {
  plug_stick();
  MqttProbe recorder(broker, {USB + "available/#"});
  start();
  ASSERT_TRUE(ready()) << program->output();
  recorder.publish(USB + "acquire/settings_manager", entry("ro"));
  ASSERT_TRUE(recorder.wait_on(USB + "available/settings_manager", 1)) << program->output();

  // Removing the partition takes away the loan and the read-only mount at once.
  bed->uevent(partition, "remove");
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 2)) << program->output();
  const auto list = recorder.on(RO_LIST);
  // The empty list is published as "{}" with no trailing newline, unlike a list with entries.
  EXPECT_EQ(list[1].payload, "{}");
  EXPECT_TRUE(mounts_below(mnt + "/").empty());
  EXPECT_FALSE(std::filesystem::exists(mnt + "/ro/sda1"));
  EXPECT_FALSE(std::filesystem::exists(mnt + "/settings_manager/sda1"));
  // A detach sends nothing new to the client topic; the single message there is the earlier grant.
  EXPECT_EQ(recorder.on(USB + "available/settings_manager").size(), 1u);

  // The retained copy is now the empty list, so a late subscriber sees "{}".
  MqttProbe late = connect_beside(recorder, [this] { return MqttProbe(broker, {RO_LIST}); });
  ASSERT_TRUE(late.wait_on(RO_LIST, 1));
  EXPECT_EQ(late.on(RO_LIST)[0].payload, "{}");
}

TEST_F(DeviceMounterTest, RestartAndRepeatedAttachKeepTheStickListed) {
  plug_stick();
  MqttProbe recorder(broker, {RO_LIST});
  start();
  ASSERT_TRUE(ready()) << program->output();
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 1));
  recorder.publish(USB + "acquire/settings_manager", entry("ro"));
  ASSERT_TRUE(wait_for([&] { return mount_count(mnt + "/settings_manager/sda1") == 1; }));

  // Killed with its mounts in place; the next start mounts and lists the stick again.
  program->stop(SIGKILL);
  // The kill leaves the read-only mount in place; the restarted program must cope with a stick
  // that is already mounted.
  ASSERT_EQ(mount_count(mnt + "/ro/sda1"), 1u);
  start();
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 2)) << program->output();
  const auto list = recorder.on(RO_LIST);
  EXPECT_EQ(list.back().payload, entry("ro") + "\n");
  // By the MQTT rules a message delivered to an existing subscription has its retain flag cleared,
  // so this proves a fresh publication reached the recorder.
  EXPECT_FALSE(list.back().retained);
  EXPECT_EQ(mount_count(mnt + "/ro/sda1"), 1u);
  // A loan from before the kill is not restored, and its directory is removed.
  EXPECT_EQ(mount_count(mnt + "/settings_manager/sda1"), 0u);
  EXPECT_FALSE(std::filesystem::exists(mnt + "/settings_manager/sda1"));

  // A second "add" of the mounted partition: mounted afresh, still listed, one mount only.
  MqttProbe later = connect_beside(recorder, [this] { return MqttProbe(broker, {"com/korvalune/gateway/log/#"}); });
  bed->uevent(partition, "add");
  ASSERT_TRUE(wait_for([&] {
    for (const auto& m : later.messages()) {
      if (m.payload.find("usb stick attached on usb port 1-1.2: /dev/sda1") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  // A change of the list would be published before the next event's log record.
  bed->uevent(disk, "add");
  // Two log records mean the disk event has also been handled; the list count still being two
  // shows that neither add published again.
  ASSERT_TRUE(wait_for([&] { return later.messages().size() >= 2; }));
  EXPECT_EQ(recorder.on(RO_LIST).size(), 2u);
  EXPECT_EQ(mount_count(mnt + "/ro/sda1"), 1u);
}

TEST_F(DeviceMounterTest, TwoSticksInOneRequestGetOneAnswerEach) {
  LoopStick second;
  ASSERT_FALSE(second.device.empty()) << second.error;
  // The second stick's partition gets its own node, on hub port 1-1.3.
  std::filesystem::create_symlink(second.device, root + "/dev/sdb1");
  plug_stick();
  bed->add_partition(bed->add_block(scsi_path("1-1.3"), "sdb"), "sdb1");
  MqttProbe recorder(broker, {USB + "available/#"});
  start();
  ASSERT_TRUE(ready()) << program->output();
  // In the list, sda1 comes before sdb1.
  const std::string both = "{\"/dev/sda1\":{\"path\":\"" + mnt + "/ro/sda1\",\"port\":\"1-1.2\"}," +
                           "\"/dev/sdb1\":{\"path\":\"" + mnt + "/ro/sdb1\",\"port\":\"1-1.3\"}}";
  // One publication per stick that changed the list.
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 2));
  EXPECT_EQ(recorder.on(RO_LIST).back().payload, both + "\n");

  // One request that names both sticks gives two answers, each holding a single device.
  recorder.publish(USB + "acquire/cloud_connection", both);
  ASSERT_TRUE(recorder.wait_on(USB + "available/cloud_connection", 2)) << program->output();
  const auto answers = recorder.on(USB + "available/cloud_connection");
  EXPECT_EQ(answers[0].payload, entry("cloud_connection") + "\n");
  EXPECT_EQ(answers[1].payload, entry("cloud_connection", "sdb1", "1-1.3") + "\n");
}

TEST_F(DeviceMounterTest, FileSystemErrorInARequestSkipsOnlyThatEntry) {
  LoopStick second;
  ASSERT_FALSE(second.device.empty()) << second.error;
  std::filesystem::create_symlink(second.device, root + "/dev/sdb1");
  plug_stick();
  bed->add_partition(bed->add_block(scsi_path("1-1.3"), "sdb"), "sdb1");
  // A file where the loan of sda1 would get its directory.
  std::filesystem::create_directories(mnt + "/cloud_connection");
  std::ofstream(mnt + "/cloud_connection/sda1") << "in the way";
  // Subscribing to the whole gateway tree also catches the error log record.
  MqttProbe recorder(broker, {"com/korvalune/gateway/#"});
  start();
  ASSERT_TRUE(ready()) << program->output();
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 2));
  const std::string both = "{\"/dev/sda1\":{\"path\":\"" + mnt + "/ro/sda1\",\"port\":\"1-1.2\"}," +
                           "\"/dev/sdb1\":{\"path\":\"" + mnt + "/ro/sdb1\",\"port\":\"1-1.3\"}}";
  recorder.publish(USB + "acquire/cloud_connection", both);
  ASSERT_TRUE(recorder.wait_on(USB + "available/cloud_connection", 1)) << program->output();
  const auto answers = recorder.on(USB + "available/cloud_connection");
  // Only sdb1 is answered: the file in the way stops the sda1 loan, but the request goes on.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].payload, entry("cloud_connection", "sdb1", "1-1.3") + "\n");
  const std::string errors = "com/korvalune/gateway/log/live/error/device_mounter";
  ASSERT_TRUE(recorder.wait_on(errors, 1)) << program->output();
  EXPECT_NE(recorder.on(errors)[0].payload.find("could not handle usb request: "), std::string::npos)
      << recorder.on(errors)[0].payload;
  EXPECT_EQ(mount_count(mnt + "/cloud_connection/sdb1"), 1u);
  // The mounter leaves the blocking file untouched.
  EXPECT_EQ(read_file(mnt + "/cloud_connection/sda1"), "in the way");
}

// In-process: the order of the unmounts on a detach.
class RecordingMounter : public DeviceMounter {
 public:
  // Options gets "ext2" and the given source; the last test passes a source the mounter cannot
  // use.
  explicit RecordingMounter(const std::string& source) : DeviceMounter(Options{"ext2", source}) {}
  // Records each unmount in call order, then lets the base class really unmount.
  void unmount(const std::filesystem::path& mount_point) override {
    unmounted.push_back(mount_point.string());
    DeviceMounter::unmount(mount_point);
  }
  // Gives the test access to the base class's queue member so it can inject an event.
  void push(const USBEvent& event) { queue.push(event); }
  std::vector<std::string> unmounted;
};

TEST_F(DeviceMounterTest, DetachUnmountsTheLentMountFirst) {
  plug_stick();
  broker.use_as_root();
  ::setenv("KX_ROOT", root.c_str(), 1);
  MqttProbe recorder(broker, {USB + "available/#"});
  connect_beside(recorder, [] { MqttLogger::create("device_mounter"); });
  test::ChangeEvents wake(*bed, disk);
  RecordingMounter mounter("udev");
  // run() blocks, so it gets its own thread and is joined at the end.
  std::thread runner([&] { mounter.run(); });
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 1));
  recorder.publish(USB + "acquire/settings_manager", entry("ro"));
  recorder.publish(USB + "acquire/cloud_connection", entry("ro"));
  ASSERT_TRUE(recorder.wait_on(USB + "available/cloud_connection", 1));
  bed->uevent(partition, "remove");
  ASSERT_TRUE(recorder.wait_on(RO_LIST, 2));
  // On a detach the loans go newest first, and the read-only mount goes last.
  EXPECT_EQ(mounter.unmounted,
            (std::vector<std::string>{mnt + "/cloud_connection/sda1", mnt + "/settings_manager/sda1",
                                      mnt + "/ro/sda1"}));
  // The end is requested before the event is pushed, so the loop that takes this event already
  // finds the program ended. /dev/sdz was never attached.
  ProgramStatus::get_instance().end();
  mounter.push(USBEvent{USBEvent::DETACHED, "/dev/sdz", "1-1.4"});
  runner.join();
  wake.start();
}

TEST_F(DeviceMounterTest, WithoutUdevMonitorRunFails) {
  broker.use_as_root();
  ::setenv("KX_ROOT", root.c_str(), 1);
  MqttLogger::create("device_mounter");
  // With this source, run() throws a runtime_error instead of handling events.
  RecordingMounter mounter("no such source");
  EXPECT_EQ(kx::testsupport::error_of<std::runtime_error>([&] { mounter.run(); }),
            "could not create udev monitor");
}

}  // namespace
}  // namespace kx::gateway
