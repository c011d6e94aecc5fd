#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "kx/device/cycler/cycler.hpp"
#include "kx/gateway/date_time_converter.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/reading.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/gateway/utils/clock.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/active_program.hpp"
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

/// Unit state of a block from the cycler state, the active-program state and the block and lid
/// controller statuses.
information_model::symbol_list::UNIT_STATE cycler_unit_state(int cycler_state, int program_state, int block_status,
                                                             int lid_status);

/// The program with the most runs (the first in name order among equals); empty without runs.
std::string most_run_program(const device::cycler::ProgramsValidationInfo& programs);
/// Appends how much of the run-count interval remains, in percent; nothing without runs.
void cycles_readiness(const device::cycler::ProgramsValidationInfo& programs, std::vector<double>& values);
/// Bad at 0, Marginal below 10, Good otherwise.
information_model::symbol_list::OPERATIONAL_READINESS operational_readiness(double smallest);

/// Run-time bookkeeping of the program on one block.
struct ProgramTiming {
  using Tick = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
  /// When the runtime was last advanced (the gateway's clock).
  Tick last_tick{};
  std::chrono::microseconds runtime{0};
  /// Step seen at the last advance; -1 right after the start.
  int step = -1;
};

/// Per cycler identifier and block number.
template <typename T>
using PerBlock = std::map<std::string, std::map<int, T>>;

/// The model of every cycler behind one master: a device per cycler, a unit per block, and the
/// events of the master's error list. Works on the model, the cyclers and the real-time data only;
/// the caller holds the tree lock.
class CyclerMapping {
 public:
  /// master: the master's serial number as checked by the caller. Reads the cycler list and the
  /// errors already present, which count as reported except the power-failure errors of the last
  /// 15 s.
  /// clock: the gateway's wall clock of the program runtimes and the pauses between nickname
  /// writes (the real one when none is given).
  CyclerMapping(device::cycler::ICycler& device, std::string master, std::shared_ptr<spdlog::logger> log,
                std::shared_ptr<utils::Clock> clock = nullptr);

  const std::string& master_serial_number() const { return master; }
  /// The remembered cycler list, without identifiers that cannot name a device.
  const device::cycler::CyclerList& cyclers() const { return remembered; }
  const std::vector<device::cycler::CyclerError>& known_errors() const { return known; }

  /// Devices and units of the remembered cyclers, one running_pass with then, then the
  /// persistence and the model's logic and events (activated again whenever the cycler list
  /// changes).
  void build(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             RealTimeData& real_time, const PersistenceActivation& activate_persistence,
             const std::function<void()>& then = {});
  /// One pass: update_model.
  void pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
            RealTimeData& real_time) {
    update_model(system, events, real_time);
  }
  /// Runs step, a read of the quantity (named in the warning) that writes no model value; a
  /// reply of the wrong kind ends it, warned about once per cause until it is read well again.
  void tolerate_bad_reply(const std::string& quantity, const std::function<void()>& step);
  /// The running hook's pass: pass, then then (the service's own step, tolerating a bad reply);
  /// a secondary cycler that left the master's list ends both ("ixu cycler disconnected..." at
  /// debug level).
  void running_pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
                    RealTimeData& real_time, const std::function<void()>& then = {});
  /// The cycler list reconciled with the model, the error events, then every cycler's device and
  /// units (identifier order, block list order). A reply of the wrong kind leaves out the rest of
  /// that step, device or unit for the pass: every value it would have written is bad, and the
  /// quantity whose reply it was is warned about once per cause.
  void update_model(information_model::pattern::System& system, information_model::event::IEventDAO& events,
                    RealTimeData& real_time);
  /// Removes the cyclers that left the list and builds those that joined it; a cycler whose block
  /// list changed is removed and built again, its program bookkeeping dropped.
  void reconcile_cyclers(information_model::pattern::System& system, information_model::event::IEventDAO& events,
                         RealTimeData& real_time);
  /// Units and devices of the cyclers.
  void remove_cyclers(information_model::pattern::System& system, const device::cycler::CyclerList& list);
  /// State, name, temperatures, lid and active program of one block's unit, each through the
  /// writer.
  void update_unit(information_model::pattern::System& system, RealTimeData& real_time, const std::string& cycler,
                   int block);
  /// Name, recurring tasks, operation cycles, qualification, readiness and clock offset of one
  /// cycler's device.
  void update_device(information_model::pattern::System& system, const std::string& cycler);

  /// The nickname on every cycler and in every device and unit name (the framework's hook).
  void set_nickname_in_uvo(information_model::pattern::System& system, const std::string& nickname);
  /// Up to five attempts, 33 ms apart, to store the nickname on the cycler; a master that let a
  /// call run out of time ends them with its CyclerSilentException.
  void write_nickname(const std::string& cycler, const std::string& nickname);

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
  using ActiveProgram = information_model::pattern::unit::ActiveProgram;

  /// The failures the pass goes on from: a reply of the wrong kind.
  ReadingPart reading_part();
  /// The active-program transitions of one pass, then the qualities of what stands.
  void track_program(ActiveProgram& program, const std::string& cycler, int block, int program_state,
                     bool has_program);
  void mark_program(ActiveProgram& program, information_model::symbol_list::QUALITY quality);
  void start_program(ActiveProgram& program, const std::string& cycler, int block);
  void advance_program(ActiveProgram& program, const std::string& cycler, int block);
  void resume_program(ActiveProgram& program, const std::string& cycler, int block);
  void end_program(ActiveProgram& program, const std::string& cycler, int block);
  /// The current step: the first element of the program status; none when it is empty.
  std::optional<int> current_step(const std::string& cycler, int block);
  /// StepName of the step; bad without one.
  void write_step(ActiveProgram& program, const std::string& cycler, int block, const std::optional<int>& step);
  /// ProgramDuration := runtime + the remaining program runtime; a remaining runtime that is no
  /// duration leaves the estimate as it was, bad.
  void estimate_duration(ActiveProgram& program, const std::string& cycler, int block, std::int64_t runtime_ms);
  ProgramTiming::Tick now() const;

  /// The validation and self-test records into the two recurring tasks, the operation cycles,
  /// the qualification and the readiness.
  void update_tasks(information_model::pattern::component::Device& cycler_device, const std::string& cycler);
  void mark_tasks(information_model::pattern::component::Device& cycler_device,
                  information_model::symbol_list::QUALITY quality);
  void update_calendar_task(const device::cycler::DateValidationInfo& date, bool enabled, int result,
                            const std::string& task, information_model::pattern::component::Device& cycler_device,
                            const std::string& cycler);
  void update_cycles_task(const device::cycler::ProgramsValidationInfo& programs, bool enabled, int result,
                          const std::string& task, information_model::pattern::component::Device& cycler_device,
                          const std::string& cycler);
  void update_total_operation_cycles(const device::cycler::ProgramsValidationInfo& validation,
                                     const device::cycler::ProgramsValidationInfo& selftest,
                                     information_model::pattern::component::Device& cycler_device,
                                     const std::string& cycler);
  /// Appends how much of the calendar interval remains, in percent, for a month interval; a month
  /// count of 0 is warned about and appends nothing.
  void calendar_readiness(const device::cycler::DateValidationInfo& date, std::vector<double>& values,
                          const std::string& task, const std::string& cycler);
  /// The interval in milliseconds; empty (warned) when it is no duration.
  std::optional<std::int64_t> interval_ms(const device::cycler::DateValidationInfo& date, const std::string& task,
                                          const std::string& cycler);
  /// "invalid interval ..." once per cycler and task.
  void warn_interval(const device::cycler::DateValidationInfo& date, const std::string& task,
                     const std::string& cycler);

  void on_update_device_nickname(const std::string& cycler, const std::string& name, const std::string& previous);
  void on_update_unit_nickname(information_model::pattern::System system, const std::string& key,
                               const std::string& name, const std::string& previous);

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
  std::shared_ptr<utils::Clock> clock;
  /// Every value of the passes goes through it.
  ReadingWriter writer{log, "cycler"};
  std::string master;
  device::cycler::CyclerList remembered;
  std::vector<device::cycler::CyclerError> known;
  std::set<std::string> warned_identifiers;
  PersistenceActivation activate_persistence;
  PerBlock<ProgramTiming> program_timings;
  PerBlock<int> previous_program_states;
  PerBlock<bool> program_started;
  /// Whether the block's program duration is a proper estimate.
  PerBlock<bool> estimated;
  /// (cycler, task) pairs warned about an interval that is no duration.
  std::set<std::pair<std::string, std::string>> warned_intervals;
  bool warned_missing_validation_count = false;
  bool warned_missing_total_count = false;
};

}  // namespace kx::gateway
