#pragma once

#include <chrono>
#include <functional>

namespace kx::testsupport {

/// Polls the condition every few milliseconds until it holds or the deadline passes;
/// returns its last result. Tests wait with this, never with a fixed sleep.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace kx::testsupport
