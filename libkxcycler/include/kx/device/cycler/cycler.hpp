#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "kx/device/cycler/exceptions.hpp"

namespace kx::device::cycler {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

/// Identifier of each cycler behind the address to its block numbers, ordered by identifier.
using CyclerList = std::map<std::string, std::vector<int>>;

/// Model numbers of the cyclers that can act as master; compared with get_device_type's text.
inline const std::vector<std::string> MODELS{"3664", "3666", "3669", "3663", "3661", "3665", "3629", "3623"};

/// One entry of the master's error list.
class CyclerError {
 public:
  CyclerError(int source, const std::string& code, const TimePoint& timestamp, const long long& id,
              const std::string& serial, int block_id)
      : source(source), code(code), timestamp(timestamp), id(id), serial(serial), block_id(block_id) {}
  virtual ~CyclerError();
  CyclerError(const CyclerError&) = default;
  CyclerError& operator=(const CyclerError&) = default;

  int get_source() const { return source; }
  /// The cycler's error number as decimal text.
  std::string get_code() const { return code; }
  /// On the cycler's clock.
  TimePoint get_timestamp() const { return timestamp; }
  long long get_id() const { return id; }
  /// Identifier of the cycler that reported the error.
  std::string get_serial() const { return serial; }
  int get_block_id() const { return block_id; }

 private:
  int source;
  std::string code;
  TimePoint timestamp;
  long long id;
  std::string serial;
  int block_id;
};

/// The calendar-based part of a validation or self-test record.
struct DateValidationInfo {
  bool enabled = false;
  /// ISO-8601 duration; "PT0S" when the check is off.
  std::string interval = "PT0S";
  /// Last passed check; the epoch when none is given.
  TimePoint last_date{};
};

/// The run-count-based part of a validation or self-test record; all empty when off.
struct ProgramsValidationInfo {
  bool enabled = false;
  int interval = 0;
  std::map<std::string, int> ran_programs;
  std::map<std::string, int> ran_programs_at;
  std::map<std::string, int> ran_programs_total;
};

/// A validation or self-test record.
struct ValidationInfo {
  /// 0 no result, 1 failed, 2 passed.
  int result = 0;
  ProgramsValidationInfo programs;
  DateValidationInfo date;
};

/// One master cycler at one address and the cyclers attached to it. Every operation asks the
/// device; "cycler" is an identifier from get_cycler_list, "block" one of its block numbers.
/// Failures: CyclerConnectionException (no answer in time, or a fault), CyclerResponseException
/// (a reply of the wrong type); the per-cycler operations throw IxuConnectionException instead
/// when the cycler has left the master's list, which they read within the deadline of the
/// failed call (a master that let the call run out of time is not asked for it).
class ICycler {
 public:
  virtual ~ICycler() = default;

  /// Master's stand-by state as the device reports it.
  virtual int get_standby_state() = 0;
  /// Master's serial number.
  virtual std::string get_serial_number() = 0;
  /// Master's clock; the epoch for a date before 1970 or one that cannot be represented.
  virtual TimePoint get_date() = 0;
  /// Every cycler behind the address with its blocks.
  virtual CyclerList get_cycler_list() = 0;
  /// Names of the programs stored on the master, in its order.
  virtual std::vector<std::string> get_program_list() = 0;
  /// Errors of all cyclers behind the address, in the master's order.
  virtual std::vector<CyclerError> get_error_list() = 0;

  /// Model number as decimal text (compared with MODELS).
  virtual std::string get_device_type(const std::string& cycler) = 0;
  /// get_device_type for the empty identifier.
  virtual std::string get_device_type() = 0;
  /// Model name.
  virtual std::string get_device_name(const std::string& cycler) = 0;
  /// get_device_name for the empty identifier.
  virtual std::string get_device_name() = 0;
  /// Firmware version text.
  virtual std::string get_software_version(const std::string& cycler) = 0;
  /// User-defined name; empty when none is set.
  virtual std::string get_nickname(const std::string& cycler) = 0;
  /// True when the cycler stored the name.
  virtual bool set_nickname(const std::string& cycler, const std::string& name) = 0;
  /// Validation record.
  virtual ValidationInfo get_validation_info(const std::string& cycler) = 0;
  /// Self-test record.
  virtual ValidationInfo get_selftest_info(const std::string& cycler) = 0;

  /// Cycler state 0 to 5.
  virtual int get_cycler_state(const std::string& cycler, const int& block) = 0;
  /// Raw status number.
  virtual int get_process_state(const std::string& cycler, const int& block) = 0;
  /// Active-program state: 0 idle, 1 running, 2 manually paused, 3 waiting for the user.
  virtual int get_active_program_state(const std::string& cycler, const int& block) = 0;
  /// Block temperature, °C.
  virtual double get_block_temperature(const std::string& cycler, const int& block) = 0;
  /// Block target temperature, °C.
  virtual double get_block_target_temperature(const std::string& cycler, const int& block) = 0;
  /// Lid temperature, °C.
  virtual double get_lid_temperature(const std::string& cycler, const int& block) = 0;
  /// Lid target temperature, °C.
  virtual double get_lid_target_temperature(const std::string& cycler, const int& block) = 0;
  /// Lid status as the device reports it.
  virtual int get_lid_status(const std::string& cycler, const int& block) = 0;
  /// Lid controller status as the device reports it.
  virtual int get_lid_controller_status(const std::string& cycler, const int& block) = 0;
  /// Block controller status as the device reports it.
  virtual int get_block_controller_status(const std::string& cycler, const int& block) = 0;
  /// Program status numbers, in order.
  virtual std::vector<int> get_program_status(const std::string& cycler, const int& block) = 0;
  /// Name of the running program; empty when none runs.
  virtual std::string get_current_program_name(const std::string& cycler, const int& block) = 0;
  /// Remaining program time as the device's text.
  virtual std::string get_remaining_program_runtime(const std::string& cycler, const int& block) = 0;
  /// Remaining step time as the device's text.
  virtual std::string get_remaining_step_runtime(const std::string& cycler, const int& block) = 0;
  /// Start of the running program; the epoch when before 1970 or not representable.
  virtual TimePoint get_program_start_time(const std::string& cycler, const int& block) = 0;
};

}  // namespace kx::device::cycler
