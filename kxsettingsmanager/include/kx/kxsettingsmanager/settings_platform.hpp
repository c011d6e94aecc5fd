#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace kx::gateway {

/// What the settings manager asks of the operating system: the system clock, programs run from
/// argument vectors, and the reboot. Tests replace single operations (never set the machine clock).
class SettingsPlatform {
 public:
  virtual ~SettingsPlatform() = default;

  /// Sets the system clock to the calendar seconds (UTC) with zero microseconds; false when the
  /// system refuses.
  virtual bool set_system_clock(std::time_t seconds);
  /// Runs the program without a shell and waits for it: its exit status, -1 when it cannot be
  /// started.
  virtual int run(const std::vector<std::string>& argv);
  /// Writes the file-system buffers to disk and runs "reboot" from PATH; its result is not looked at.
  virtual void reboot();
  /// Opens one system-bus connection and restarts the units in order; a failed restart is passed
  /// over. Throws std::runtime_error when the bus cannot be reached.
  virtual void restart_units(const std::vector<std::string>& units);
};

}  // namespace kx::gateway
