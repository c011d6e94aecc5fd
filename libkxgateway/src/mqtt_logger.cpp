#include "kx/gateway/mqtt_logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <spdlog/spdlog.h>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_sink.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/exception_text.hpp"

namespace kx::gateway {

std::string MqttLogger::_service_id = std::to_string(::getpid());

namespace {

// Set once the process logger has been destroyed at exit; trivially destructible, so it stays
// readable by threads that still log while the remaining statics are destroyed.
std::atomic<bool> logger_closed{false};

// The one logger instance. Created on first use, after the connection's storage, and therefore
// destroyed at exit before the connection.
struct LoggerSlot {
  // The logging library's registry is made first, so that it is destroyed after the slot, whose
  // logger drops itself from it.
  LoggerSlot() { spdlog::details::registry::instance(); }

  std::mutex mutex;
  std::unique_ptr<MqttLogger> logger;

  ~LoggerSlot() {
    std::unique_ptr<MqttLogger> ending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      logger_closed = true;
      ending = std::move(logger);
    }
  }
};

LoggerSlot& logger_slot() {
  static LoggerSlot slot;
  return slot;
}

// Stands in for the process logger once it is gone: records are dropped.
std::shared_ptr<spdlog::logger> closed_logger() {
  return std::make_shared<spdlog::logger>("closed");
}

}  // namespace

MqttLogger::MqttLogger(const std::string& service_id) {
  _service_id = service_id;
  Connection* connection =
      &Connection::get_instance(service_id, system_path(MQTT_CONFIG_PATH));
  auto sink = std::make_shared<spdlog::sinks::mqtt_sink<std::mutex>>(service_id, connection);
  sink->set_level(spdlog::level::info);
  logger = std::make_shared<spdlog::logger>(service_id, std::move(sink));
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
}

MqttLogger::~MqttLogger() {
  // The registry's copy must not outlive the connection its sink points to.
  if (logger) {
    spdlog::drop(logger->name());
  }
}

MqttLogger& MqttLogger::get_instance(const std::string& service_id) {
  LoggerSlot& slot = logger_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.logger) {
    slot.logger.reset(new MqttLogger(service_id));
  }
  return *slot.logger;
}

void MqttLogger::close_instance() {
  std::unique_ptr<MqttLogger> ending;
  {
    LoggerSlot& slot = logger_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    ending = std::move(slot.logger);
    _service_id = std::to_string(::getpid());
  }
  if (ending) {
    // Outside the lock: the connection's callbacks may log. Copies of the logger held elsewhere
    // drop their records from now on instead of reaching the connection once it has ended.
    ending->logger->flush();
    for (const auto& sink : ending->logger->sinks()) {
      if (auto* mqtt = dynamic_cast<spdlog::sinks::mqtt_sink<std::mutex>*>(sink.get())) {
        mqtt->detach();
      }
    }
  }
  ending.reset();
}

std::shared_ptr<spdlog::logger> MqttLogger::create(const std::string& service_id) {
  if (logger_closed) {
    return closed_logger();
  }
  return get_instance(service_id).get_logger();
}

std::shared_ptr<spdlog::logger> MqttLogger::get() {
  if (logger_closed) {
    return closed_logger();
  }
  LoggerSlot& slot = logger_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.logger) {
    slot.logger.reset(new MqttLogger(_service_id));
  }
  return slot.logger->get_logger();
}

std::shared_ptr<spdlog::logger> MqttLogger::get_logger() const { return logger; }

bool MqttLogger::check_published(bool published, const std::string& topic) {
  if (!published) {
    get()->error("could not publish on '{}'", topic);
  }
  return published;
}

void MqttLogger::end_on_thread_failure(const std::string& name) {
  std::_Exit(log_main_failure("unexpected failure in " + name + ": "));
}

int MqttLogger::log_main_failure(const std::string& prefix) {
  const std::string text = prefix + kx::utils::current_exception_text();
  try {
    std::shared_ptr<spdlog::logger> logger;
    std::string service_id;
    {
      std::lock_guard<std::mutex> lock(logger_slot().mutex);
      if (logger_slot().logger && !logger_closed) {
        logger = logger_slot().logger->get_logger();
        service_id = _service_id;
      }
    }
    if (logger) {
      logger->error(text);
      logger->flush();
      Connection::get_instance(service_id, system_path(MQTT_CONFIG_PATH)).flush();
      return 1;
    }
  } catch (...) {
    // Standard error below.
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace kx::gateway
