#pragma once

#include <utility>

namespace kx::gateway {

/// The state a device reported on the previous polling pass, for what happens once on entering a
/// state ("raised on entering", not on every pass that finds it).
template <typename State>
class StateEdge {
 public:
  explicit StateEdge(State initial = State{}) : last(std::move(initial)) {}

  /// Takes this pass's state; true when it differs from the previous one.
  bool update(const State& state) {
    const bool changed = !(state == last);
    last = state;
    return changed;
  }
  /// Takes this pass's state; true when it is target and the previous one was not.
  bool entered(const State& state, const State& target) { return update(state) && state == target; }
  /// The state of the previous pass (before this pass's update).
  const State& previous() const { return last; }

 private:
  State last;
};

}  // namespace kx::gateway
