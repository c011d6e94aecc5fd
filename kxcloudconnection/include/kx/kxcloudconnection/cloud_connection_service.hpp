#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kx/gateway/utils/clock.hpp"
#include "kx/kxcloudconnection/log_generator.hpp"

namespace kx::gateway {

/// A start-up failure of the cloud connection service.
class InitializationException : public std::exception {
 public:
  explicit InitializationException(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

/// Follows the gateway's registration in the cloud: keeps the retained registration and tenant
/// records, the box status, and reruns the bridge configurator on every change of the
/// registration or of the recent devices. Hosts the connection-state reporter on a thread of its
/// own.
class CloudConnectionService {
 public:
  /// A bridge configurator still running after this is killed.
  static constexpr std::chrono::seconds CONFIGURATOR_TIMEOUT{120};

  /// The pause after a configurator run before the connection-state pulse, and the pulse's own.
  static constexpr std::chrono::seconds PULSE_DELAY{5};
  static constexpr std::chrono::milliseconds PULSE_LENGTH{100};

  /// Reads the retained records it needs and subscribes; throws InitializationException. The
  /// pauses of reconfigure_bridge() follow the clock (the real one when none is given); the
  /// reporter waits grant_wait for a stick's write access.
  explicit CloudConnectionService(std::shared_ptr<utils::Clock> clock = nullptr,
                                  std::chrono::milliseconds grant_wait = LogGenerator::GRANT_WAIT);

  /// Reports readiness, then runs the reporter's loop on its own thread and waits for it.
  void run();

  void on_registration_state(const std::string& topic, const nlohmann::json& payload);
  void on_recent_devices(const std::string& topic, const nlohmann::json& payload);
  /// Runs the configurator, then publishes, after PULSE_DELAY, the connection state false and,
  /// PULSE_LENGTH later, true.
  void reconfigure_bridge();
  /// "registered" or "unregistered".
  std::string registration_state_text();

 private:
  std::vector<std::string> configurator_arguments();

  std::shared_ptr<utils::Clock> clock;
  std::string serial_number;
  std::string tenant_id;
  std::vector<std::string> recent_devices;
  std::mutex devices_mutex;
  bool registered = false;
  std::mutex registration_mutex;
  LogGenerator reporter;
};

}  // namespace kx::gateway
