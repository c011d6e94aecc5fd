#pragma once

#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace kx::gateway {

/// The process logger: one spdlog logger whose only sink publishes every record at info level or
/// above as a JSON log record on com/korvalune/gateway/log/live/<level>/<service id>.
class MqttLogger {
 public:
  /// The process logger, built on the first call for this service id; this also creates the
  /// process's MQTT connection from the broker settings file. Every service calls it first.
  static std::shared_ptr<spdlog::logger> create(const std::string& service_id);
  /// The process logger; built with the process id as service id if none exists yet.
  static std::shared_ptr<spdlog::logger> get();
  /// The instance, built on the first call with the given service id.
  static MqttLogger& get_instance(const std::string& service_id);
  /// Drops the process logger and its service id (see reset_process_state); the next use builds a
  /// new one. The connection it publishes through stays.
  static void close_instance();

  std::shared_ptr<spdlog::logger> get_logger() const;

  /// For publications whose loss matters: logs "could not publish on '<topic>'" at error level
  /// when published is false (the client refused the message). Returns published.
  static bool check_published(bool published, const std::string& topic);

  /// Wraps a thread body: any exception that escapes function, std or not, is logged at error as
  /// "unexpected failure in {name}: {text}" (as log_main_failure does, which flushes the
  /// connection). Then with rethrow the program ends with exit code 1 (std::_Exit: the other
  /// threads still run, so no static is destroyed under them); without it the thread ends
  /// normally. A function that returns ends its thread normally. Takes move-only functions too.
  template <typename Function>
  static auto log_unhandled_exceptions(std::string name, Function function, bool rethrow) {
    return [name = std::move(name), function = std::move(function), rethrow]() mutable {
      try {
        function();
      } catch (...) {
        if (rethrow) end_on_thread_failure(name);
        (void)log_main_failure("unexpected failure in " + name + ": ");
      }
    };
  }
  /// Inside catch (...) of a thread body: logs the failure as log_unhandled_exceptions says and
  /// ends the program.
  [[noreturn]] static void end_on_thread_failure(const std::string& name);

  /// For the last handler of a main routine, inside catch (...): logs prefix and the text of the
  /// exception being handled (kx::utils::current_exception_text) at error level through the
  /// process logger, or on standard error when none was created or logging fails, flushes the
  /// connection, and returns 1, the exit code.
  static int log_main_failure(const std::string& prefix = "unexpected failure: ");

  ~MqttLogger();
  MqttLogger(const MqttLogger&) = delete;
  MqttLogger& operator=(const MqttLogger&) = delete;

 private:
  explicit MqttLogger(const std::string& service_id);

  static std::string _service_id;
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace kx::gateway
