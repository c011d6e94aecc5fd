/*
 * wait_for polls a condition every 5 ms until it holds or the deadline passes, then checks it once
 * more.
 */
#include "kx/testsupport/wait.hpp"

#include <thread>

namespace kx::testsupport {

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kx::testsupport
