#pragma once

// The cloud connection service inside the test process, for tests that step its pauses on a
// simulated clock or shorten its reporter's wait for a grant.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/kxcloudconnection/cloud_connection_service.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::cloudconnection_test {

/// Set up as the program sets itself up (KX_ROOT the broker's root, the service manager's socket,
/// the process logger "cloud_connection"), then run() on a thread of its own. The destructor ends
/// the run: it ends the process's running state, releases a pause left on the clock and wakes the
/// reporter's loop with a settings record until run() has returned.
class InProcessService {
 public:
  InProcessService(const testsupport::MosquittoBroker& broker, const std::string& notify_socket,
                   std::shared_ptr<testsupport::SimulatedClock> simulated,
                   std::chrono::milliseconds grant_wait = gateway::LogGenerator::GRANT_WAIT)
      : clock(std::move(simulated)) {
    broker.use_as_root();
    ::setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
    gateway::MqttLogger::create("cloud_connection");
    service = std::make_unique<gateway::CloudConnectionService>(clock, grant_wait);
    runner = std::thread([this] {
      service->run();
      finished = true;
    });
  }

  ~InProcessService() {
    gateway::ProgramStatus::get_instance().end();
    auto& connection =
        gateway::Connection::get_instance("", gateway::system_path(gateway::MQTT_CONFIG_PATH));
    testsupport::wait_for([&] {
      clock->advance(std::chrono::hours(1));
      connection.publish(std::string(gateway::TOPIC_SETTINGS_GENERAL), nlohmann::json{{"device_name", "x"}});
      return finished.load();
    });
    runner.join();
  }

  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

 private:
  std::shared_ptr<testsupport::SimulatedClock> clock;
  std::unique_ptr<gateway::CloudConnectionService> service;
  std::atomic<bool> finished{false};
  std::thread runner;
};

}  // namespace kx::cloudconnection_test
