#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace kxltbox::logging {

namespace detail {
class LogQueue;
}

/// The sink that turns every log event into a LogRecord on its live-log topic and puts both on
/// the log queue; the log thread publishes them. Putting never waits.
class MqttLogLayer final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// name: the connection's client id, the records' origin.
  MqttLogLayer(std::shared_ptr<detail::LogQueue> queue, std::string name);
  /// Closes the queue's sending end, which ends the log thread.
  ~MqttLogLayer() override;

  /// Queues the record of one event; when the log thread is gone, writes "Failed to send log
  /// message: sending on a closed channel" to standard error.
  void on_event(const spdlog::details::log_msg& event);

 protected:
  void sink_it_(const spdlog::details::log_msg& event) override { on_event(event); }
  void flush_() override {}

 private:
  std::shared_ptr<detail::LogQueue> queue;
  std::string name;
};

}  // namespace kxltbox::logging
