// The cycles of the discovery in this process, stepped on a simulated clock: echo requests remove a
// host that stops answering, and re-probes bring it back once it answers again.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxdisnetwork/discovery_service.hpp"
#include "kx/kxdisnetwork/echo_request.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "network_rig.hpp"

namespace kx::disnetwork_test {
namespace {

using kx::gateway::DiscoveryService;
using kx::testsupport::wait_for;
using Texts = std::vector<std::string>;

// Counts the sleeps begun, so that a test knows when a cycle it started is over.
class CycleClock : public kx::testsupport::SimulatedClock {
 public:
  void sleep_for(std::chrono::nanoseconds period) override {
    ++begun;
    SimulatedClock::sleep_for(period);
  }
  std::atomic<int> begun{0};
};

class DiscoveryCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network.failure.empty()) {
      GTEST_SKIP() << network.failure;
    }
    remote = std::make_unique<RemoteSpectrometer>();
    if (!remote->ready) {
      GTEST_SKIP() << "no veth link between namespaces";
    }
    rig = std::make_unique<Broker>();
    rig->broker.use_as_root();
    kx::testsupport::connect_beside(
        rig->probe, [] { return kx::gateway::MqttLogger::create(DiscoveryService::SERVICE_ID); });
    service = std::make_unique<DiscoveryService>(data.path(), clock);
    runner = std::thread([this] { service->run(); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // the first cycle is over
  }
  void TearDown() override {
    if (runner.joinable()) {
      kx::gateway::ProgramStatus::get_instance().end();
      clock->advance(DiscoveryService::CYCLE_PAUSE);
      runner.join();
    }
    service.reset();
  }
  /// Runs one more cycle and waits until it is over.
  bool cycle() {
    const int before = clock->begun;
    return clock->step(DiscoveryService::CYCLE_PAUSE) &&
           wait_for([&] { return clock->begun > before; }, std::chrono::seconds(30));
  }

  OwnNetwork network;
  std::unique_ptr<RemoteSpectrometer> remote;
  std::unique_ptr<Broker> rig;
  kx::testsupport::TempDir data;
  std::shared_ptr<CycleClock> clock = std::make_shared<CycleClock>();
  std::unique_ptr<DiscoveryService> service;
  std::thread runner;
};

TEST_F(DiscoveryCycles, AHostThatStopsAnsweringIsRemovedWithinOneCycleAndComesBack) {
  const std::string list = entry_list(RemoteSpectrometer::ADDRESS, RemoteSpectrometer::PORT, "SPM000000077");
  rig->command(std::string(R"({"command":"add_resource","parameter":[")") + RemoteSpectrometer::ADDRESS + "\",\"" +
               RemoteSpectrometer::PORT + "\"]}");
  ASSERT_TRUE(rig->probe.wait_on(SPECTROMETERS, 1));
  // Answering, it stays registered; each cycle probes the stored device again without a change.
  ASSERT_TRUE(cycle());
  EXPECT_EQ(rig->payloads(SPECTROMETERS), Texts{list});

  ASSERT_TRUE(remote->far_link(false));
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(rig->probe.wait_on(SPECTROMETERS, 2));
  EXPECT_EQ(rig->payloads(SPECTROMETERS), (Texts{list, "[]"}));
  EXPECT_EQ(rig->statuses(), (Texts{"device_connected", "device_disconnected"}));
  EXPECT_EQ(service->get_removed_resources().at("spectrometer").size(), 1u);
  ASSERT_TRUE(cycle());  // not answering: neither registered nor probed
  EXPECT_EQ(rig->payloads(SPECTROMETERS), (Texts{list, "[]"}));

  ASSERT_TRUE(remote->far_link(true));
  // Back in the first cycle in which it answers (the link may take a moment to carry).
  for (int round = 0; round < 5 && !rig->probe.wait_on(SPECTROMETERS, 3, std::chrono::milliseconds(500)); ++round) {
    ASSERT_TRUE(cycle());
  }
  EXPECT_EQ(rig->payloads(SPECTROMETERS), (Texts{list, "[]", list}));
  EXPECT_TRUE(service->get_removed_resources().at("spectrometer").empty());
}

// Every local simulator has a loopback address of its own: the echo request to it loops back to
// the sender beside the reply, and only the reply counts.
TEST_F(DiscoveryCycles, ADeviceOnALoopbackAddressOfItsOwnStaysListed) {
  Simulator spectrometer(KXSIM_SPECTROMETER, "127.0.0.2:4715", {"--serial", "SPM000000002"});
  const std::string list = entry_list("127.0.0.2", "4715", "SPM000000002");
  rig->command(R"({"command":"add_resource","parameter":["127.0.0.2","4715"]})");
  ASSERT_TRUE(rig->probe.wait_on(SPECTROMETERS, 1));
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(cycle());
  EXPECT_EQ(rig->payloads(SPECTROMETERS), Texts{list});
  EXPECT_EQ(rig->statuses(), Texts{"device_connected"});
  EXPECT_EQ(service->get_active_resources().at("spectrometer").size(), 1u);
}

TEST(EchoRequest, OnlyTheAddressedHostsReplyCounts) {
  OwnNetwork network;
  if (!network.failure.empty()) {
    GTEST_SKIP() << network.failure;
  }
  using kx::gateway::send_echo_request;
  const std::chrono::microseconds wait(100000);
  for (const char* host : {"127.0.0.1", "127.0.0.3", "localhost"}) {
    EXPECT_TRUE(send_echo_request(host, 48, 128, wait)) << host;
  }
  // No route in this namespace: no reply, without waiting much past the reply time.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(send_echo_request("192.0.2.9", 48, 128, wait));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
  EXPECT_THROW(send_echo_request("no-such-host.invalid", 48, 128, wait), Poco::IOException);
}

}  // namespace
}  // namespace kx::disnetwork_test
