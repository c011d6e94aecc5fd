/*
 * Keeps the live subscriptions in a map from handle text to shared Subscription, guarded by mutex,
 * and resolves subscribed items against the tree. create_subscription admits an entry only below
 * MAX_SUBSCRIPTIONS, sweeping expired entries first when the map is full; remove_expired runs the
 * same sweep on demand. resolve prefers an item kept from an earlier lookup and otherwise looks
 * the path up again.
 */
#include "kx/information_model/opc/subscription_handler.hpp"

#include <algorithm>

#include "kx/information_model/opc/error.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/utility/steady_clock.hpp"

namespace kx::information_model::opc {

// Walks up from the kept item to its root and returns it only when that root is this tree;
// otherwise the path lookup runs, and its PathNotFoundException reaches the caller.
const Item& resolve(const Domain& tree, const SubscriptionItem& item) {
  if (const std::shared_ptr<const Item> kept = item.resolved.lock()) {
    // Still attached to this tree: then nothing on its path changed, as a replaced or removed
    // domain takes its subtree with it.
    const Tree* node = kept.get();
    while (node->get_parent() != nullptr) {
      node = node->get_parent();
    }
    if (node == &tree) {
      return *kept;
    }
  }
  return tree.get_item(item.path, false);
}

std::shared_ptr<Subscription> SubscriptionHandler::create_subscription(std::chrono::milliseconds ping_rate,
                                                                       std::vector<SubscriptionItem> items) {
  // Negative ping rates become 0, and larger ones become MAX_PING_RATE.
  ping_rate = std::clamp(ping_rate, std::chrono::milliseconds(0), MAX_PING_RATE);
  auto subscription = std::make_shared<Subscription>();
  subscription->ping_rate = ping_rate.count();
  subscription->last_refresh = std::chrono::system_clock::time_point();
  subscription->items = std::move(items);

  const std::lock_guard<std::mutex> lock(mutex);
  const auto now = utility::steady_now();
  if (subscriptions.size() >= MAX_SUBSCRIPTIONS) {
    remove_expired_locked(now);
    if (subscriptions.size() >= MAX_SUBSCRIPTIONS) {
      throw Error::E_OUTOFMEMORY;
    }
  }
  // Two subscriptions at one clock reading must not share a handle: count up until it is free.
  auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Example: two subscriptions created at steady reading 1000 get the handles "1000" and "1001".
  while (subscriptions.count(std::to_string(count)) != 0) {
    ++count;
  }
  subscription->handle = std::to_string(count);
  subscription->expiry = now + ping_rate;
  subscriptions[subscription->handle] = subscription;
  return subscription;
}

void SubscriptionHandler::remove_expired() {
  const std::lock_guard<std::mutex> lock(mutex);
  remove_expired_locked(utility::steady_now());
}

// The caller must hold mutex. An entry goes only once its expiry is strictly before now.
void SubscriptionHandler::remove_expired_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = subscriptions.begin(); it != subscriptions.end();) {
    if (it->second->expiry < now) {
      it = subscriptions.erase(it);
    } else {
      ++it;
    }
  }
}

} // namespace kx::information_model::opc
