#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway {

/// Service id of the collector's process logger and broker connection.
inline constexpr std::string_view LOGGER_SERVICE_ID = "logger";
/// Cloud topics of this box: CLOUD_COMMAND_PREFIX + serial number + suffix.
inline constexpr std::string_view CLOUD_COMMAND_PREFIX = "korvalune/cmd/";
inline constexpr std::string_view SUFFIX_LOG_UPLOAD_REQUEST = "/deviceLogUpload/req";
/// Followed by the command id and SUFFIX_COMMAND_RESPONSE.
inline constexpr std::string_view SUFFIX_COMMAND_RESPONSE_PREFIX = "/commandResponse/";
inline constexpr std::string_view SUFFIX_COMMAND_RESPONSE = "/resp";
/// Name under which the file logger is registered with spdlog.
inline constexpr std::string_view FILE_LOGGER_NAME = "kx_logger";
/// Directory of the log files (a box path, opened through system_path).
inline constexpr std::string_view LOG_DIRECTORY = "/data/log";
/// gateway.log, gateway.1.log (next older) ... gateway.5.log (oldest).
inline constexpr std::string_view LOG_FILE_STEM = "gateway";
inline constexpr std::string_view LOG_FILE_EXTENSION = "log";
inline constexpr std::size_t LOG_FILE_MAX_SIZE = 102400;
inline constexpr std::size_t LOG_FILES_ROTATED = 5;
/// Directory template of the upload files; deliberately outside KX_ROOT.
inline constexpr std::string_view UPLOAD_DIRECTORY_TEMPLATE = "/tmp/kxlogger-upload-XXXXXX";

/// The log collector: writes every log record published on the live-log topics to the rotating log
/// files, answers history queries and uploads the stored lines on the cloud's request.
///
/// Every callback runs on the dispatch thread of the process connection ("logger"), one message at
/// a time, so the files are never read while a record is written.
class Logger {
 public:
  /// Registers the file logger "kx_logger" and subscribes the live-log records, the history
  /// command and the system information. When the file logger cannot be set up, writes "could not
  /// setup logger: <reason>" to standard error and subscribes nothing.
  Logger();
  /// Removes the subscriptions this object made, then drops every registered spdlog logger.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::string get_serial_number() const;
  void set_serial_number(const std::string& serial_number);

  /// Checks one record and writes its line through "kx_logger"; refused records are logged.
  void handle_log_record(const std::string& topic, const nlohmann::json& record);
  /// {"command":"get_history", ...} runs publish_log_entries; anything else is ignored.
  void handle_log_command(const std::string& topic, const nlohmann::json& payload);
  /// Learns the serial number from the first usable system information record and subscribes the
  /// upload requests of this box. A serial number holding "/", "+", "#" or a control character is
  /// refused ("invalid serial number <serial as JSON>") and the record is waited for again.
  void handle_system_info(const std::string& topic, const nlohmann::json& payload);
  /// Writes the stored lines into a fresh private file, PUTs it to the request's "uploadUrl" with
  /// curl and answers on the command-response topic of the request's "commandId".
  void handle_log_upload(const std::string& topic, const nlohmann::json& request);

  /// Every stored line, oldest file first: gateway.5.log down to gateway.1.log, then gateway.log;
  /// missing files are skipped. Of a file larger than LOG_FILE_MAX_SIZE only the lines starting
  /// within its last LOG_FILE_MAX_SIZE bytes are read (with a warning).
  std::vector<std::string> read_log_lines() const;
  /// Publishes every stored line that has the line shape as an entry on the history topic.
  void publish_log_entries() const;
  /// Writes every stored line followed by "\n" into a new file "kxdevice<serial>.log" (mode 0600) in
  /// a new directory made from UPLOAD_DIRECTORY_TEMPLATE (mode 0700); its path, or empty on failure
  /// (nothing is left behind then).
  std::optional<std::string> create_upload_file() const;
  /// Removes the upload file and its directory.
  static void remove_upload_file(const std::string& path);

 private:
  std::string serial_number;
  mutable std::mutex serial_mutex;
  // Filters subscribed by this object; touched by the constructor, the dispatch thread and the
  // destructor, under subscriptions_mutex.
  std::vector<std::string> subscriptions;
  std::mutex subscriptions_mutex;

  void subscribe(const std::string& filter, void (Logger::*handler)(const std::string&, const nlohmann::json&));
};

/// The curl argument vector of one upload: a PUT of the file with only the HTTP status code on
/// standard output; the URL is passed only as the value of --url, limited to http and https,
/// without globbing and with bounded connect, stall and total times.
std::vector<std::string> upload_command(const std::string& file, const std::string& url);

/// True for a serial number that can stand in a topic level and a file name: no "/", "+", "#",
/// and no control character (NUL included).
bool is_valid_serial_number(std::string_view serial_number);
/// True for a non-empty command id without "/", "+", "#" and NUL.
bool is_valid_command_id(std::string_view command_id);

}  // namespace kx::gateway
