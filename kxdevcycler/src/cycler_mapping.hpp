#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kx/device/cycler/cycler.hpp"
#include "kx/gateway/date_time_converter.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::gateway {

/// Message and event priority of one cycler error number.
struct CyclerErrorDefinition {
  std::string message;
  information_model::symbol_list::PRIORITY priority;
};

/// Every error number the cycler reports, with its message and priority.
extern const std::map<int, CyclerErrorDefinition> CYCLER_ERROR_DEFINITIONS;

/// Unit class of a block; master_suffix for the blocks of a cycler that can act as master.
extern const std::string CYCLER_UNIT_CLASS;
extern const std::string CYCLER_MASTER_SUFFIX;

/// A power-failure error ("1450" or "1451") stamped at most 15 s before the cycler's clock now.
bool is_recent_power_failure_error(const device::cycler::TimePoint& now, const device::cycler::CyclerError& error);

/// The entries of current that are not in known: both walked in ascending id order, equal ids
/// matched one for one; the result keeps the order of current.
std::vector<device::cycler::CyclerError> new_errors(const std::vector<device::cycler::CyclerError>& known,
                                                    const std::vector<device::cycler::CyclerError>& current);

/// The model of every cycler behind one master: a device per cycler, a unit per block, and the
/// events of the master's error list. Works on the model, the cyclers and the real-time data only;
/// the caller holds the tree lock.
class CyclerMapping {
 public:
  /// master: the master's serial number as checked by the caller. Reads the cycler list and the
  /// errors already present, which count as reported except the power-failure errors of the last
  /// 15 s.
  CyclerMapping(device::cycler::ICycler& device, std::string master, std::shared_ptr<spdlog::logger> log);

  const std::string& master_serial_number() const { return master; }
  /// The remembered cycler list, without identifiers that cannot name a device.
  const device::cycler::CyclerList& cyclers() const { return remembered; }
  const std::vector<device::cycler::CyclerError>& known_errors() const { return known; }

  /// Devices and units of the remembered cyclers, one pass, then the persistence and the model's
  /// logic and events.
  void build(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             RealTimeData& real_time, const PersistenceActivation& activate_persistence);
  /// One running pass.
  void pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
            RealTimeData& real_time);

  /// A device per cycler of the list (identifier order), a unit per block (list order).
  void build_model(information_model::pattern::System& system, RealTimeData& real_time,
                   const device::cycler::CyclerList& list);
  information_model::pattern::unit::Unit build_unit(information_model::pattern::System& system,
                                                    RealTimeData& real_time, const std::string& cycler, int block);
  information_model::pattern::component::Device build_device(
      information_model::pattern::System& system, const std::string& cycler,
      const std::vector<information_model::AbsolutePath>& unit_paths);
  /// One event per error that appeared in the master's error list since the last call.
  void raise_error_events(information_model::pattern::System& system, information_model::event::IEventDAO& events);

 private:
  /// The list without identifiers that are no model Name, each warned about once.
  device::cycler::CyclerList proper_cyclers(const device::cycler::CyclerList& list);
  /// " Block 64" / " Block 32" when the cycler lists exactly two blocks (read afresh), else empty.
  std::string block_suffix(const std::string& cycler, int block);
  /// The event of one new error; a code without digits or without an entry only logs a warning.
  void report(information_model::pattern::System& system, information_model::event::IEventDAO& events,
              const DateTimeConverter& converter, const device::cycler::CyclerError& error);
  /// The device of the cycler named by serial, or the master's when there is none.
  information_model::AbsolutePath error_context(information_model::pattern::System& system,
                                                const std::string& serial);

  device::cycler::ICycler& device;
  std::shared_ptr<spdlog::logger> log;
  std::string master;
  device::cycler::CyclerList remembered;
  std::vector<device::cycler::CyclerError> known;
  std::set<std::string> warned_identifiers;
};

}  // namespace kx::gateway
