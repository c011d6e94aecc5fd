#pragma once

// Helpers of the event generation tests: a store that records what it is given, writes repeated
// as a device loop repeats them, and views of the sample model.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/information_model/event/event.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::information_model::event::generation::test {

using namespace std::chrono_literals;

/// Keeps every event it is given, in order; refuses (and forgets) them while refuse is set.
class RecordingEventDAO : public EventDAODummy {
public:
  bool add_event(const Event& event) override {
    ++offered;
    if (refuse) {
      return false;
    }
    events.push_back(event);
    return true;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const Event& event : events) {
      result.push_back(event.message);
    }
    return result;
  }
  std::vector<Event> events;
  bool refuse = false;
  std::size_t offered = 0;
};

/// Repeats the write, as a device loop does, until the condition holds or the deadline passes.
inline bool rewrite_until(const std::function<void()>& write, const std::function<bool()>& condition,
                          std::chrono::milliseconds deadline = 3s) {
  return kx::testsupport::wait_for(
      [&] {
        write();
        return condition();
      },
      deadline);
}

/// Repeats the write for the whole duration, the last time after it has passed (so that the
/// last write comes at least that long after the first, however the test is scheduled).
inline void rewrite_for(const std::function<void()>& write, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    write();
    std::this_thread::sleep_for(2ms);
  }
  write();
}

/// The sample model, with views of its parts.
class SampleModel {
public:
  SampleModel() : model(testing::make_sample_model()) {}

  Domain& root() { return model->get_information_tree(); }
  pattern::unit::Unit unit() { return pattern::unit::Unit(root().get_domain("Units/U1")); }
  /// A function of U1 ("Temp", "Timer", "Lid", "Mix", "Mix/Modes/Heat", ...).
  pattern::unit::Function function(const std::string& path) {
    return pattern::unit::Function(root().get_domain("Units/U1/Functions/" + path));
  }
  pattern::unit::ControlFunction<Value> temp() {
    return pattern::unit::ControlFunction<Value>(root().get_domain("Units/U1/Functions/Temp"));
  }
  pattern::unit::AlarmMonitor<Value> monitor() {
    return pattern::unit::AlarmMonitor<Value>(root().get_domain("Units/U1/Functions/Temp/AlarmMonitor"));
  }
  pattern::unit::LidDoorFunction lid() {
    return pattern::unit::LidDoorFunction(root().get_domain("Units/U1/Functions/Lid"));
  }
  /// The lid's alarm monitor "Open", or a second one, "Unlocked", enabled and without limits,
  /// made on first request.
  pattern::unit::AlarmMonitor<Duration> lid_alarm(const std::string& name) {
    pattern::unit::LidDoorFunction::Alarms alarms = lid().get_alarms();
    if (!alarms.has_alarm_monitor(name)) {
      alarms.put_alarm_monitor(name, pattern::unit::AlarmMonitor<Duration>()).set_enabled(true);
    }
    return alarms.get_alarm_monitor(name);
  }
  Variable& variable(const std::string& path) { return root().get_variable(path); }
  /// The variable below U1's functions.
  Variable& at(const std::string& path) { return variable("Units/U1/Functions/" + path); }

  std::shared_ptr<InformationModel> model;
};

/// Every variable below the domain, depth first in child order.
inline void collect_variables(Tree& node, std::vector<Variable*>& found) {
  for (const ChildEntry& entry : node.get_children()) {
    if (auto* variable = dynamic_cast<Variable*>(entry.tree.get())) {
      found.push_back(variable);
    } else if (dynamic_cast<Domain*>(entry.tree.get()) != nullptr) {
      collect_variables(*entry.tree, found);
    }
  }
}
inline std::vector<Variable*> variables_of(Domain& root) {
  std::vector<Variable*> found;
  collect_variables(root, found);
  return found;
}

/// Writes the value with the hook and the listeners, as every writer does.
inline void write(Variable& variable, const Value& value) { variable.set_value(value, CALLBACK_RESTRAIN::ALL, false); }

/// Rewrites the value until the store has one event more.
inline bool reported(RecordingEventDAO& dao, Variable& variable, const Value& value,
                     std::chrono::milliseconds deadline = 3s) {
  const std::size_t before = dao.events.size();
  return rewrite_until([&] { write(variable, value); }, [&] { return dao.events.size() > before; }, deadline);
}

/// Rewrites the value for more than twice the settle time.
inline void hold(Variable& variable, const Value& value, std::chrono::milliseconds settle) {
  rewrite_for([&] { write(variable, value); }, 2 * settle + 20ms);
}

} // namespace kx::information_model::event::generation::test
