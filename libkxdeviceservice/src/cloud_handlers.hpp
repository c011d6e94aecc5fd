#pragma once

namespace kx::gateway {

/// Forgets what the cloud handlers of the process learnt (the registration subscription, the last
/// registration and tenant): the last service has ended and dropped its subscriptions, so a
/// service made after it starts afresh.
void forget_cloud_handlers();

}  // namespace kx::gateway
