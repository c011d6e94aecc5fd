#pragma once

// Cyclers in memory for the mapping tests: every reading is a member the test sets; a per-cycler
// reading of a cycler missing from the list throws IxuConnectionException like the device front.
// Every call is counted by its XML-RPC method name.

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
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
    ValidationInfo validation;
    ValidationInfo selftest;
  };
  struct Block {
    int cycler_state = 0;
    int program_state = 0;
    int block_status = 0;
    int lid_controller = 0;
    int lid = 0;
    double block_temperature = 25.0;
    double lid_temperature = 105.0;
    std::vector<int> program_status{0, 0};
    std::string program;
    std::string remaining = "PT0S";
    TimePoint start{};
  };

  std::string serial = "CYC000000001";
  // Must lie far enough after the clock's epoch that error() can subtract an age from it.
  TimePoint now = TimePoint(std::chrono::hours(24 * 365 * 54));
  CyclerList list{{"CYC000000001", {0, 1}}};
  // A listed cycler with no entry here still answers, because of() inserts a default Cycler on
  // first use.
  std::map<std::string, Cycler> cyclers{{"CYC000000001", {}}};
  // Filled lazily: block() or any block reading creates a default Block for a pair not yet
  // present.
  std::map<std::pair<std::string, int>, Block> blocks;
  std::vector<CyclerError> errors;
  /// Thrown by get_error_list when set.
  bool errors_fail = false;
  /// Listed, but gone for their own calls (they left between the list read and the call).
  std::set<std::string> gone;
  /// setUserDefinedName answers false when set.
  bool refuse_nicknames = false;
  /// Methods that fail instead of answering, each with what throws.
  std::map<std::string, std::function<void()>> failing;
  /// The same for the calls of one cycler only (method, identifier).
  std::map<std::pair<std::string, std::string>, std::function<void()>> failing_for;
  std::map<std::string, int> calls;
  /// Every setUserDefinedName as "cycler name".
  std::vector<std::string> stored_names;

  // Tests call this before the code under test to set readings, since operator[] creates the
  // entry.
  Block& block(const std::string& cycler, int number) { return blocks[{cycler, number}]; }

  // Not counted and not subject to failing, like get_program_list and the target and step-runtime
  // readers below.
  int get_standby_state() override { return 0; }
  // The comma operator runs count() first, so a failing entry for getSerialNumber throws before
  // serial is returned.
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
  std::string get_device_type(const std::string& cycler) override { return of(cycler, "getDeviceType").type; }
  // The no-argument variants look up serial as a cycler identifier, so they also throw when serial
  // is not listed or is gone.
  std::string get_device_type() override { return of(serial, "getDeviceType").type; }
  std::string get_device_name(const std::string& cycler) override { return of(cycler, "getDeviceName").name; }
  std::string get_device_name() override { return of(serial, "getDeviceName").name; }
  std::string get_software_version(const std::string& cycler) override {
    return of(cycler, "getSoftwareVersion").software;
  }
  std::string get_nickname(const std::string& cycler) override { return of(cycler, "getUserDefinedName").nickname; }
  // of() may throw first. Otherwise the name is recorded in stored_names even when
  // refuse_nicknames makes the call return false, and the nickname is left unchanged.
  bool set_nickname(const std::string& cycler, const std::string& name) override {
    Cycler& entry = of(cycler, "setUserDefinedName");
    stored_names.push_back(cycler + " " + name);
    if (refuse_nicknames) {
      return false;
    }
    entry.nickname = name;
    return true;
  }
  ValidationInfo get_validation_info(const std::string& cycler) override {
    return of(cycler, "getValidationInfo").validation;
  }
  ValidationInfo get_selftest_info(const std::string& cycler) override {
    return of(cycler, "getSelftestInfo").selftest;
  }
  // All three status readers count under getStatus, so one failing["getStatus"] entry breaks all
  // of them.
  int get_cycler_state(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getStatus").cycler_state;
  }
  int get_process_state(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getStatus").cycler_state;
  }
  int get_active_program_state(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getStatus").program_state;
  }
  double get_block_temperature(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getBlockTemperature").block_temperature;
  }
  double get_block_target_temperature(const std::string&, const int&) override { return 25.0; }
  double get_lid_temperature(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getLidTemperature").lid_temperature;
  }
  double get_lid_target_temperature(const std::string&, const int&) override { return 105.0; }
  int get_lid_status(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getLidStatus").lid;
  }
  int get_lid_controller_status(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getLidRunStatus").lid_controller;
  }
  int get_block_controller_status(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getBlockRunStatus").block_status;
  }
  std::vector<int> get_program_status(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getProgramStatus").program_status;
  }
  std::string get_current_program_name(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getCurrentProgramName").program;
  }
  std::string get_remaining_program_runtime(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getRemainingProgramRuntime").remaining;
  }
  std::string get_remaining_step_runtime(const std::string&, const int&) override { return "PT0S"; }
  TimePoint get_program_start_time(const std::string& cycler, const int& number) override {
    return at(cycler, number, "getProgramStartTime").start;
  }

  /// An error of the cycler, stamped age before now.
  CyclerError error(long long id, const std::string& code, std::chrono::seconds age = std::chrono::seconds(60),
                    const std::string& cycler = "CYC000000001") const {
    // Example: with the default age the error is stamped now minus 60 s.
    return CyclerError(0, code, now - age, id, cycler, 0);
  }
  /// The calls counted so far, and forget them.
  std::map<std::string, int> take_calls() {
    // Swapping leaves calls empty, so the next take_calls() reports only calls made after this
    // one.
    std::map<std::string, int> taken;
    taken.swap(calls);
    return taken;
  }

 private:
  // The call is counted before its failure runs, so failed calls still appear in calls.
  void count(const std::string& method) {
    ++calls[method];
    if (const auto failure = failing.find(method); failure != failing.end()) {
      failure->second();
    }
  }
  // Order matters here. The global failure fires first, then the per-cycler failure for (method,
  // cycler), and only then the list and gone check. So an injected exception takes precedence over
  // IxuConnectionException.
  Cycler& of(const std::string& cycler, const std::string& method) {
    count(method);
    if (const auto failure = failing_for.find({method, cycler}); failure != failing_for.end()) {
      failure->second();
    }
    if (list.count(cycler) == 0 || gone.count(cycler) != 0) {
      throw IxuConnectionException();
    }
    return cyclers[cycler];
  }
  // Checks the cycler exactly as the identity readers do, then returns the block, creating a
  // default one for an unknown number.
  Block& at(const std::string& cycler, int number, const std::string& method) {
    of(cycler, method);
    return block(cycler, number);
  }
};

}  // namespace kx::device::cycler::test
