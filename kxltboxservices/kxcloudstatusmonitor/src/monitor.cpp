/*
 * Classifies lines of the bridge unit's journal and turns them into a retained connected flag over
 * MQTT. monitor_bridge_connection opens the connection, routes logging through it, ties the
 * process's end to the connection and publishes false. It then follows "journalctl -f -u
 * mosquitto-bridge" line by line and publishes only when classify_line reports a state different
 * from the last one. It returns 0 once the reader yields no more lines, and 1 after writing any
 * fatal error.
 */
#include "kxcloudstatusmonitor/monitor.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/logger.h>

#include "kxltbox/child_line_reader.hpp"
#include "kxltbox/connection/mqtt_connection.hpp"
#include "kxltbox/fatal_error.hpp"
#include "kxltbox/logging.hpp"
#include "kxltbox/service.hpp"

namespace kxcloudstatusmonitor {

namespace {

using kxltbox::connection::MqttClientHandle;

constexpr std::string_view CONNACK = "Received CONNACK on connection local";
constexpr std::string_view SUBSCRIBE_PREFIX = "Bridge local";
constexpr std::string_view SUBSCRIBE_SUFFIX = " doing local SUBSCRIBE on topic korvalune/";

}  // namespace

std::optional<bool> classify_line(std::string_view line) {
  // CONNACK is tested first, so a line holding both patterns counts as connected.
  if (line.find(CONNACK) != std::string_view::npos) {
    return true;
  }
  const auto prefix = line.find(SUBSCRIBE_PREFIX);
  // The suffix is searched only after the prefix, so the two parts in the other order do not
  // match.
  if (prefix != std::string_view::npos &&
      line.find(SUBSCRIBE_SUFFIX, prefix + SUBSCRIBE_PREFIX.size()) != std::string_view::npos) {
    return false;
  }
  return std::nullopt;
}

kxltbox::Result<void> publish_connection_state(const MqttClientHandle& connection, bool connected) {
  auto guard = connection.lock();
  if (!guard) {
    return guard.error();
  }
  const std::string payload = connected ? R"({"connected":true})" : R"({"connected":false})";
  const kxltbox::Result<void> published =
      guard.value()->publish(std::string(CONNECTION_STATE_TOPIC), true, payload);
  return published;
}

int monitor_bridge_connection() {
  try {
    const MqttClientHandle connection =
        kxltbox::connection::mqtt_connection::MqttConnection::create(std::string(CLIENT_NAME));
    const kxltbox::Result<void> logging = kxltbox::logging::init_logging(connection);
    if (!logging) {
      throw kxltbox::FatalError(logging.error().message());
    }
    kxltbox::service::exit_when_connection_ends(connection);
    const auto log = kxltbox::logging::logger("kxcloudstatusmonitor");
    log->info("Monitoring mosquitto bridge connection...");
    bool connected = false;
    const auto publish = [&](bool state) {
      const kxltbox::Result<void> published = publish_connection_state(connection, state);
      if (!published) {
        throw kxltbox::FatalError("Error publishing connection state", {published.error().message()});
      }
    };
    // The initial false is published before journalctl is started.
    publish(connected);
    kxltbox::ChildLineReader journal("journalctl", {"-f", "-u", "mosquitto-bridge"});
    while (const std::optional<std::string> line = journal.next_line()) {
      const std::optional<bool> state = classify_line(*line);
      // Unclassified lines and repeats of the current state publish nothing.
      if (!state || *state == connected) {
        continue;
      }
      log->info("cloud connection {}", *state ? "established" : "lost");
      publish(*state);
      connected = *state;
    }
  } catch (const kxltbox::FatalError& error) {
    kxltbox::write_fatal_error(error);
    return 1;
  } catch (const std::exception& error) {
    kxltbox::write_fatal_error(kxltbox::FatalError(error.what()));
    return 1;
  }
  return 0;
}

}  // namespace kxcloudstatusmonitor
