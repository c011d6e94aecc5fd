#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/common.h>

#include "kxltbox/result.hpp"

namespace spdlog {
class logger;
}

namespace kxltbox::connection {
class MqttClientHandle;
}

/// Log events of the lightweight programs: printed on standard output and published as log
/// records once init_logging has set the layer up; silent before.
namespace kxltbox::logging {

/// Prefix of the live-log topics: <prefix>/<severity>/<origin>.
inline constexpr std::string_view LIVE_LOG_TOPIC = "com/korvalune/gateway/log/live";
/// Error of a second init_logging.
inline constexpr std::string_view ALREADY_SET_UP_ERROR = "Failed to set global subscriber";
/// Appended to a message cut to fit the packet limit.
inline constexpr std::string_view TRUNCATION_MARK = " [truncated]";

/// One log record as the log collector stores it.
struct LogRecord {
  std::string message;
  std::string origin;
  std::string severity;
  std::string timestamp;  // UTC "%Y-%m-%d %H:%M:%S.mmm"
};

/// {"message","origin","severity","timestamp"} in this order.
void to_json(nlohmann::ordered_json& json, const LogRecord& record);

/// "trace", "debug", "info", "warning" and "error"; critical is reported as "error".
std::string level_name(spdlog::level::level_enum level);

/// "%Y-%m-%d %H:%M:%S.mmm" in UTC of seconds and nanoseconds since 1970-01-01 00:00:00 UTC
/// (milliseconds cut, not rounded); nothing for instants outside the years 1 to 9999.
std::optional<std::string> format_timestamp(std::int64_t seconds, std::uint32_t nanoseconds);
std::string format_timestamp(std::chrono::system_clock::time_point time);

/// "<LIVE_LOG_TOPIC>/<severity>/<origin>".
std::string live_log_topic(std::string_view severity, std::string_view origin);

/// Cuts record's message at a UTF-8 boundary and appends TRUNCATION_MARK when its PUBLISH
/// packet on topic would exceed the packet limit. False when even an empty message does not fit.
bool fit_to_packet(const std::string& topic, LogRecord& record);

/// The logger of a module, named by its target (for example "kxtovlogger"); every level passes.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

/// Sets the layer up once per process on connection: starts the detached log thread, which
/// publishes the records in order through publish_json with retain off, and the console
/// formatter. A second call fails with ALREADY_SET_UP_ERROR. When the handle's mutex is
/// poisoned, the program stops with "id have to be implemented".
Result<void> init_logging(const connection::MqttClientHandle& connection);

}  // namespace kxltbox::logging
