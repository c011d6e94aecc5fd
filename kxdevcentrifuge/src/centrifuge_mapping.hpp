#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "kx/device/centrifuge/centrifuge.hpp"
#include "kx/gateway/reading.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/gateway/state_edge.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::gateway {

/// The centrifuge's information model: built once on "start", then written by one polling pass
/// per call. It only reads the centrifuge and works on the model and the real-time data; the
/// caller holds the tree lock.
class CentrifugeMapping {
 public:
  /// log: where the mapping's own lines go (the process logger in the program; none: spdlog's
  /// default logger).
  explicit CentrifugeMapping(device::centrifuge::ICentrifuge& device, std::shared_ptr<spdlog::logger> log = nullptr);

  /// Device, unit, functions and real-time entries, one pass, then the persistence and the
  /// model's logic and events; std::invalid_argument "Minimum cannot be greater than maximum."
  /// for a reversed temperature range.
  void build(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             RealTimeData& real_time, const PersistenceActivation& activate_persistence);
  /// One polling pass: readings, unit state and an event for a newly reported error.
  void pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
            RealTimeData& real_time);

 private:
  /// Read from the centrifuge at the first use, kept for the life of the mapping.
  const std::string& serial();
  const std::string& type_name();
  void set_temperature_quality(information_model::pattern::unit::Unit& unit,
                               information_model::symbol_list::QUALITY quality);
  /// The centrifuge is refrigerated and its model has the temperature.
  bool has_temperature(information_model::pattern::unit::Unit& unit);
  /// The operation time into the service information (created when missing) with its quality.
  void write_operation_time(information_model::pattern::component::ServiceInformation& service);

  /// What the centrifuge's exception tells of a failed reading: a reply without the field is a
  /// value failure, any other reading without a valid reply a communication failure; none for a
  /// lost centrifuge or another exception.
  static std::optional<ReadingFailure> failure_of(std::exception_ptr failure);
  /// One reading of the centrifuge: its value, or the failure it raised; other exceptions pass on.
  template <typename Read>
  static auto read(Read&& reading) {
    return read_with(std::forward<Read>(reading), &CentrifugeMapping::failure_of);
  }
  /// Runs the part of a pass that writes one quantity. A failed reading ends only that part:
  /// on_bad marks what it writes with the bad quality it is given, and one warning is logged per
  /// quantity and cause. A lost centrifuge passes on.
  void guarded(const std::string& quantity, const std::function<void()>& part,
               const std::function<void(information_model::symbol_list::QUALITY)>& on_bad);

  device::centrifuge::ICentrifuge& device;
  std::shared_ptr<spdlog::logger> log;
  /// The machine's running state of the last pass that could read it.
  bool running = false;
  ReadingWriter bad_values{log, "centrifuge"};
  /// A value of the unit-state list; kept from pass to pass.
  std::int32_t unit_state = 1;
  StateEdge<bool> error_status{false};
  std::optional<std::string> kept_serial;
  std::optional<std::string> kept_type_name;
};

}  // namespace kx::gateway
