#pragma once

#include "kxltbox/connection.hpp"
#include "kxltbox/result.hpp"

/// What every lightweight service does towards the service manager.
namespace kxltbox::service {

/// Sends "READY=1\n" in one datagram to the socket named by $NOTIFY_SOCKET and removes the
/// variable from the environment. Nothing to do (success) when it is not set. Fails with the
/// system's reason when the variable cannot be removed, the path is longer than 107 bytes, the
/// socket cannot be made or connected, or the datagram is not sent whole.
Result<void> notify_ready();

/// Starts a detached watcher that ends the process with status 1 and "Error: MQTT connection
/// closed" on standard error once the connection's event loop has ended (it never reconnects).
void exit_when_connection_ends(const connection::MqttClientHandle& connection);

}  // namespace kxltbox::service
