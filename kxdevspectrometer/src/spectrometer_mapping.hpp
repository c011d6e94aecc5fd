#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "kx/device/spectrometer/spectrometer.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/reading.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/gateway/utils/clock.hpp"
#include "kx/information_model/event/event.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::gateway {

/// Recurring-task result of each self-test result code the instrument knows (0 to 5).
extern const std::map<device::spectrometer::ISpectrometer::SelftestResult,
                      information_model::symbol_list::RECURRING_TASK_RESULT>
    SELFTEST_TO_TASK_RESULT;

/// Unit class of the spectrometer's unit.
extern const std::string SPECTROMETER_UNIT_CLASS;

/// Largest difference between the instrument's and the gateway's clock that raises nothing.
inline constexpr std::chrono::seconds CLOCK_TOLERANCE{60};

/// The events the service raises itself, stamped now: the clock difference (on the device's
/// Time), a method loaded or unloaded (on the unit's active program name).
information_model::event::Event create_time_difference_event(information_model::pattern::component::Device& device);
information_model::event::Event create_method_loaded_event(information_model::pattern::unit::Unit& unit,
                                                           const std::string& method);
information_model::event::Event create_method_unloaded_event(information_model::pattern::unit::Unit& unit,
                                                             const std::string& method);

/// No method loaded: Idle, empty name, every reading but the state marked not connected,
/// TotalSteps 0.
void clear_active_program(information_model::pattern::unit::ActiveProgram& program);
/// The method loaded: Idle, its name, one step; name, step index and steps marked good.
void set_active_program(information_model::pattern::unit::ActiveProgram& program, const std::string& method);

/// The time-difference event into events when the two readings differ by more than
/// CLOCK_TOLERANCE.
void check_clock(device::spectrometer::TimePoint instrument, std::chrono::system_clock::time_point gateway,
                 information_model::pattern::component::Device& device, information_model::event::IEventDAO& events);

/// The spectrometer's information model: built once on "start", then kept in step with the
/// instrument by one pass per call. It works on the model, the instrument and the real-time data
/// only; the caller holds the tree lock. A connection failure of a call that may be missing from
/// older firmware is warned about once per process and leaves the rest of its block undone.
class SpectrometerMapping {
 public:
  /// nickname_reported: the service's metadata and device information follow the instrument's
  /// name; clock: the gateway's clock for the clock check.
  SpectrometerMapping(device::spectrometer::ISpectrometer& device, std::shared_ptr<spdlog::logger> log,
                      std::shared_ptr<utils::Clock> clock, std::function<void(const std::string&)> nickname_reported);

  /// Device, modules, unit, functions, tasks, the clock check and one pass, then the persistence
  /// and the model's logic and events.
  void build(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             RealTimeData& real_time, const PersistenceActivation& activate_persistence);
  /// One running pass: names, clock offset, temperature control, loaded method, tasks, each
  /// through the writer. A reply of the wrong kind, or from the clock offset on a method that
  /// older firmware lacks, ends the pass: every value the rest of it would have written is bad,
  /// and the quantity whose reply it was is warned about once per cause (a missing method once
  /// per process).
  void pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
            RealTimeData& real_time);

  /// Writes a name written into the model to the instrument (runs on the writer's thread).
  void on_update_nickname(const information_model::pattern::Var<std::string>& name, const std::string& previous);
  /// "method not supported by device firmware", once per process whichever thread comes first.
  void warn_unsupported_method();
  /// Runs step, a read of the quantity (named in the warning) that writes no model value; a
  /// reply of the wrong kind ends it, warned about once per cause until it is read well again.
  void tolerate_bad_reply(const std::string& quantity, const std::function<void()>& step);

  const std::string& loaded_method() const { return loaded; }

 private:
  /// The failed reading an exception stands for: a reply of the wrong kind; with
  /// methods_may_be_missing also a connection failure (warned by warn_unsupported_method).
  std::optional<ReadingFailure> classify(std::exception_ptr failure, bool methods_may_be_missing);
  /// A kinetic model whose build left out its function: the model's PathNotFoundException.
  void check_not_kinetic(information_model::pattern::unit::Unit& unit);
  void build_temperature_function(information_model::pattern::unit::Unit& unit, RealTimeData& real_time);
  void build_fluorescence_module(information_model::pattern::component::Device& device);
  void update_temperature(ReadingPart& part, information_model::pattern::unit::Unit& unit, RealTimeData& real_time);
  void update_loaded_method(ReadingPart& part, information_model::pattern::unit::Unit& unit,
                            information_model::event::IEventDAO& events);
  /// The qualities of the active program's presentation of the method still loaded.
  void keep_active_program(information_model::pattern::unit::ActiveProgram& program);
  void update_tasks(ReadingPart& part, information_model::pattern::component::Device& device);
  /// The task's name when it can name a task that the build registered; otherwise the warning
  /// "ignoring <kind> '<name>'" once per kind and name, and nothing.
  std::optional<information_model::Name> task_name(information_model::pattern::component::Device& device,
                                                   const std::string& kind, const std::string& name,
                                                   const std::string& suffix, bool registered);

  device::spectrometer::ISpectrometer& device;
  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<utils::Clock> clock;
  std::function<void(const std::string&)> nickname_reported;
  /// The serial number of the first pass: the element name of the device and the unit.
  std::optional<std::string> serial;
  std::string loaded;
  /// Every value of the passes goes through it.
  ReadingWriter writer{log, "spectrometer"};
  /// The self-test and calibration tasks the last pass wrote (the build's before the first).
  std::vector<information_model::Name> selftest_tasks;
  std::vector<information_model::Name> calibration_tasks;
  std::atomic<bool> unsupported_method_reported{false};
  std::set<std::pair<std::string, std::string>> ignored;
};

}  // namespace kx::gateway
