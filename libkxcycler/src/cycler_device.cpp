/*
 * Implements the cycler library's entry point. open_cycler builds the XML-RPC transport,
 * optionally with a call timeout and a warning callback, and returns it as an ICycler.
 * CyclerDevice owns one ICycler and forwards every interface operation to it unchanged. It also
 * keeps a downcast pointer to the XML-RPC transport, which execute needs and which is null for any
 * other implementation. The record helpers are member wrappers around the free functions in
 * records.
 */
#include "kx/device/cycler/cycler_device.hpp"

#include "cycler_records.hpp"
#include "xmlrpc_cycler.hpp"

namespace kx::device::cycler {

// Each overload only constructs the transport; the device is first contacted on the first
// operation.
std::unique_ptr<ICycler> open_cycler(const std::string& host, const unsigned short& port) {
  return std::make_unique<XmlRpcCycler>(host, port);
}

std::unique_ptr<ICycler> open_cycler(const std::string& host, const unsigned short& port,
                                     std::chrono::milliseconds call_timeout) {
  return std::make_unique<XmlRpcCycler>(host, port, call_timeout);
}

std::unique_ptr<ICycler> open_cycler(const std::string& host, const unsigned short& port,
                                     std::chrono::milliseconds call_timeout, ValueWarning warn) {
  // The callback is moved into the transport, which then owns it.
  return std::make_unique<XmlRpcCycler>(host, port, call_timeout, std::move(warn));
}

// Goes through open_cycler, so on this path xmlrpc is always non-null.
CyclerDevice::CyclerDevice(const std::string& host, const unsigned short& port)
    : CyclerDevice(open_cycler(host, port)) {}

// implementation is declared before xmlrpc, so it is already set when the cast runs. The parameter
// shadows the member, which is why the cast reads this->implementation. The cast yields null for
// any other ICycler, and xmlrpc borrows from the owned object.
CyclerDevice::CyclerDevice(std::unique_ptr<ICycler> implementation)
    : implementation(std::move(implementation)), xmlrpc(dynamic_cast<XmlRpcCycler*>(this->implementation.get())) {}

CyclerDevice::~CyclerDevice() = default;

XmlRpcCycler& CyclerDevice::transport() const {
  // Execute on a non-XML-RPC implementation fails as a connection error rather than dereferencing
  // null.
  if (xmlrpc == nullptr) throw CyclerConnectionException();
  return *xmlrpc;
}

XmlRpc::XmlRpcValue CyclerDevice::execute(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                                          const XmlRpc::XmlRpcValue& params) {
  return transport().execute(method, expected, params);
}

XmlRpc::XmlRpcValue CyclerDevice::execute(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                                          const std::string& cycler, const XmlRpc::XmlRpcValue& params) {
  // The re-check of the cycler list after a failure happens inside the transport, not here.
  return transport().execute(method, expected, cycler, params);
}

// Keeps no state; the result depends only on the argument.
TimePoint CyclerDevice::clamp_to_epoch_min(const TimePoint& time) const { return records::clamp_to_epoch_min(time); }

DateValidationInfo CyclerDevice::extract_date_validation_info(XmlRpc::XmlRpcValue& record) const {
  return records::date_validation_from(record);
}

ProgramsValidationInfo CyclerDevice::extract_programs_validation_info(XmlRpc::XmlRpcValue& record) const {
  return records::programs_validation_from(record);
}

// The record is taken by value and moved on, so the caller's value is left untouched.
ValidationInfo CyclerDevice::make_info_tuple(XmlRpc::XmlRpcValue record) const {
  return records::validation_info_from(std::move(record));
}

// clang-format off
int CyclerDevice::get_standby_state() { return implementation->get_standby_state(); }
// Each forwarding method passes its arguments unchanged and lets the implementation's exceptions
// through. They use implementation directly rather than transport(), so they work with any
// ICycler, and they require a non-null implementation.
std::string CyclerDevice::get_serial_number() { return implementation->get_serial_number(); }
TimePoint CyclerDevice::get_date() { return implementation->get_date(); }
CyclerList CyclerDevice::get_cycler_list() { return implementation->get_cycler_list(); }
std::vector<std::string> CyclerDevice::get_program_list() { return implementation->get_program_list(); }
std::vector<CyclerError> CyclerDevice::get_error_list() { return implementation->get_error_list(); }
std::string CyclerDevice::get_device_type(const std::string& cycler) { return implementation->get_device_type(cycler); }
// Forwards to the implementation's own no-argument overload rather than passing an empty
// identifier here.
std::string CyclerDevice::get_device_type() { return implementation->get_device_type(); }
std::string CyclerDevice::get_device_name(const std::string& cycler) { return implementation->get_device_name(cycler); }
std::string CyclerDevice::get_device_name() { return implementation->get_device_name(); }
std::string CyclerDevice::get_software_version(const std::string& cycler) { return implementation->get_software_version(cycler); }
std::string CyclerDevice::get_nickname(const std::string& cycler) { return implementation->get_nickname(cycler); }
// The implementation's result is returned as is.
bool CyclerDevice::set_nickname(const std::string& cycler, const std::string& name) { return implementation->set_nickname(cycler, name); }
ValidationInfo CyclerDevice::get_validation_info(const std::string& cycler) { return implementation->get_validation_info(cycler); }
ValidationInfo CyclerDevice::get_selftest_info(const std::string& cycler) { return implementation->get_selftest_info(cycler); }
int CyclerDevice::get_cycler_state(const std::string& cycler, const int& block) { return implementation->get_cycler_state(cycler, block); }
int CyclerDevice::get_process_state(const std::string& cycler, const int& block) { return implementation->get_process_state(cycler, block); }
int CyclerDevice::get_active_program_state(const std::string& cycler, const int& block) { return implementation->get_active_program_state(cycler, block); }
double CyclerDevice::get_block_temperature(const std::string& cycler, const int& block) { return implementation->get_block_temperature(cycler, block); }
double CyclerDevice::get_block_target_temperature(const std::string& cycler, const int& block) { return implementation->get_block_target_temperature(cycler, block); }
double CyclerDevice::get_lid_temperature(const std::string& cycler, const int& block) { return implementation->get_lid_temperature(cycler, block); }
double CyclerDevice::get_lid_target_temperature(const std::string& cycler, const int& block) { return implementation->get_lid_target_temperature(cycler, block); }
int CyclerDevice::get_lid_status(const std::string& cycler, const int& block) { return implementation->get_lid_status(cycler, block); }
int CyclerDevice::get_lid_controller_status(const std::string& cycler, const int& block) { return implementation->get_lid_controller_status(cycler, block); }
int CyclerDevice::get_block_controller_status(const std::string& cycler, const int& block) { return implementation->get_block_controller_status(cycler, block); }
std::vector<int> CyclerDevice::get_program_status(const std::string& cycler, const int& block) { return implementation->get_program_status(cycler, block); }
std::string CyclerDevice::get_current_program_name(const std::string& cycler, const int& block) { return implementation->get_current_program_name(cycler, block); }
std::string CyclerDevice::get_remaining_program_runtime(const std::string& cycler, const int& block) { return implementation->get_remaining_program_runtime(cycler, block); }
std::string CyclerDevice::get_remaining_step_runtime(const std::string& cycler, const int& block) { return implementation->get_remaining_step_runtime(cycler, block); }
TimePoint CyclerDevice::get_program_start_time(const std::string& cycler, const int& block) { return implementation->get_program_start_time(cycler, block); }
// clang-format on

}  // namespace kx::device::cycler
