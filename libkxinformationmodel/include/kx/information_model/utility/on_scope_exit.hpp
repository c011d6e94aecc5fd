#pragma once

#include <deque>
#include <functional>

namespace kx::information_model::utility {

/// Runs registered functions when the scope ends, the last registered first and the
/// constructor's function last. An empty or throwing function ends the program.
class OnScopeExit {
 public:
  explicit OnScopeExit(std::function<void()>&& function);
  OnScopeExit(OnScopeExit&& other) noexcept;
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;
  OnScopeExit& operator=(OnScopeExit&&) = delete;
  ~OnScopeExit();

  /// Registers a function to run before those registered so far.
  OnScopeExit& operator+=(std::function<void()>&& function);
  /// Drops every registered function without calling it; later registrations run as usual.
  void dismiss();

 private:
  std::deque<std::function<void()>> functions;
};

}  // namespace kx::information_model::utility
