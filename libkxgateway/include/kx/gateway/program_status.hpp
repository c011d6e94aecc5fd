#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kx::gateway {

/// The run state of the process: running from creation until end(); only reset_process_state
/// sets it back. Also tells the service manager when the program is ready.
class ProgramStatus {
 public:
  /// The process instance (created thread-safely on first use).
  static ProgramStatus& get_instance();

  virtual ~ProgramStatus() = default;
  ProgramStatus(const ProgramStatus&) = delete;
  ProgramStatus& operator=(const ProgramStatus&) = delete;

  /// Sends "READY=1" to the service manager's socket named by $NOTIFY_SOCKET (left set).
  /// False outside a service-manager environment or when sending fails.
  bool notify_readiness();
  /// Lock-free; callable from any thread.
  bool is_running() const;
  /// Ends the running state and wakes every thread in wait_for_end().
  void end();
  /// Blocks until end() has been called; returns at once when it already was.
  void wait_for_end();
  /// Running again (see reset_process_state); nothing may wait for the end then.
  void restart();

 private:
  ProgramStatus() = default;

  std::atomic<bool> running{true};
  std::mutex mutex;
  std::condition_variable condition;
};

}  // namespace kx::gateway
