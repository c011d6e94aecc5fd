/*
 * Formats one log record as JSON (message, origin, severity name and a UTC timestamp with
 * milliseconds) and publishes it on the live log topic under the record's severity and the
 * connection's id.
 */
#include "kx/gateway/mqtt_sink.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway::detail {

namespace {

// Now in UTC as "%Y-%m-%d %H:%M:%S.%i" (milliseconds, no zone designator).
std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Milliseconds are split into whole seconds for gmtime_r and the remainder for the fraction, so
  // 5123 ms gives second 5 and ".123".
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(milliseconds % 1000));
  return text;
}

}  // namespace

void publish_log_record(const Connection& connection, const std::string& origin,
                        spdlog::level::level_enum level, std::string_view message) {
  const spdlog::string_view_t level_name = spdlog::level::to_string_view(level);
  // The level's name is copied once because the same text serves both as a record member and as a
  // topic level.
  const std::string severity(level_name.data(), level_name.size());
  const nlohmann::json record = {
      {std::string(LOG_KEY_MESSAGE), std::string(message)},
      {std::string(LOG_KEY_ORIGIN), origin},
      {std::string(LOG_KEY_SEVERITY), severity},
      {std::string(LOG_KEY_TIMESTAMP), utc_timestamp()},
  };
  // Best effort: a live record the client refuses is lost (reporting it would be another record).
  connection.publish(std::string(TOPIC_LOG_LIVE) + "/" + severity + "/" + connection.get_id(),
                     record);
}

void flush_connection(const Connection& connection) { connection.flush(); }

}  // namespace kx::gateway::detail
