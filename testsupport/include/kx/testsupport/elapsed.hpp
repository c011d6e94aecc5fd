#pragma once

#include <chrono>

namespace kx::testsupport {

/// How long f took, in whole milliseconds.
template <typename F>
std::chrono::milliseconds elapsed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace kx::testsupport
