/*
 * Holds a process-wide running flag under a mutex. end clears the flag and wakes every
 * wait_for_end caller, and restart sets it again. notify_readiness reports readiness to systemd
 * and returns true only when sd_notify sent the message.
 */
#include "kx/gateway/program_status.hpp"

#include <systemd/sd-daemon.h>

namespace kx::gateway {

ProgramStatus& ProgramStatus::get_instance() {
  static ProgramStatus instance;
  return instance;
}

bool ProgramStatus::notify_readiness() { return ::sd_notify(0, "READY=1") > 0; }

bool ProgramStatus::is_running() const { return running; }

void ProgramStatus::end() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
  }
  condition.notify_all();
}

void ProgramStatus::wait_for_end() {
  std::unique_lock<std::mutex> lock(mutex);
  condition.wait(lock, [this] { return !running; });
}

void ProgramStatus::restart() {
  std::lock_guard<std::mutex> lock(mutex);
  running = true;
}

}  // namespace kx::gateway
