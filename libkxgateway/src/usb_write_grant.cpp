/*
 * Borrows USB sticks from another party over MQTT, one request at a time. with_grant publishes an
 * acquire request and waits up to the timeout for on_grant to store the granted sticks and signal
 * the condition variable. The grant and waiting fields are guarded by mutex, while request_mutex
 * keeps whole requests from overlapping. While the work runs, a Lent guard holds the sticks and
 * publishes the release however the work ends. A grant that arrives while nobody waits is released
 * at once.
 */
#include "kx/gateway/usb_write_grant.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

namespace {

void give_back(const std::string& client, const UsbWriteGrant::Sticks& sticks) {
  const messages::usb::Devices release(std::string(TOPIC_USB_RELEASE) + client, sticks);
  MqttLogger::check_published(release.publish(), release.get_topic());
}

// Gives the grant back when the work is over, however it ends.
class Lent {
 public:
  // Lent keeps references, so client and sticks must outlive it; in with_grant both are locals or
  // members that do.
  Lent(const std::string& client, const UsbWriteGrant::Sticks& sticks) : client(client), sticks(sticks) {}
  ~Lent() {
    try {
      give_back(client, sticks);
    } catch (const std::exception&) {
      // Never from a destructor; the publish reports its own failures.
    }
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  const std::string& client;
  const UsbWriteGrant::Sticks& sticks;
};

}  // namespace

UsbWriteGrant::UsbWriteGrant(std::string client_name, std::chrono::milliseconds grant_timeout)
    : client(std::move(client_name)), timeout(grant_timeout) {}

std::string UsbWriteGrant::grant_topic() const { return std::string(TOPIC_USB_AVAILABLE) + client; }

void UsbWriteGrant::on_grant(const nlohmann::json& payload) {
  auto message = messages::usb::Devices::from_json(grant_topic(), payload);
  if (!message) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // waiting is true only from the request until the wait ends, so a grant that comes after a
    // timeout is released below instead of being stored.
    if (waiting) {
      grant = message->get_devices();
      granted.notify_one();
      return;
    }
  }
  // Late for its request: not kept lent.
  give_back(client, message->get_devices());
}

bool UsbWriteGrant::with_grant(const messages::usb::usb_device& stick, const std::function<void(const Sticks&)>& work,
                               std::size_t most_sticks) {
  std::lock_guard<std::mutex> one_request(request_mutex);
  Sticks sticks;
  {
    std::unique_lock<std::mutex> lock(mutex);
    grant.reset();
    waiting = true;
    lock.unlock();
    bool requested = false;
    try {
      const messages::usb::Devices acquire(std::string(TOPIC_USB_ACQUIRE) + client, {stick});
      requested = MqttLogger::check_published(acquire.publish(), acquire.get_topic());
    } catch (...) {
      lock.lock();
      waiting = false;
      throw;
    }
    lock.lock();
    if (!requested) {
      // No grant comes for a request that never left.
      waiting = false;
      return false;
    }
    // The predicate also covers a grant stored before the wait begins, as well as spurious
    // wakeups.
    const bool arrived = granted.wait_for(lock, timeout, [this] { return grant.has_value(); });
    waiting = false;
    if (!arrived) {
      return false;
    }
    sticks = std::move(*grant);
    grant.reset();
  }
  // A grant with no sticks, or with more than most_sticks, is refused and the work does not run.
  if (sticks.empty() || sticks.size() > most_sticks) {
    return false;
  }
  const Lent lent(client, sticks);
  work(sticks);
  return true;
}

}  // namespace kx::gateway
