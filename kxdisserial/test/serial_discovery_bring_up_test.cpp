// The local bring-up runs the serial discovery where a udev daemon sends hot-plug events and
// names the reason where it does not.
#include <gtest/gtest.h>

#include <unistd.h>

#include "kx/testsupport/bring_up.hpp"

namespace {

TEST(SerialDiscoveryBringUpTest, StartedOnlyWhereUdevEventsArrive) {
  kx::testsupport::BringUp bring_up;
  if (::access("/run/udev/control", F_OK) == 0) {
    EXPECT_EQ(bring_up.ready().count("kxdisserial"), 1U) << bring_up.output();
  } else {
    EXPECT_EQ(bring_up.ready().count("kxdisserial"), 0U);
    EXPECT_NE(bring_up.output().find("skipped kxdisserial: no udev daemon\n"), std::string::npos)
        << bring_up.output();
  }
}

}  // namespace
