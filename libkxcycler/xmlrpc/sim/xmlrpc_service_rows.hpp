#pragma once

// Header-only, for the GoogleTest tests of the XML-RPC device services: a family's running passes
// over its link to the simulator, for the service rows of testsupport's fault matrix. The model
// lives in memory and the mapping's warnings go into a ring buffer.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <variant>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "kx/gateway/real_time_data.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "xmlrpc_fault_rows.hpp"

namespace kx::device::xmlrpc::sim {

/// Lost: the family's exception of a lost device; the others end a pass as unexpected.
template <typename Client, typename Lost>
class XmlRpcPasses : public testsupport::fault_matrix::Service {
 public:
  XmlRpcPasses(XmlRpcSimulator& simulator, const MatrixFamily<Client>& family, std::chrono::milliseconds timeout,
               const std::string& serial)
      : relay_link(simulator, family, std::make_shared<std::atomic<long long>>(0), timeout,
                   std::chrono::milliseconds(300)),
        real_time(serial) {}

  testsupport::fault_matrix::Link& link() override { return relay_link; }

  testsupport::fault_matrix::Outcome pass() override {
    using testsupport::fault_matrix::Ended;
    const std::lock_guard<information_model::pattern::System> lock(system);
    try {
      run();
    } catch (const Lost& e) {
      return {Ended::lost, e.what()};
    } catch (const std::exception& e) {
      return {Ended::unexpected, std::string(typeid(e).name()) + ": " + e.what()};
    }
    return {Ended::own, ""};
  }

  std::size_t warnings() const override {
    std::size_t lines = 0;
    for (const std::string& line : sink->last_formatted()) lines += line.rfind("warning ", 0) == 0 ? 1 : 0;
    return lines;
  }

  /// A pass makes some fifty calls, none of them late.
  std::chrono::milliseconds pass_deadline() const override { return relay_link.timeout() * 5; }

  /// A real-time entry's value: good while it holds one, otherwise bad with the value it last
  /// held (nothing goes out while it holds none).
  testsupport::fault_matrix::Item entry(const std::string& key, double served) {
    namespace fm = testsupport::fault_matrix;
    auto last = std::make_shared<double>(served);
    return {key,
            [this, key, last] {
              const auto& value = real_time.entry(key).value;
              if (!value) return fm::Sample{fm::Quality::bad, *last};
              *last = std::get<double>(*value);
              return fm::Sample{fm::Quality::good, *last};
            },
            [served](double value) { return value == served; }};
  }

 protected:
  /// One running pass of the family's mapping (the model's lock is held).
  virtual void run() = 0;

  Client& device() { return relay_link.device(); }
  std::shared_ptr<spdlog::logger> logger(const std::string& name) const {
    auto made = std::make_shared<spdlog::logger>(name, sink);
    made->set_pattern("%l %v");
    return made;
  }

  XmlRpcLink<Client> relay_link;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  information_model::pattern::System system;
  gateway::RealTimeData real_time;
  testsupport::RecordingEvents events;
};

}  // namespace kx::device::xmlrpc::sim
