// The service in the test process, destroyed while the device lists arrive at a high rate.
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/kxdevgateway/gateway_device_service.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;

TEST(GatewayTeardownTest, NoCallbackReachesADestroyedServiceWhileListsArrive) {
  kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();
  kx::testsupport::MqttProbe publisher(broker, {});
  publisher.publish(std::string(kx::gateway::TOPIC_SYSTEM_INFO),
                    R"([{"device_model":"Solvanta box 2"},{"serial_number":"QX3R7TZ5KW2M"},)"
                    R"({"software_version":"1.2.3.4"},{"mac_address_ethernet":"00:11:22:33:44:55"}])",
                    true);
  kx::testsupport::connect_beside(
      publisher, [] { kx::gateway::MqttLogger::create(kx::gateway::GATEWAY_SERVICE_NAME); });

  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    for (int i = 0; flooding; ++i) {
      const std::string serial = "INC" + std::to_string(i % 50);
      const nlohmann::json list = {{serial, {{"class", "incubator"}, {"nickname", ""}, {"serial_number", serial}}}};
      publisher.publish(std::string(kx::gateway::TOPIC_DEVICES_AVAILABLE), list.dump(), true);
      publisher.publish(std::string(kx::gateway::TOPIC_DEVICES_SELECTED), list.dump(), true);
      publisher.publish(std::string(kx::gateway::TOPIC_SETTINGS_GENERAL), R"({"device_name":"Lab )" + serial + "\"}",
                        true);
      ++sent;
    }
  });

  // The object lives in storage that is overwritten after destruction: a callback that reached it
  // afterwards would work on garbage.
  std::aligned_storage_t<sizeof(kx::gateway::GatewayDeviceService), alignof(kx::gateway::GatewayDeviceService)>
      storage;
  for (int round = 0; round < 3; ++round) {
    auto* service = new (&storage) kx::gateway::GatewayDeviceService();
    EXPECT_TRUE(kx::testsupport::wait_for([&] { return !service->get_connected_devices().empty(); }));
    service->~GatewayDeviceService();
    std::memset(static_cast<void*>(&storage), 0xA5, sizeof(storage));
  }
  const int before = sent;
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return sent >= before + 100; }));
  flooding = false;
  flood.join();

  // None of the three filters has a callback left.
  kx::gateway::Connection& connection = kx::gateway::Connection::get_instance("", "");
  for (const auto topic :
       {kx::gateway::TOPIC_DEVICES_AVAILABLE, kx::gateway::TOPIC_DEVICES_SELECTED, kx::gateway::TOPIC_SETTINGS_GENERAL}) {
    EXPECT_FALSE(connection.remove_subscription(std::string(topic))) << topic;
  }
}

}  // namespace
