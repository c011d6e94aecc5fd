#pragma once

// What every pair of event generation shares: the settle-filtered listener, the dated-back
// timestamp, the reading of optional children and the alarm monitors of a function.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx/information_model/event/event.hpp"
#include "kx/information_model/event/generation/event_generation.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/utility/debouncer.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::event::generation::detail {

/// The time of a settle-filtered event: the watched variable's last write set back by the settle
/// time, in nanoseconds.
inline TimePoint settled_time(const pattern::detail::VariableWrapper& watched, std::chrono::milliseconds settle) {
  return watched.get_timestamp() - std::chrono::nanoseconds(settle);
}

/// The child of an optional view; nullptr while the parent or the child is gone or the view was
/// never bound. A child removed and made again under the same name is bound again. Never creates
/// the child.
template <typename T>
T* reach(pattern::Optional<T>& view) {
  return view.has_value() ? &*view : nullptr;
}

/// An optional child as a listener reads it on every write: absent for good when it was absent
/// at registration; otherwise the bound variable while it lives, and after it was removed, a
/// variable made again under its name (absent while there is none). Never creates the child.
/// Cheaper than reaching through the optional view, which looks the child up by path each time.
template <typename X>
class BoundChild {
public:
  explicit BoundChild(pattern::Optional<pattern::Var<X>> view) : view_(std::move(view)) {
    if (pattern::Var<X>* present = reach(view_)) {
      bound_.emplace(*present);
    }
  }

  pattern::Var<X>* get() {
    if (!bound_) {
      return nullptr;
    }
    if (bound_->is_available()) {
      return &*bound_;
    }
    pattern::Var<X>* present = reach(view_);
    if (present == nullptr) {
      return nullptr;
    }
    bound_.emplace(*present);
    return &*bound_;
  }

private:
  pattern::Optional<pattern::Var<X>> view_;
  std::optional<pattern::Var<X>> bound_;
};

/// Whether an optional switch is there and off. An absent switch is an open gate.
inline bool switched_off(BoundChild<bool>& enabled) {
  pattern::Var<bool>* present = enabled.get();
  return present != nullptr && !present->get();
}

/// Hands the event to the store; a refused event is lost.
inline void hand_over(IEventDAO& dao, Event& event, TimePoint timestamp) {
  event.timestamp = timestamp;
  dao.add_event(event);
}

/// Registers under name on watched a listener that, on every write, drops the filter's candidate
/// while gate_closed(data) holds and otherwise feeds the variable's current value to a settle
/// filter. A settled change calls report(data, reported, settled); the first settled value after
/// registration only becomes the reported one. False when the name is taken (that listener stays
/// and this one is discarded).
template <typename T, typename D, typename Gate, typename Report>
bool insert_settled(pattern::Var<T> watched, const std::string& name, std::shared_ptr<D> data,
                    std::chrono::milliseconds settle, Gate gate_closed, Report report) {
  utility::Debouncer<T> filter(
      [data, report](const std::optional<T>& reported, const T& settled) mutable {
        if (reported) {
          report(*data, *reported, settled);
        }
      },
      settle);
  // The listener goes on the variable itself rather than through the typed adapter, which
  // would build a view and convert the previous value on every write. The current value is
  // converted before the gate, where the adapter converted the previous one: both have the
  // variable's fixed type, so the same writes throw.
  return watched.get_variable().insert_on_changed(
      name, [data, filter = std::move(filter), gate_closed](const Variable& variable, const Value&) mutable {
        if constexpr (std::is_same_v<T, Value>) {
          if (gate_closed(*data)) {
            filter.discard_candidate();
            return;
          }
          filter.update(variable.get_value());
        } else {
          const T current = pattern::detail::ValueTraits<T>::from_value(variable.get_value());
          if (gate_closed(*data)) {
            filter.discard_candidate();
            return;
          }
          filter.update(current);
        }
      });
}

/// A gate that never closes.
struct Open {
  template <typename D>
  bool operator()(const D&) const noexcept {
    return false;
  }
};

/// The function of the variant as a function view, and its alarm monitors as views over values:
/// the control function's available "AlarmMonitor" (InapplicablePattern for one of another type)
/// or every alarm monitor of the lid/door function's "Alarms" (PathNotFoundException without it).
struct Monitored {
  pattern::unit::Function function;
  std::vector<pattern::unit::AlarmMonitor<Value>> monitors;
};
Monitored monitors_of(FunctionVariant& function);

/// Calls `visit(function, monitor)` for every alarm monitor of the function, each one even after a
/// call returned true; true when any call did.
template <typename Visit>
bool any_monitor(FunctionVariant& function, Visit visit) {
  Monitored monitored = monitors_of(function);
  bool any = false;
  for (pattern::unit::AlarmMonitor<Value>& monitor : monitored.monitors) {
    any = visit(monitored.function, monitor) || any;
  }
  return any;
}

} // namespace kx::information_model::event::generation::detail
