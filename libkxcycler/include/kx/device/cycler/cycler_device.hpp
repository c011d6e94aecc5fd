#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kx/device/cycler/cycler.hpp"

namespace kx::device::cycler {

class XmlRpcCycler;

/// The transport for a master cycler at host and port: the XML-RPC client (10 s per call, the
/// client library's default request path). Does not contact the device.
std::unique_ptr<ICycler> open_cycler(const std::string& host, const unsigned short& port);
/// The same with another time per call.
std::unique_ptr<ICycler> open_cycler(const std::string& host, const unsigned short& port,
                                     std::chrono::milliseconds call_timeout);

/// Told, once per transport and text, of a list element or entry of the wrong kind that an
/// operation left out ("ignoring <what>: <kind found> instead of <kind expected>").
using ValueWarning = std::function<void(const std::string& text)>;
/// The same, telling warn of what the lists leave out.
std::unique_ptr<ICycler> open_cycler(const std::string& host, const unsigned short& port,
                                     std::chrono::milliseconds call_timeout, ValueWarning warn);

/// The entry of the cycler library: owns one implementation and forwards every operation to
/// it. Not for concurrent use; separate objects are independent.
class CyclerDevice : public ICycler {
 public:
  /// The XML-RPC transport of open_cycler; no traffic until the first call.
  CyclerDevice(const std::string& host, const unsigned short& port);
  explicit CyclerDevice(std::unique_ptr<ICycler> implementation);
  ~CyclerDevice() override;
  CyclerDevice(const CyclerDevice&) = delete;
  CyclerDevice& operator=(const CyclerDevice&) = delete;

  /// One call to the master; the reply when it has the expected type. CyclerConnectionException
  /// also when the implementation is not the XML-RPC transport.
  XmlRpc::XmlRpcValue execute(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                              const XmlRpc::XmlRpcValue& params);
  /// One call on behalf of a cycler: IxuConnectionException when it failed and a fresh cycler
  /// list lacks the cycler, the call's CyclerConnectionException when it is still listed.
  XmlRpc::XmlRpcValue execute(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                              const std::string& cycler, const XmlRpc::XmlRpcValue& params);

  /// The time point, or the epoch when it lies before it.
  TimePoint clamp_to_epoch_min(const TimePoint& time) const;
  /// The "Date" part of a validation or self-test struct (with its "LastResult").
  DateValidationInfo extract_date_validation_info(XmlRpc::XmlRpcValue& record) const;
  /// The "Programs" part of a validation or self-test struct.
  ProgramsValidationInfo extract_programs_validation_info(XmlRpc::XmlRpcValue& record) const;
  /// The whole record of a validation or self-test struct.
  ValidationInfo make_info_tuple(XmlRpc::XmlRpcValue record) const;

  int get_standby_state() override;
  std::string get_serial_number() override;
  TimePoint get_date() override;
  CyclerList get_cycler_list() override;
  std::vector<std::string> get_program_list() override;
  std::vector<CyclerError> get_error_list() override;
  std::string get_device_type(const std::string& cycler) override;
  std::string get_device_type() override;
  std::string get_device_name(const std::string& cycler) override;
  std::string get_device_name() override;
  std::string get_software_version(const std::string& cycler) override;
  std::string get_nickname(const std::string& cycler) override;
  bool set_nickname(const std::string& cycler, const std::string& name) override;
  ValidationInfo get_validation_info(const std::string& cycler) override;
  ValidationInfo get_selftest_info(const std::string& cycler) override;
  int get_cycler_state(const std::string& cycler, const int& block) override;
  int get_process_state(const std::string& cycler, const int& block) override;
  int get_active_program_state(const std::string& cycler, const int& block) override;
  double get_block_temperature(const std::string& cycler, const int& block) override;
  double get_block_target_temperature(const std::string& cycler, const int& block) override;
  double get_lid_temperature(const std::string& cycler, const int& block) override;
  double get_lid_target_temperature(const std::string& cycler, const int& block) override;
  int get_lid_status(const std::string& cycler, const int& block) override;
  int get_lid_controller_status(const std::string& cycler, const int& block) override;
  int get_block_controller_status(const std::string& cycler, const int& block) override;
  std::vector<int> get_program_status(const std::string& cycler, const int& block) override;
  std::string get_current_program_name(const std::string& cycler, const int& block) override;
  std::string get_remaining_program_runtime(const std::string& cycler, const int& block) override;
  std::string get_remaining_step_runtime(const std::string& cycler, const int& block) override;
  TimePoint get_program_start_time(const std::string& cycler, const int& block) override;

 private:
  XmlRpcCycler& transport() const;

  std::unique_ptr<ICycler> implementation;
  /// The implementation as the XML-RPC transport; null for any other.
  XmlRpcCycler* xmlrpc = nullptr;
};

}  // namespace kx::device::cycler
