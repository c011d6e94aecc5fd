#pragma once

// Cyclers in memory for the mapping tests: every reading is a member the test sets; a per-cycler
// reading of a cycler missing from the list throws IxuConnectionException like the device front.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/device/cycler/cycler.hpp"

namespace kx::device::cycler::test {

class FakeCycler : public ICycler {
 public:
  struct Cycler {
    std::string type = "3664";
    std::string name = "cycler 96";
    std::string software = "4.1.0";
    std::string nickname;
  };

  std::string serial = "CYC000000001";
  TimePoint now = TimePoint(std::chrono::hours(24 * 365 * 54));
  CyclerList list{{"CYC000000001", {0, 1}}};
  std::map<std::string, Cycler> cyclers{{"CYC000000001", {}}};
  std::vector<CyclerError> errors;
  /// Thrown by get_error_list when set.
  bool errors_fail = false;
  std::map<std::string, int> calls;

  int get_standby_state() override { return 0; }
  std::string get_serial_number() override { return count("getSerialNumber"), serial; }
  TimePoint get_date() override { return count("getDate"), now; }
  CyclerList get_cycler_list() override { return count("getCyclerList"), list; }
  std::vector<std::string> get_program_list() override { return {}; }
  std::vector<CyclerError> get_error_list() override {
    count("getErrorList");
    if (errors_fail) {
      throw CyclerConnectionException();
    }
    return errors;
  }
  std::string get_device_type(const std::string& cycler) override { return of(cycler).type; }
  std::string get_device_type() override { return of(serial).type; }
  std::string get_device_name(const std::string& cycler) override { return of(cycler).name; }
  std::string get_device_name() override { return of(serial).name; }
  std::string get_software_version(const std::string& cycler) override { return of(cycler).software; }
  std::string get_nickname(const std::string& cycler) override { return of(cycler).nickname; }
  bool set_nickname(const std::string& cycler, const std::string& name) override {
    of(cycler).nickname = name;
    return true;
  }
  ValidationInfo get_validation_info(const std::string&) override { return {}; }
  ValidationInfo get_selftest_info(const std::string&) override { return {}; }
  int get_cycler_state(const std::string&, const int&) override { return 0; }
  int get_process_state(const std::string&, const int&) override { return 0; }
  int get_active_program_state(const std::string&, const int&) override { return 0; }
  double get_block_temperature(const std::string&, const int&) override { return 25.0; }
  double get_block_target_temperature(const std::string&, const int&) override { return 25.0; }
  double get_lid_temperature(const std::string&, const int&) override { return 105.0; }
  double get_lid_target_temperature(const std::string&, const int&) override { return 105.0; }
  int get_lid_status(const std::string&, const int&) override { return 0; }
  int get_lid_controller_status(const std::string&, const int&) override { return 0; }
  int get_block_controller_status(const std::string&, const int&) override { return 0; }
  std::vector<int> get_program_status(const std::string&, const int&) override { return {0, 0}; }
  std::string get_current_program_name(const std::string&, const int&) override { return ""; }
  std::string get_remaining_program_runtime(const std::string&, const int&) override { return "00:00:00"; }
  std::string get_remaining_step_runtime(const std::string&, const int&) override { return "00:00:00"; }
  TimePoint get_program_start_time(const std::string&, const int&) override { return {}; }

  /// An error of the cycler, stamped age before now.
  CyclerError error(long long id, const std::string& code, std::chrono::seconds age = std::chrono::seconds(60),
                    const std::string& cycler = "CYC000000001") const {
    return CyclerError(0, code, now - age, id, cycler, 0);
  }

 private:
  void count(const std::string& method) { ++calls[method]; }
  Cycler& of(const std::string& cycler) {
    if (list.count(cycler) == 0) {
      throw IxuConnectionException();
    }
    return cyclers[cycler];
  }
};

}  // namespace kx::device::cycler::test
