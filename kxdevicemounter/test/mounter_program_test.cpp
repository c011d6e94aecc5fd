// The mounter program when udev cannot be monitored.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/wait.hpp"
#include "kx/testsupport/stick_rig.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway/";

// The testbed's preload library sends the program's netlink socket to a testbed directory; one
// that does not exist makes the udev monitor fail as a missing netlink socket does.
TEST(MounterProgramTest, WithoutUdevMonitorTheProgramLogsAndExitsWithOne) {
  if (!test::Testbed::preloaded()) {
    GTEST_SKIP() << "not running under umockdev-wrapper";
  }
  MosquittoBroker broker;
  std::filesystem::create_directories(broker.root() + "/mnt/usb");
  MqttProbe recorder(broker, {ROOT + "#"});
  NotifySocket notify;
  ChildProcess program({KX_DEVICEMOUNTER}, {{"KX_ROOT", broker.root()},
                                            {"NOTIFY_SOCKET", notify.path()},
                                            {"UMOCKDEV_DIR", broker.root() + "/no-testbed"}});
  ASSERT_EQ(program.wait(std::chrono::seconds(20)), 1) << program.output();
  const std::string errors = ROOT + "log/live/error/device_mounter";
  ASSERT_TRUE(wait_for([&] { return !recorder.on(errors).empty(); })) << program.output();
  EXPECT_NE(recorder.on(errors)[0].payload.find("unexpected error: could not create udev monitor"),
            std::string::npos)
      << recorder.on(errors)[0].payload;
  EXPECT_TRUE(recorder.on(ROOT + "usb/available/ro").empty());
  for (const auto& message : notify.messages()) {
    EXPECT_NE(message, "READY=1");
  }
}

}  // namespace
}  // namespace kx::gateway
