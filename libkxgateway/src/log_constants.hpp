/*
 * Fixed strings shared by the logging code: the broker settings file path, the root topic of live
 * log records and the member names of each record.
 */
#pragma once

namespace kx::gateway::detail {

inline constexpr const char* MQTT_CONFIG_PATH = "/etc/korvalune/gateway/mqtt.conf";
inline constexpr const char* TOPIC_LOG_LIVE = "com/korvalune/gateway/log/live";
inline constexpr const char* LOG_KEY_MESSAGE = "message";
inline constexpr const char* LOG_KEY_ORIGIN = "origin";
inline constexpr const char* LOG_KEY_SEVERITY = "severity";
inline constexpr const char* LOG_KEY_TIMESTAMP = "timestamp";

}  // namespace kx::gateway::detail
