/*
 * Publishes a service from side B of an AvahiRig and checks that side A resolves its name,
 * interface, address, host, port and TXT records, then that it vanishes once unpublished. The test
 * is skipped when the rig cannot run.
 */
#include <gtest/gtest.h>

#include "kx/testsupport/avahi_rig.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::testsupport {
namespace {

using Side = AvahiRig::Side;

TEST(AvahiRig, PublisherInOneNamespaceIsResolvedFromTheOtherOverTheLink) {
  const std::string reason = AvahiRig::unavailable_reason();
  // An empty reason means the rig can run here.
  if (!reason.empty()) {
    GTEST_SKIP() << reason;
  }
  AvahiRig rig;
  const pid_t publisher = rig.publish(Side::B, "Rig Check", "_kxrig._tcp", 4711, {"k=v", "x=y z"});
  ASSERT_EQ(rig.wait_established(publisher), "Rig Check");

  const auto seen = rig.browse_until(Side::A, "_kxrig._tcp", [](const auto& services) {
    return !services_named(services, "Rig Check").empty();
  });
  const auto named = services_named(seen, "Rig Check");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].interface, "kxzc0");
  EXPECT_EQ(named[0].address, AvahiRig::address(Side::B));
  EXPECT_EQ(named[0].host, rig.host_name(Side::B) + ".local");
  EXPECT_EQ(named[0].port, 4711);
  EXPECT_EQ(named[0].txt, (std::vector<std::string>{"x=y z", "k=v"}));  // avahi-publish prepends

  // The rig's links live only inside its namespaces.
  EXPECT_EQ(read_file("/sys/class/net/kxzc0/type"), "");
  rig.unpublish(publisher);
  // The second browse waits for the opposite condition: the name is gone.
  const auto after = rig.browse_until(Side::A, "_kxrig._tcp", [](const auto& services) {
    return services_named(services, "Rig Check").empty();
  });
  EXPECT_TRUE(services_named(after, "Rig Check").empty());
}

}  // namespace
}  // namespace kx::testsupport
