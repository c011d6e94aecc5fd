/*
 * Integration tests against a local Mosquitto broker rooted in a temporary directory. Each test
 * publishes retained system-information, recent and selected records, starts CleanUp with run() on
 * a worker thread, then publishes available-devices records. They check the recent lists
 * published, the log topics, and which entries of data/devices remain. TearDown stops and joins
 * the worker before destroying the service. A last test checks serial_of_entry and
 * merge_recent_devices directly.
 */
#include "kx/kxcleanup/clean_up.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

namespace fs = std::filesystem;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string AVAILABLE = ROOT + "/devices/available";
const std::string SELECTED = ROOT + "/devices/selected";
const std::string RECENT = ROOT + "/devices/recent";
const std::string INFO = ROOT + "/system/info";
const std::string INFO_LOG = ROOT + "/log/live/info/clean_up";
const std::string WARNING_LOG = ROOT + "/log/live/warning/clean_up";
const std::string ERROR_LOG = ROOT + "/log/live/error/clean_up";
// Serial number carried by info_record; entries named after it must survive every pass.
const std::string GATEWAY = "QX3R7TZ5KW2M";

// Four-element array; read_serial_number takes "serial_number" from the element at index 1.
std::string info_record(const std::string& serial) {
  return R"([{"device_model":"Solvanta box 2"},{"serial_number":")" + serial +
         R"("},{"software_version":"1.2.0.0"},{"mac_address_ethernet":"00:11:22:33:44:55"}])";
}

class CleanUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.use_as_root();
    fs::create_directories(devices());
    // Creates the clean_up logger, whose messages appear under ROOT/log/live/<level>/clean_up,
    // which the probe subscribes to.
    kx::testsupport::connect_beside(probe, [] { MqttLogger::create("clean_up"); });
  }
  void TearDown() override {
    if (service) {
      // stop() destroys the queue so run() returns and the thread can be joined before the service
      // is destroyed.
      service->stop();
      worker.join();
      service.reset();
    }
  }

  std::string devices() const { return broker.root() + "/data/devices"; }
  // A name with a point becomes a plain file. Any other name becomes a directory holding
  // events/store.db, like a device's storage.
  void make_entries(std::initializer_list<std::string> names) const {
    for (const auto& name : names) {
      if (name.find('.') != std::string::npos) {
        std::ofstream(devices() + "/" + name) << "x";
      } else {
        fs::create_directories(devices() + "/" + name + "/events");
        std::ofstream(devices() + "/" + name + "/events/store.db") << "x";
      }
    }
  }
  bool entry_exists(const std::string& name) const {
    // symlink_status looks at the entry itself, so a link counts as present even when its target
    // is gone.
    return fs::exists(fs::symlink_status(devices() + "/" + name));
  }

  // The default 60 s wait means tests with a retained list never hit the timeout.
  void start(std::chrono::milliseconds recent_wait = CleanUp::RECENT_LIST_WAIT) {
    service = std::make_unique<CleanUp>(recent_wait);
    worker = std::thread([this] { service->run(); });
  }

  std::vector<std::string> recent_payloads() const {
    std::vector<std::string> result;
    for (const auto& message : probe.on(RECENT)) {
      result.push_back(message.payload);
    }
    return result;
  }

  kx::testsupport::MosquittoBroker broker;
  MqttProbe probe{broker, {RECENT, ROOT + "/log/live/#"}};
  std::unique_ptr<CleanUp> service;
  std::thread worker;
};

TEST_F(CleanUpTest, DevicesRunningTogetherGoToTheFrontInDescendingOrder) {
  probe.publish(INFO, info_record(GATEWAY), true);
  probe.publish(RECENT, "[]", true);
  probe.publish(SELECTED, "{}", true);
  start();
  // Drops the retained messages received so far, so only the service's publications are counted.
  probe.clear();
  probe.publish(AVAILABLE, R"({"A":{"state":"running"},"B":{"state":"running"},"C":{"state":"running"},)"
                           R"("I":{"state":"idle"},"X":5,"Y":{"state":["running"]}})", true);
  ASSERT_TRUE(probe.wait_for_message(RECENT));
  EXPECT_EQ(recent_payloads(), std::vector<std::string>{"[\"C\",\"B\",\"A\"]\n"});

  // The same record again publishes nothing; the next change does.
  probe.publish(AVAILABLE, R"({"A":{"state":"running"},"B":{"state":"running"},"C":{"state":"running"}})", true);
  // From C,B,A: A moves to the front, giving A,C,B, then D gives D,A,C,B.
  probe.publish(AVAILABLE, R"({"A":{"state":"running"},"D":{"state":"running"}})", true);
  ASSERT_TRUE(wait_for([&] { return recent_payloads().size() >= 2; }));
  EXPECT_EQ(recent_payloads(), (std::vector<std::string>{"[\"C\",\"B\",\"A\"]\n", "[\"D\",\"A\",\"C\",\"B\"]\n"}));

  // A subscriber connecting now receives the list as a retained message.
  MqttProbe late = kx::testsupport::connect_beside(probe, [this] { return MqttProbe(broker, {RECENT}); });
  ASSERT_TRUE(late.wait_for_message(RECENT));
  EXPECT_TRUE(late.on(RECENT).front().retained);
  EXPECT_EQ(late.on(RECENT).front().payload, "[\"D\",\"A\",\"C\",\"B\"]\n");
}

TEST_F(CleanUpTest, ANinthDeviceDropsTheEighthAndItsData) {
  make_entries({"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S1.sqlite", "OLD", "OLD.sqlite", GATEWAY + ".sqlite",
                ".hidden", "SEL"});
  kx::testsupport::TempDir outside;
  outside.write("keep/file", "precious");
  // A link to a directory outside the storage; removing it must leave the target's file in place.
  fs::create_directory_symlink(outside.file("keep"), devices() + "/LINKED");
  probe.publish(INFO, info_record(GATEWAY), true);
  probe.publish(RECENT, R"(["S1","S2","S3","S4","S5","S6","S7","S8"])", true);
  probe.publish(SELECTED, R"({"SEL":{"slot":1}})", true);
  start();
  probe.clear();
  // Present is NEW (running) plus SEL (selected); idle S8 is not present. Merging gives
  // SEL,NEW,S1…S8, which is cut to eight and drops S7 and S8. OLD and ".hidden" are unlisted, and
  // so is LINKED.
  probe.publish(AVAILABLE, R"({"NEW":{"state":"running"},"S8":{"state":"idle"}})", true);
  ASSERT_TRUE(probe.wait_for_message(RECENT));
  EXPECT_EQ(recent_payloads().front(), "[\"SEL\",\"NEW\",\"S1\",\"S2\",\"S3\",\"S4\",\"S5\",\"S6\"]\n");
  ASSERT_TRUE(wait_for([&] { return !entry_exists("LINKED") && !entry_exists("S8"); }));
  for (const auto& kept : {"S1", "S1.sqlite", "S6", "SEL", "QX3R7TZ5KW2M.sqlite"}) {
    EXPECT_TRUE(entry_exists(kept)) << kept;
  }
  for (const auto& removed : {"S7", "S8", "OLD", "OLD.sqlite", ".hidden", "LINKED"}) {
    EXPECT_FALSE(entry_exists(removed)) << removed;
  }
  EXPECT_EQ(kx::testsupport::read_file(outside.file("keep/file")), "precious");  // the link's target stays
  EXPECT_TRUE(probe.wait_for_text(INFO_LOG, "cleanup event storage: removing persisted data of device S8"));
  EXPECT_TRUE(probe.wait_for_text(INFO_LOG, "cleanup event storage: removing persisted data of device OLD"));
}

TEST_F(CleanUpTest, NothingIsRemovedOrPublishedBeforeTheRecentListIsKnown) {
  make_entries({"A", "B", "C"});
  probe.publish(INFO, info_record(GATEWAY), true);
  start();
  // Held as the waiting record and replaced by the next one, so it never gets a pass.
  probe.publish(AVAILABLE, "", true);  // the empty record a broker restart leaves
  probe.publish(AVAILABLE, R"({"C":{"state":"running"}})", true);

  // The persistence manager republishes the stored list: it is adopted, and the latest waiting
  // record gets its pass.
  probe.publish(RECENT, R"(["A"])", true);
  // The waiting {C} record gets its pass with list [A]. C goes to the front, giving [C,A], so B is
  // the only removal.
  ASSERT_TRUE(wait_for([&] { return !entry_exists("B"); }));
  EXPECT_TRUE(entry_exists("A"));
  EXPECT_TRUE(entry_exists("C"));
  // Nothing happened while the list was unknown: records are handled in arrival order, so a pass
  // of the waiting records before the list would have removed A and published its own list first.
  ASSERT_TRUE(wait_for([&] {
    const auto payloads = recent_payloads();
    return std::find(payloads.begin(), payloads.end(), "[\"C\",\"A\"]\n") != payloads.end();
  }));
  // The first payload is the probe's own retained publication, without the trailing newline the
  // service's carry.
  EXPECT_EQ(recent_payloads(), (std::vector<std::string>{"[\"A\"]", "[\"C\",\"A\"]\n"}));
  // No selected record is retained in this test.
  EXPECT_TRUE(probe.wait_for_text(WARNING_LOG, "can not receive selected devices"));
}

TEST_F(CleanUpTest, WithoutARecentListItStartsEmptyAfterTheWait) {
  make_entries({"X", "Y"});
  probe.publish(INFO, info_record(GATEWAY), true);
  // X's record waits 1.5 s for a list that never comes. The timeout then starts an empty list and
  // X's pass gives [X] and removes Y.
  start(std::chrono::milliseconds(1500));
  probe.publish(AVAILABLE, R"({"X":{"state":"running"}})", true);
  ASSERT_TRUE(probe.wait_for_text(WARNING_LOG, "no recent devices list received, starting with an empty list"));
  ASSERT_TRUE(wait_for([&] { return !entry_exists("Y"); }));
  EXPECT_TRUE(entry_exists("X"));
  EXPECT_EQ(service->get_recent_devices(), std::vector<std::string>{"X"});
}

TEST_F(CleanUpTest, NoRemovalWhileTheOwnSerialNumberIsUnknownOrUnsafe) {
  make_entries({GATEWAY, "OLD", "DEV"});
  probe.publish(RECENT, R"(["DEV"])", true);
  // A serial containing "../" is rejected at start, so the system-information topic stays
  // subscribed.
  probe.publish(INFO, info_record("../" + GATEWAY), true);
  start();
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "invalid serial number \\\"../QX3R7TZ5KW2M\\\""));

  probe.publish(AVAILABLE, R"({"NEW":{"state":"running"}})", true);
  ASSERT_TRUE(probe.wait_for_text(WARNING_LOG, "own serial number unknown, device data not cleaned up"));
  probe.publish(AVAILABLE, R"({"NEW2":{"state":"running"}})", true);
  // The three payloads are the probe's retained ["DEV"], then [NEW,DEV] and [NEW2,NEW,DEV]. Both
  // passes publish but remove nothing.
  ASSERT_TRUE(wait_for([&] { return recent_payloads().size() >= 3; }));  // retained, NEW, NEW2
  EXPECT_TRUE(entry_exists(GATEWAY) && entry_exists("OLD"));

  // A one-element array makes at(1) throw, so the serial stays unknown.
  probe.publish(INFO, "[{\"device_model\":\"x\"}]", true);  // another shape
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "error while receiving serial number: "));
  probe.publish(INFO, info_record(GATEWAY), true);
  // Handled in arrival order: the serial number is known when this record gets its pass.
  probe.publish(AVAILABLE, R"({"NEW2":{"state":"running"}})", true);
  // Now OLD is removed while the gateway's directory and the listed DEV stay.
  ASSERT_TRUE(wait_for([&] { return !entry_exists("OLD"); }));
  EXPECT_TRUE(entry_exists(GATEWAY));
  EXPECT_TRUE(entry_exists("DEV"));
  std::size_t warnings = 0;
  for (const auto& message : probe.on(WARNING_LOG)) {
    warnings += message.payload.find("own serial number unknown") != std::string::npos;
  }
  // Two passes ran without a serial number, but the warning was given once.
  EXPECT_EQ(warnings, 1u);
}

TEST_F(CleanUpTest, BadRecentListKeepsTheElementsBeforeTheFault) {
  probe.publish(INFO, info_record(GATEWAY), true);
  probe.publish(RECENT, R"(["A","B",3,"C"])", true);
  start();
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "error processing recent devices: "));
  // Elements before the non-text 3 stay, and the list still counts as known.
  EXPECT_EQ(service->get_recent_devices(), (std::vector<std::string>{"A", "B"}));
}

TEST(CleanUpFunctionsTest, EntryNamesAndMerging) {
  struct Case {
    std::string name;
    std::string serial;
  };
  const Case cases[] = {{"ABC", "ABC"}, {"ABC.sqlite", "ABC"}, {"A.b.c", "A.b"}, {".hidden", ".hidden"},
                        {"A.", "A"},    {"..", "."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanup::serial_of_entry(c.name), c.serial);
  }
  // Set order B then C: B moves to the front of A,B, then C goes in front, giving C,B,A.
  EXPECT_EQ(cleanup::merge_recent_devices({"A", "B"}, {"B", "C"}), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(cleanup::merge_recent_devices({"A", "A"}, {"A"}), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace kx::gateway
