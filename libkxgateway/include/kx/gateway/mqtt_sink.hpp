#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace kx::gateway {

class Connection;

namespace detail {

/// Publishes one log record {"message","origin","severity","timestamp"} on
/// <live-log topic>/<level name>/<connection id>; a record the client library refuses is lost.
void publish_log_record(const Connection& connection, const std::string& origin,
                        spdlog::level::level_enum level, std::string_view message);
/// Waits for the connection's pending deliveries.
void flush_connection(const Connection& connection);

}  // namespace detail
}  // namespace kx::gateway

namespace spdlog::sinks {

/// Sink that publishes every record as a JSON log record over the process's MQTT connection.
template <typename Mutex>
class mqtt_sink : public base_sink<Mutex> {
 public:
  /// The connection is not owned; it must outlive the sink.
  mqtt_sink(std::string service_id, kx::gateway::Connection* connection)
      : service_id(std::move(service_id)), connection(connection) {}

  ~mqtt_sink() override {
    if (connection != nullptr) {
      kx::gateway::detail::flush_connection(*connection);
    }
  }

  /// From now on records are dropped: the connection is about to end while loggers holding this
  /// sink may live on.
  void detach() {
    std::lock_guard<Mutex> lock(this->mutex_);
    connection = nullptr;
  }

 protected:
  void sink_it_(const details::log_msg& msg) override {
    if (connection != nullptr) {
      kx::gateway::detail::publish_log_record(*connection, service_id, msg.level,
                                              std::string_view(msg.payload.data(), msg.payload.size()));
    }
  }

  void flush_() override {
    if (connection != nullptr) {
      kx::gateway::detail::flush_connection(*connection);
    }
  }

 private:
  std::string service_id;
  kx::gateway::Connection* connection;
};

}  // namespace spdlog::sinks
