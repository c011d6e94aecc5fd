/*
 * Runs the log collector. The constructor builds a file logger over a rotating sink, registers it
 * with spdlog by name, and subscribes member handlers on the logger connection. Live records are
 * checked and written through that registered logger. System info messages supply the serial
 * number once, after which the info subscription gives way to one for upload requests. Every
 * subscribed filter is kept in subscriptions under subscriptions_mutex, and the destructor removes
 * them all before dropping the spdlog loggers. If the sink cannot be set up, nothing is subscribed
 * and the object stays idle.
 */
#include "kx/kxlogger/logger.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "kx/gateway/connection.hpp"
#include "kx/kxlogger/log_line.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxlogger/rotating_log_file_sink.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "logger_connection.hpp"

namespace kx::gateway {

namespace {

// The name is built on the first call. The constructor registers the logger under it and
// handle_log_record looks the logger up by it, so both go through this one function.
const std::string& file_logger_name() {
  static const std::string name(FILE_LOGGER_NAME);
  return name;
}

}  // namespace

Connection& detail::logger_connection() {
  return Connection::get_instance(std::string(LOGGER_SERVICE_ID), system_path(MQTT_CONFIG_PATH));
}

Logger::Logger() {
  try {
    // The sink constructor throws spdlog_ex when the directory cannot be created or the current
    // file cannot be opened; the catch below takes it.
    auto sink = std::make_shared<RotatingLogFileSink>(
        system_path(LOG_DIRECTORY), std::string(LOG_FILE_STEM), std::string(LOG_FILE_EXTENSION),
        LOG_FILE_MAX_SIZE, LOG_FILES_ROTATED);
    auto file_logger = std::make_shared<spdlog::logger>(file_logger_name(), std::move(sink));
    // The line is formed by check_log_record; the sink adds only the newline.
    file_logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    // Records below info, such as debug and trace, are dropped at this level, so flushing at info
    // flushes after every line that is written.
    file_logger->set_level(spdlog::level::info);
    file_logger->flush_on(spdlog::level::info);
    // Registration lets handle_log_record find the logger by name; spdlog throws spdlog_ex if the
    // name is already registered, which also lands in the catch below.
    spdlog::register_logger(file_logger);
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "could not setup logger: %s\n", e.what());
    // Returning before the subscriptions leaves the process running with no handlers, so nothing
    // is written or answered.
    return;
  }
  subscribe(std::string(TOPIC_LOG_LIVE) + "/#", &Logger::handle_log_record);
  subscribe(std::string(TOPIC_LOG_CMD), &Logger::handle_log_command);
  subscribe(messages::system::Info::get_static_topic(), &Logger::handle_system_info);
}

Logger::~Logger() {
  // Callbacks capture this object. A callback running meanwhile may still subscribe (the upload
  // topic), so repeat until nothing is left; removal waits for a running dispatch to end.
  for (;;) {
    std::vector<std::string> filters;
    {
      std::lock_guard<std::mutex> lock(subscriptions_mutex);
      filters.swap(subscriptions);
    }
    if (filters.empty()) {
      break;
    }
    for (const auto& filter : filters) {
      detail::logger_connection().remove_subscription(filter);
    }
  }
  // The registered logger is dropped only after every subscription is gone, since
  // handle_log_record looks it up on each record.
  spdlog::drop_all();
}

void Logger::subscribe(const std::string& filter,
                       void (Logger::*handler)(const std::string&, const nlohmann::json&)) {
  {
    std::lock_guard<std::mutex> lock(subscriptions_mutex);
    // The filter is recorded before the subscription is added, so a destructor running meanwhile
    // still finds and removes it.
    subscriptions.push_back(filter);
  }
  detail::logger_connection().add_subscription(
      filter, [this, handler](const std::string& topic, const nlohmann::json& payload) {
        (this->*handler)(topic, payload);
      });
}

std::string Logger::get_serial_number() const {
  std::lock_guard<std::mutex> lock(serial_mutex);
  return serial_number;
}

void Logger::set_serial_number(const std::string& serial_number) {
  std::lock_guard<std::mutex> lock(serial_mutex);
  this->serial_number = serial_number;
}

void Logger::handle_log_record(const std::string&, const nlohmann::json& record) {
  const CheckedLogRecord checked = check_log_record(record);
  // A rejected record is not written to the file; the reason goes out through MqttLogger instead.
  if (!checked.accepted()) {
    MqttLogger::get()->error(checked.error);
    return;
  }
  // Looked up on every record; the result is null once drop_all has run, and the record is then
  // skipped.
  const auto file_logger = spdlog::get(file_logger_name());
  if (file_logger) {
    file_logger->log(static_cast<spdlog::level::level_enum>(checked.level),
                     spdlog::string_view_t(checked.line.data(), checked.line.size()));
  }
}

void Logger::handle_system_info(const std::string&, const nlohmann::json& payload) {
  const auto info = messages::system::Info::from_json(payload);
  // A payload that does not parse as Info is ignored without a log entry and the subscription
  // stays, so a later valid message is still taken.
  if (!info) {
    return;
  }
  const std::string serial = info->get_serial_number();
  if (!is_valid_serial_number(serial)) {
    MqttLogger::get()->error(
        "invalid serial number " +
        nlohmann::json(serial).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  set_serial_number(serial);
  // Upload requests are subscribed only under the learnt serial number, which is why wildcard
  // characters are refused above.
  subscribe(std::string(CLOUD_COMMAND_PREFIX) + serial + std::string(SUFFIX_LOG_UPLOAD_REQUEST),
            &Logger::handle_log_upload);
  // The serial number is learnt once per process.
  const std::string info_topic = messages::system::Info::get_static_topic();
  // With the info subscription and its filter entry gone, a later Info carrying another serial
  // number is never handled.
  detail::logger_connection().remove_subscription(info_topic);
  std::lock_guard<std::mutex> lock(subscriptions_mutex);
  subscriptions.erase(std::remove(subscriptions.begin(), subscriptions.end(), info_topic),
                      subscriptions.end());
}

bool is_valid_serial_number(std::string_view serial_number) {
  for (const char c : serial_number) {
    const auto byte = static_cast<unsigned char>(c);
    // Slash, plus and hash would change the topic levels or act as MQTT wildcards; bytes below
    // 0x20 and 0x7F are control characters. An empty string passes, since the loop does not run.
    if (c == '/' || c == '+' || c == '#' || byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace kx::gateway
