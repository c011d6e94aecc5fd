#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Link between the message templates and the process connection, kept out of line so that message
// headers do not pull in the MQTT client library.
namespace kx::gateway::messages::detail {

/// Publishes the payload on the topic through the process connection (retained or not) and
/// returns the connection's result. Throws when the connection cannot be created.
bool publish(const std::string& topic, const nlohmann::json& payload, bool retained);

/// Publishes an empty retained payload on the topic, which removes the broker's retained value.
bool clear_retained(const std::string& topic);

/// The retained payload of the topic, waiting at most half a second; empty (after a debug log
/// record) when none arrives.
std::optional<nlohmann::json> receive_retained_payload(const std::string& topic);

}  // namespace kx::gateway::messages::detail
