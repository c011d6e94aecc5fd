/*
 * Runs the built program as a child process, with KX_ROOT at a local broker's root and a notify
 * socket. It checks that the program sends READY=1, logs its start, publishes the three running
 * devices in descending order, and removes the OLD device directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"

namespace {

const std::string ROOT = "com/korvalune/gateway";

TEST(CleanUpProgramTest, ReportsReadinessAndKeepsTheRecentList) {
  kx::testsupport::MosquittoBroker broker;
  // OLD is neither in the empty recent list nor the serial GW1, so the first pass removes it.
  std::filesystem::create_directories(broker.root() + "/data/devices/OLD");
  kx::testsupport::MqttProbe probe(broker, {ROOT + "/devices/recent", ROOT + "/log/live/#"});
  probe.publish(ROOT + "/system/info", R"([{"device_model":"m"},{"serial_number":"GW1"},{"software_version":"1"},)"
                                       R"({"mac_address_ethernet":"00:11:22:33:44:55"}])", true);
  probe.publish(ROOT + "/devices/recent", "[]", true);
  probe.publish(ROOT + "/devices/selected", "{}", true);
  // Drops the retained messages, so the first recent message seen is the program's own
  // publication.
  probe.clear();

  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  kx::testsupport::ChildProcess program({KX_CLEANUP_PROGRAM}, {{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}},
                                        broker.root() + "/program.log");
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_TRUE(probe.wait_for_text(ROOT + "/log/live/info/clean_up", "starting clean up service"));
  probe.publish(ROOT + "/devices/available",
                R"({"A":{"state":"running"},"B":{"state":"running"},"C":{"state":"running"}})", true);
  ASSERT_TRUE(probe.wait_for_message(ROOT + "/devices/recent")) << program.output();
  EXPECT_EQ(probe.on(ROOT + "/devices/recent").front().payload, "[\"C\",\"B\",\"A\"]\n");
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return !std::filesystem::exists(broker.root() + "/data/devices/OLD"); }));
}

}  // namespace
