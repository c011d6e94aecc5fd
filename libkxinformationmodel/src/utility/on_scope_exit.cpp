/*
 * Runs the stored callbacks when an OnScopeExit is destroyed, newest first, because each one is
 * pushed at the front. dismiss drops them all; a moved-from object keeps none, so only the
 * destination runs them.
 */
#include "kx/information_model/utility/on_scope_exit.hpp"

#include <exception>

namespace kx::information_model::utility {

OnScopeExit::OnScopeExit(std::function<void()>&& function) { functions.push_front(std::move(function)); }

OnScopeExit::OnScopeExit(OnScopeExit&& other) noexcept : functions(std::move(other.functions)) {
  other.functions.clear();
}

OnScopeExit::~OnScopeExit() {
  for (auto& function : functions) {
    // An empty function terminates here rather than throwing std::bad_function_call out of the
    // destructor.
    if (!function) {
      std::terminate();
    }
    function();  // a throwing function leaves a noexcept destructor: std::terminate
  }
}

OnScopeExit& OnScopeExit::operator+=(std::function<void()>&& function) {
  functions.push_front(std::move(function));
  return *this;
}

void OnScopeExit::dismiss() { functions.clear(); }

}  // namespace kx::information_model::utility
