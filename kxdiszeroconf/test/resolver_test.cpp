// The cache's resolvers on a real Avahi client: one per key at a time, released when they report
// or when the client is withdrawn.

#include <gtest/gtest.h>

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/kxdiszeroconf/service_cache.hpp"
#include "kx/testsupport/avahi_rig.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::AvahiRig;
using namespace std::chrono_literals;

TEST(ZeroconfResolverTest, OneResolverPerKeyAtATimeAndNoneLeftBehind) {
  const std::string reason = AvahiRig::unavailable_reason();
  if (!reason.empty()) {
    GTEST_SKIP() << reason;
  }
  kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();
  AvahiRig rig;
  rig.use_bus(AvahiRig::Side::A);
  std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(avahi_simple_poll_new(),
                                                                            avahi_simple_poll_free);
  ASSERT_TRUE(poll);
  int error = 0;
  std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
      avahi_client_new(avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0), nullptr,
                       nullptr, &error),
      avahi_client_free);
  ASSERT_TRUE(client) << error;

  std::vector<nlohmann::json> sent;
  ServiceCache cache([&](const std::string&, const nlohmann::json& message) {
    sent.push_back(message);
    return true;
  }, [] { return static_cast<std::int64_t>(1'000'000'000'000); });
  const auto iterate_until = [&](const std::function<bool()>& condition) {
    return kx::testsupport::wait_for([&] {
      avahi_simple_poll_iterate(poll.get(), 10);
      return condition();
    }, 30s);
  };
  const ServiceKey absent{AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "absent", "_kxdevice._tcp", "local"};
  cache.set_client(client.get());
  // Published now, so that host B establishes it while the daemon waits out the absent service;
  // nothing asks the cache for it before that wait is over.
  const pid_t publisher = rig.publish(AvahiRig::Side::B, "incub1", "_kxdevice._tcp", 8080, {"serial_number=S1"});
  EXPECT_TRUE(cache.resolve(absent));
  EXPECT_FALSE(cache.resolve(absent));
  EXPECT_EQ(cache.pending_resolvers(), 1u);
  // The daemon gives up on a service nobody announces: reported as a failure, released.
  EXPECT_TRUE(iterate_until([&] { return cache.pending_resolvers() == 0; }));
  EXPECT_TRUE(sent.empty());

  ASSERT_EQ(rig.wait_established(publisher), "incub1");
  const ServiceKey incub1{AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "incub1", "_kxdevice._tcp", "local"};
  ASSERT_TRUE(iterate_until([&] {
    if (cache.pending_resolvers() == 0 && sent.empty()) {
      cache.resolve(incub1);
    }
    return !sent.empty();
  }));
  EXPECT_EQ(sent.front(), (nlohmann::json{{"command", "add_resource"},
                                          {"parameter", {"192.0.2.2", "8080", "S1"}}}));
  EXPECT_TRUE(iterate_until([&] { return cache.pending_resolvers() == 0; }));

  // Withdrawing the client releases what still runs.
  EXPECT_TRUE(cache.resolve(absent));
  cache.set_client(nullptr);
  EXPECT_EQ(cache.pending_resolvers(), 0u);
  EXPECT_FALSE(cache.resolve(absent));
}

}  // namespace
}  // namespace kx::gateway
