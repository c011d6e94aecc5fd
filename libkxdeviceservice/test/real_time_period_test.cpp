// The real-time data of a running device service at the default transfer rate of 60 s, on a
// simulated clock that the test steps one loop period at a time: two minutes in a few seconds.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/gateway/utils/iso8601.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/structure/tree.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using Json = nlohmann::json;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;
namespace im = kx::information_model;

const std::string ROOT = "com/korvalune/gateway";
const std::string SERIAL = "SER000000001";

// One unchanging temperature, as the test device program has it.
class SteadyTemperature : public kx::gateway::DeviceService {
 public:
  explicit SteadyTemperature(std::shared_ptr<kx::utils::Clock> clock)
      : DeviceService("fake_device", {"/dev/ttyFAKE0", "1-1.2", SERIAL},
                      kx::gateway::DeviceTimings{10s, 1s, 1s, true}, std::move(clock)) {}

  DeviceInfo get_device_info() override {
    return DeviceInfo{"fake", "FK1", "Fake device", SERIAL, std::nullopt, std::nullopt};
  }
  kx::gateway::DeviceInformation get_device_information() override {
    return kx::gateway::DeviceInformation(SERIAL);
  }
  void pre_running_task(im::pattern::System& system, im::event::IEventDAO&) override {
    system.get_devices().get_or_create().put_device(
        im::Name(SERIAL), im::pattern::component::Device(SERIAL, "FK1", SERIAL), im::NO_EXPLICIT_ORDER);
    add_real_time_data("temperature", "Temperature", kx::gateway::ValueType::FLOAT, std::string("°C"), 1);
  }
  void periodic_running_task(im::pattern::System&, im::event::IEventDAO&) override {
    get_real_time_data("temperature").set_value(21.5);
  }
};

TEST(RealTimePeriodTest, AnUnchangedValueRepeatsEverySixtyToSixtyOneSeconds) {
  kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();
  auto& connection = kx::gateway::Connection::get_instance("real_time_period_test", broker.settings_file());
  kx::testsupport::MqttProbe probe = kx::testsupport::connect_beside(
      [&] { connection.publish(kx::testsupport::CONNECT_BESIDE_TOPIC, nlohmann::json::object()); },
      [&] { return kx::testsupport::MqttProbe(broker, {ROOT + "/#", "korvalune/#"}); });
  probe.publish(ROOT + "/cloud/registration_state", R"({"registered":true})", true);
  probe.publish(ROOT + "/cloud/tenant_id", R"({"tenant_id":"T1"})", true);
  // No cloud connection state: its arrival forces a publication of every value, at whatever pass
  // a loaded machine delivers it.

  auto clock = std::make_shared<kx::testsupport::SimulatedClock>();
  auto service = std::make_unique<SteadyTemperature>(clock);
  std::thread life_cycle([&] { service->run(); });
  const std::string process = ROOT + "/proc/" + std::to_string(::getpid());
  ASSERT_TRUE(wait_for([&] { return !probe.on(process + "/data").empty(); }));
  probe.publish(process + "/cmd", R"({"command":"start","parameter":{"opc_port":0,"rest_port":0}})");

  // The first pass sends the value; then, unchanged, it is due again after 60 s, at the first pass
  // of the 1 s loop after that. The loop is stepped one period at a time (each step waits until
  // it sleeps) through the two minutes after the first value was seen.
  // Each step waits until the pass's publications are handed to the broker: the loop runs far
  // faster than in real time, and a publication the full queue of a loaded machine refuses is lost
  // (best effort), which real passes a second apart never meet.
  const std::string values = "korvalune/ltbox/telemetry/" + SERIAL + "/realtimeData";
  for (int steps = 0; steps < 200 && probe.on(values).empty(); ++steps) {
    ASSERT_TRUE(clock->step(1s));
    (void)connection.flush();
  }
  ASSERT_FALSE(probe.on(values).empty());
  for (int steps = 0; steps < 125; ++steps) {
    ASSERT_TRUE(clock->step(1s));
    (void)connection.flush();
  }

  // The loop sees the command after its sleep; the service's end hands everything to the broker.
  probe.publish(process + "/cmd", R"({"command":"shutdown"})");
  std::atomic<bool> ended{false};
  std::thread stepper([&] {
    while (!ended.load()) {
      clock->step(1s, 100ms);
    }
  });
  life_cycle.join();
  ended = true;
  stepper.join();
  service.reset();
  // Published after the service's messages reached the broker: seen after all of them.
  probe.publish(ROOT + "/test/marker", "{}");
  ASSERT_TRUE(wait_for([&] { return !probe.on(ROOT + "/test/marker").empty(); }));

  // As seen by a client of the broker: three documents in the two minutes and a few seconds.
  const auto messages = probe.on(values);
  ASSERT_EQ(messages.size(), 3u);
  std::vector<kx::utils::TimePoint> sent;
  for (const auto& message : messages) {
    const Json document = Json::parse(message.payload);
    ASSERT_EQ(document.at("values").size(), 1u);
    EXPECT_DOUBLE_EQ(document.at("values").at(0).at("value").get<double>(), 21.5);
    sent.push_back(kx::utils::time_point_from_iso8601_string(
        document.at("values").at(0).at("sentAt").get<std::string>()));
  }
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Stamped by the service on the simulated clock, to the millisecond: never before 60 s, at the
    // first pass after.
    const auto spacing = sent[i] - sent[i - 1];
    EXPECT_GE(spacing, 60s);
    EXPECT_LE(spacing, 61500ms);
  }
  EXPECT_EQ(probe.on("korvalune/telemetry/" + SERIAL + "/dispatcher/temperature/metaData").size(), 1u);
}

}  // namespace
