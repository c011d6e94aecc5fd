#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "kx/information_model/event/event_dao.hpp"

namespace kx::gateway {

class DeviceInformation;

/// The event store of a running device that also sends every event the store accepted, under
/// the number the store gave it, to "korvalune/events/<serial>/deviceEvent" while the device
/// information says registered. A document the connection refuses (its queue full, or no broker
/// connection) waits and is sent again, in order and before newer ones, at the next event, as soon
/// as the connection's queue has a place, and at the latest every resend period; at most
/// MAX_UNSENT wait, the oldest dropped with a warning beyond that.
class MqttEventDAO : public information_model::event::EventDAO {
 public:
  static constexpr std::size_t MAX_UNSENT = 1000;

  MqttEventDAO(std::optional<std::string> backup_file, std::optional<unsigned> backup_every,
               std::optional<std::chrono::seconds> backup_period, std::optional<unsigned> max_events,
               std::shared_ptr<DeviceInformation> device_information,
               std::chrono::milliseconds resend_period = std::chrono::milliseconds(100));
  ~MqttEventDAO() override;

  /// Queues the event (which numbers it), then sends it with that number when registered. False
  /// without device information, or when the store refused the event (nothing is sent then).
  bool add_event(const information_model::event::Event& event) override;

  /// Documents refused by the client and not yet sent.
  std::size_t unsent_count() const;

  /// The deviceEvent document of the event under the given number.
  static nlohmann::json to_device_event(const information_model::event::Event& event, std::int64_t id,
                                        const std::string& tenant_id);
  /// "Informational", "Notice", "Warning", "Alert" or "Error".
  static std::string severity_of(information_model::symbol_list::PRIORITY priority);

 private:
  struct Unsent;
  // Sends the waiting documents in order until the client refuses one; callers hold unsent_mutex.
  void send_unsent();
  void resend_loop();

  std::atomic<bool> overflow_reported{false};
  std::shared_ptr<DeviceInformation> device_information;
  const std::chrono::milliseconds resend_period;
  mutable std::mutex unsent_mutex;
  std::condition_variable resend_wakeup;
  std::deque<Unsent> unsent;
  bool dropping_reported = false;
  // The connection's hand-over count before the attempt it refused last.
  std::uint64_t refused_at = 0;
  bool ending = false;
  // Started at the first refusal.
  std::thread resender;
};

}  // namespace kx::gateway
