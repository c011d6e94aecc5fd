#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string LOG = ROOT + "/log/live/";

class SettingsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* directory : {"/data", "/sbin", "/bin"}) {
      std::filesystem::create_directories(broker.root() + directory);
    }
    script("/sbin/hwclock", "exit 0\n");
    script("/bin/reboot", "touch \"" + broker.root() + "/rebooted\"\n");
  }
  void script(const std::string& relative, const std::string& body) const {
    const std::string path = broker.root() + relative;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  ChildProcess::Environment environment() const {
    const char* path = std::getenv("PATH");
    return {{"KX_ROOT", broker.root()}, {"PATH", broker.root() + "/bin:" + (path ? path : "/usr/bin:/bin")}};
  }
  std::string output() const { return broker.root() + "/program.log"; }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe probe{broker, {ROOT + "/#"}};
};

TEST_F(SettingsProgramTest, UnwatchableResolverDirectoryEndsWithExitCodeOne) {
  ChildProcess program({KX_SETTINGS_MANAGER_PROGRAM}, environment(), output());
  EXPECT_EQ(program.wait(), 1) << program.output();
  EXPECT_TRUE(probe.wait_for_text(LOG + "error/settings_manager",
                                  "Error monitoring file " + broker.root() + "/run/systemd/resolve"));
}

TEST_F(SettingsProgramTest, ReadyAnswersDateAndReboots) {
  std::filesystem::create_directories(broker.root() + "/run/systemd/resolve");
  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  auto env = environment();
  env.emplace_back("NOTIFY_SOCKET", notify.path());
  ChildProcess program({KX_SETTINGS_MANAGER_PROGRAM}, env, output());
  EXPECT_EQ(notify.receive(), "READY=1") << program.output();
  EXPECT_TRUE(probe.wait_for_text(LOG + "info/settings_manager", "starting settings manager service"));
  probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
  ASSERT_TRUE(probe.wait_for_text(ROOT + "/settings/datetime", "\"datetime\":\""));
  probe.publish(ROOT + "/system/cmd", R"({"command":"x"})");
  EXPECT_TRUE(probe.wait_for_text(LOG + "error/settings_manager", "invalid command received"));
  probe.publish(ROOT + "/system/cmd", R"({"command":"reboot"})");
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(broker.root() + "/rebooted"); }));
}

// In a user namespace settimeofday fails with EPERM: the real clock path without touching the clock.
TEST_F(SettingsProgramTest, ClockThatCannotBeSetIsReported) {
  if (kx::utils::get_process_output({"unshare", "-U", "-r", "true"}).first != 0) {
    GTEST_SKIP() << "no user namespaces here";
  }
  std::filesystem::create_directories(broker.root() + "/run/systemd/resolve");
  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  auto env = environment();
  env.emplace_back("NOTIFY_SOCKET", notify.path());
  ChildProcess program({"unshare", "-U", "-r", KX_SETTINGS_MANAGER_PROGRAM}, env, output());
  ASSERT_EQ(notify.receive(), "READY=1") << program.output();
  probe.publish(ROOT + "/settings/cmd", R"({"command":"set_datetime","parameter":"2024-05-06T07:08:09Z"})");
  EXPECT_TRUE(probe.wait_for_text(LOG + "error/settings_manager", "could not set system time!"));
  ASSERT_TRUE(probe.wait_for_message(ROOT + "/settings/datetime"));
  EXPECT_EQ(probe.on(ROOT + "/settings/datetime").size(), 1u);
}

}  // namespace
