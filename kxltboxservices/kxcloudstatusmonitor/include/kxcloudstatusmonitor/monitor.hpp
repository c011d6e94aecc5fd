#pragma once

#include <optional>
#include <string_view>

#include "kxltbox/connection.hpp"
#include "kxltbox/result.hpp"

/// Follows the bridge unit's journal and publishes whether the bridge to the cloud is connected.
namespace kxcloudstatusmonitor {

inline constexpr std::string_view CONNECTION_STATE_TOPIC = "com/korvalune/gateway/cloud/connection_state";
inline constexpr std::string_view CLIENT_NAME = "cloud_status_monitor";

/// True for the bridge's CONNACK line, false for its local subscription on the cloud-facing
/// topics, nothing for any other line. A line with both counts as CONNACK.
std::optional<bool> classify_line(std::string_view line);

/// Publishes {"connected":<flag>} retained on the connection-state topic.
kxltbox::Result<void> publish_connection_state(const kxltbox::connection::MqttClientHandle& connection,
                                               bool connected);

/// The whole program; returns its exit status.
int monitor_bridge_connection();

}  // namespace kxcloudstatusmonitor
