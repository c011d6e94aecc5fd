// The local bring-up starts the discovery where an Avahi daemon answers (the skip without one is
// checked by the bring-up tests).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kx/testsupport/avahi_rig.hpp"
#include "kx/testsupport/bring_up.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::testsupport::AvahiRig;
using kx::testsupport::BringUp;
using kx::testsupport::ChildProcess;
using namespace std::chrono_literals;

TEST(ZeroconfBringUpTest, StartedWhereADaemonAnswersAndHandsOnAnnouncedDevices) {
  // An empty reason means the rig can run here.
  const std::string reason = AvahiRig::unavailable_reason();
  if (!reason.empty()) {
    GTEST_SKIP() << reason;
  }
  AvahiRig rig;
  // The bring-up gets host A's system bus, so the program talks to that daemon.
  BringUp bring_up({{"DBUS_SYSTEM_BUS_ADDRESS", rig.bus_address(AvahiRig::Side::A)}});
  // The program must have reported readiness exactly once.
  ASSERT_EQ(bring_up.ready().count("kxdiszeroconf"), 1u) << bring_up.output();
  // The subscriber starts before the service is published, so it cannot miss the command.
  ChildProcess commands({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(bring_up.port()),
                         "-t", "com/korvalune/gateway/resources/cmd"});
  const pid_t publisher =
      rig.publish(AvahiRig::Side::B, "incub1", "_kxdevice._tcp", 8080, {"serial_number=3164ABCDEFGH"});
  // Waits until host B's daemon has established the name.
  ASSERT_EQ(rig.wait_established(publisher), "incub1");
  EXPECT_TRUE(kx::testsupport::wait_for(
      [&] {
        // The host B address, port and serial must arrive within 20 s, which leaves room for a 5 s
        // refresh window and the resolution.
        return commands.output().find(
                   R"({"command":"add_resource","parameter":["192.0.2.2","8080","3164ABCDEFGH"]})") !=
               std::string::npos;
      },
      20s))
      << commands.output();
}

}  // namespace
