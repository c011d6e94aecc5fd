#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model::opc {

struct SubscriptionItem {
  Path path;
  std::optional<std::string> client_item_handle;
  /// The item the path named when subscribed, kept only when no link was on the way; set before
  /// the subscription is entered and never changed.
  std::weak_ptr<const Item> resolved;
};

/// The item of a subscription: the one kept when subscribed while it is still in the tree,
/// otherwise the path resolved again (PathNotFoundException when it does not resolve). The
/// caller holds the tree's lock.
const Item& resolve(const Domain& tree, const SubscriptionItem& item);

/// A polled subscription; expiry, last_refresh and answered are guarded by the registry's mutex.
struct Subscription {
  std::int64_t ping_rate = 0;
  std::string handle;
  std::chrono::steady_clock::time_point expiry;
  std::chrono::system_clock::time_point last_refresh;
  std::vector<SubscriptionItem> items;
  /// The quality and limit of each item as the last poll answered it (good and none before the
  /// first; empty while all are), so that a poll also reports a variable whose quality alone
  /// changed.
  std::vector<std::pair<symbol_list::QUALITY, symbol_list::LIMIT>> answered;
};

/// The live subscriptions of one server, by handle.
class SubscriptionHandler {
public:
  /// At most this many live subscriptions; beyond it create_subscription throws E_OUTOFMEMORY.
  static constexpr std::size_t MAX_SUBSCRIPTIONS = 256;
  /// The ping rate is clamped to 0 .. one hour.
  static constexpr std::chrono::milliseconds MAX_PING_RATE{3600000};

  /// A new subscription with a handle of its own and the given items, expiring after the
  /// (clamped) ping rate.
  std::shared_ptr<Subscription> create_subscription(std::chrono::milliseconds ping_rate,
                                                    std::vector<SubscriptionItem> items = {});

  /// Removes every subscription whose expiry lies before now (the sweep before each request).
  void remove_expired();

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Subscription>> subscriptions;

private:
  void remove_expired_locked(std::chrono::steady_clock::time_point now);
};

} // namespace kx::information_model::opc
