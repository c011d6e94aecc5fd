/*
 * Declares the XML-RPC implementation of ICycler: one client for a master, an override of every
 * ICycler operation, and two public execute overloads for raw calls. Calls that name a cycler go
 * through the overload taking that identifier, which can turn a lost connection into
 * IxuConnectionException. The private helpers build the parameter arrays. Warnings from the reply
 * conversions pass through warned before they reach warn.
 */
#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <set>
#include <string>

#include "cycler_records.hpp"
#include "kx/device/cycler/cycler_device.hpp"
#include "kx/device/xmlrpc/timed_call.hpp"

namespace kx::device::cycler {

/// The master cycler over XML-RPC: every operation is one call (two on the vanished-cycler path).
class XmlRpcCycler : public ICycler {
 public:
  // The timeout bounds each call together with the list read that may follow it; an empty warn
  // drops every refusal.
  XmlRpcCycler(const std::string& host, unsigned short port,
               std::chrono::milliseconds timeout = xmlrpc::CALL_TIMEOUT, ValueWarning warn = {});
  ~XmlRpcCycler() override;

  // Calls with no cycler check. The reply must be valid and of kind expected, else
  // CyclerResponseException; other failures become CyclerSilentException or
  // CyclerConnectionException.
  XmlRpc::XmlRpcValue execute(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                              const XmlRpc::XmlRpcValue& params);
  // Same as the other overload, plus a getCyclerList read after a connection failure while time is
  // left; throws IxuConnectionException if cycler is no longer listed.
  XmlRpc::XmlRpcValue execute(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                              const std::string& cycler, const XmlRpc::XmlRpcValue& params);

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
  // Both execute overloads end here; the deadline goes to the client, so a call and its list read
  // can share one.
  XmlRpc::XmlRpcValue execute_until(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                                    const XmlRpc::XmlRpcValue& params, std::chrono::steady_clock::time_point deadline);
  // Builds the parameters [cycler, block]; cycler_call sends [cycler] alone.
  XmlRpc::XmlRpcValue block_call(const std::string& method, XmlRpc::XmlRpcValue::Type expected,
                                 const std::string& cycler, int block);
  XmlRpc::XmlRpcValue cycler_call(const std::string& method, XmlRpc::XmlRpcValue::Type expected,
                                  const std::string& cycler);

  xmlrpc::Client client;
  ValueWarning warn;
  // Texts already given to warn; the shown code only ever adds to it.
  std::set<std::string> warned;
  /// What the conversions leave out, told to warn once per text.
  records::Refused refused;
};

}  // namespace kx::device::cycler
