/*
 * Generates random subscription ids and implements the mutex-guarded client handle. lock() takes
 * the shared mutex through a Guard and refuses it when an earlier Guard was destroyed during stack
 * unwinding, which sets the shared poisoned flag.
 */
#include "kxltbox/connection.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kxltbox::connection {

SubscriptionId SubscriptionId::generate() {
  SubscriptionId id;
  std::size_t filled = 0;
  while (filled < id.value.size()) {
    const ssize_t got = ::getrandom(id.value.data() + filled, id.value.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  // Sets the UUID version and variant bits; the other 122 bits stay random.
  id.value[6] = static_cast<std::uint8_t>((id.value[6] & 0x0F) | 0x40);  // version 4
  id.value[8] = static_cast<std::uint8_t>((id.value[8] & 0x3F) | 0x80);  // variant 10
  return id;
}

std::size_t SubscriptionIdHash::operator()(const SubscriptionId& id) const {
  std::size_t hash = 0;
  for (const std::uint8_t byte : id.bytes()) {
    // Polynomial hash over the 16 bytes; size_t arithmetic wraps on overflow.
    hash = hash * 131 + byte;
  }
  return hash;
}

MqttClientHandle::Guard::Guard(Shared& shared)
    : shared(&shared), lock(shared.mutex), exceptions(std::uncaught_exceptions()) {}

MqttClientHandle::Guard::Guard(Guard&& other) noexcept
    : shared(other.shared), lock(std::move(other.lock)), exceptions(other.exceptions) {
  // The moved-from guard no longer holds the lock and must not poison the mutex.
  other.shared = nullptr;
}

MqttClientHandle::Guard::~Guard() {
  if (shared != nullptr && std::uncaught_exceptions() > exceptions) {
    shared->poisoned = true;
  }
}

MqttClientHandle::MqttClientHandle(std::unique_ptr<MqttClient> client)
    : shared(std::make_shared<Shared>()) {
  shared->client = std::move(client);
}

Result<MqttClientHandle::Guard> MqttClientHandle::lock() const {
  // The lock is taken before the check; on the error path the guard is destroyed normally, which
  // unlocks without poisoning.
  Guard guard(*shared);
  if (shared->poisoned) {
    return Error(std::string(POISONED_ERROR));
  }
  return Result<Guard>(std::move(guard));
}

}  // namespace kxltbox::connection
