#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kx/information_model/event/event_dao.hpp"

namespace kx::gateway {

class DeviceInformation;

/// The event store of a running device that also sends every accepted or refused event to
/// "korvalune/events/<serial>/deviceEvent" while the device information says registered.
class MqttEventDAO : public information_model::event::EventDAO {
 public:
  MqttEventDAO(std::optional<std::string> backup_file, std::optional<unsigned> backup_every,
               std::optional<std::chrono::seconds> backup_period, std::optional<unsigned> max_events,
               std::shared_ptr<DeviceInformation> device_information);
  ~MqttEventDAO() override = default;

  /// Queues the event (which numbers it), then publishes it with that number ("0" when the store
  /// refused it). False without device information, or when the store refused the event.
  bool add_event(const information_model::event::Event& event) override;

  /// The deviceEvent document of the event under the given number.
  static nlohmann::json to_device_event(const information_model::event::Event& event, std::int64_t id,
                                        const std::string& tenant_id);
  /// "Informational", "Notice", "Warning", "Alert" or "Error".
  static std::string severity_of(information_model::symbol_list::PRIORITY priority);

 private:
  std::atomic<bool> overflow_reported{false};
  std::shared_ptr<DeviceInformation> device_information;
};

}  // namespace kx::gateway
