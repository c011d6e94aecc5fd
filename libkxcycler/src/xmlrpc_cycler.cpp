/*
 * Implements the cycler interface as XML-RPC calls to a master device. Each operation builds its
 * parameter array, calls execute, and converts the reply with an as cast or a records conversion.
 * execute_until maps the client's outcome and the reply's kind to the library's exception types.
 * The execute that takes a cycler identifier adds a getCyclerList read when such a call loses its
 * connection, to tell a vanished cycler from a lost master. The refused callback built in the
 * constructor reports what the conversions leave out, once per text.
 */
#include "xmlrpc_cycler.hpp"

namespace kx::device::cycler {

using Type = XmlRpc::XmlRpcValue::Type;
using Value = XmlRpc::XmlRpcValue;

namespace {

// Builds a one-element array holding the identifier; callers add the block or the name at index 1.
Value parameters(const std::string& first) {
  Value params;
  params[0] = first;
  return params;
}

// Binds the reply returned by a call and copies T out while that temporary still lives; execute
// has already checked the kind.
template <typename T>
T as(Value&& value) {
  return static_cast<T&>(value);
}

}  // namespace

CyclerException::~CyclerException() = default;
CyclerConnectionException::~CyclerConnectionException() = default;
CyclerSilentException::~CyclerSilentException() = default;
CyclerResponseException::~CyclerResponseException() = default;
IxuConnectionException::~IxuConnectionException() = default;
CyclerError::~CyclerError() = default;

XmlRpcCycler::XmlRpcCycler(const std::string& host, unsigned short port, std::chrono::milliseconds timeout,
                           ValueWarning warn)
    : client(host, port, timeout), warn(std::move(warn)) {
  // A text is remembered only when warn is set, since && stops before the insert. Each distinct
  // text reaches warn once for the life of this object, so a repeated reply with the same fault
  // stays quiet.
  refused = [this](const std::string& field, const std::string& cause) {
    const std::string text = "ignoring " + field + ": " + cause;
    if (this->warn && warned.insert(text).second) this->warn(text);
  };
}

XmlRpcCycler::~XmlRpcCycler() = default;

Value XmlRpcCycler::execute(const std::string& method, const Type& expected, const Value& params) {
  // The deadline is fixed here, before the call, from the client's own timeout.
  return execute_until(method, expected, params, std::chrono::steady_clock::now() + client.call_timeout());
}

Value XmlRpcCycler::execute_until(const std::string& method, const Type& expected, const Value& params,
                                  std::chrono::steady_clock::time_point deadline) {
  Value result;
  // Each outcome maps to one of the family's exceptions; a reply must still pass the check below.
  switch (client.call(method, params, result, deadline)) {
    case xmlrpc::Outcome::reply:
      break;
    case xmlrpc::Outcome::malformed:
      throw CyclerResponseException();
    case xmlrpc::Outcome::silent:
      throw CyclerSilentException();
    case xmlrpc::Outcome::fault:  // taken like a lost device: its code and text are not looked at
    case xmlrpc::Outcome::failed:
      throw CyclerConnectionException();
  }
  // An absent result or another kind, e.g. a string where an int was asked for, throws
  // CyclerResponseException with no detail.
  if (!result.valid() || result.getType() != expected) throw CyclerResponseException();
  return result;
}

Value XmlRpcCycler::execute(const std::string& method, const Type& expected, const std::string& cycler,
                            const Value& params) {
  // The call and the list read that tells a vanished cycler from a lost master share one
  // deadline: a master that let the call run out of time is not asked again.
  const auto deadline = std::chrono::steady_clock::now() + client.call_timeout();
  try {
    return execute_until(method, expected, params, deadline);
  } catch (const CyclerConnectionException&) {
    // If the time is already used up, the original exception leaves with no second call.
    if (std::chrono::steady_clock::now() >= deadline) throw;
    // If this read fails, or its reply is of the wrong kind, that exception propagates in place of
    // the original.
    Value reply = execute_until("getCyclerList", Value::TypeStruct, Value(), deadline);
    // The identifier is missing from the list: the cycler vanished while the master still
    // answered.
    if (records::cycler_list_from(reply, refused).count(cycler) == 0) throw IxuConnectionException();
    // The cycler is still listed, so the original connection exception is rethrown.
    throw;
  }
}

Value XmlRpcCycler::cycler_call(const std::string& method, Type expected, const std::string& cycler) {
  return execute(method, expected, cycler, parameters(cycler));
}

// Parameters are [cycler, block], e.g. getStatus with CYC000000002 and 0.
Value XmlRpcCycler::block_call(const std::string& method, Type expected, const std::string& cycler, int block) {
  Value params = parameters(cycler);
  params[1] = block;
  return execute(method, expected, cycler, params);
}

// Master-wide calls use the execute without an identifier, so their failures never lead to the
// list read.
int XmlRpcCycler::get_standby_state() { return as<int>(execute("getStandByState", Value::TypeInt, Value())); }

std::string XmlRpcCycler::get_serial_number() {
  return as<std::string>(execute("getSerialNumber", Value::TypeString, Value()));
}

TimePoint XmlRpcCycler::get_date() {
  Value reply = execute("getDate", Value::TypeDateTime, Value());
  return records::time_point_of(reply);
}

CyclerList XmlRpcCycler::get_cycler_list() {
  Value reply = execute("getCyclerList", Value::TypeStruct, Value());
  return records::cycler_list_from(reply, refused);
}

std::vector<std::string> XmlRpcCycler::get_program_list() {
  Value reply = execute("getProgramList", Value::TypeArray, Value());
  return records::program_list_from(reply, refused);
}

std::vector<CyclerError> XmlRpcCycler::get_error_list() {
  Value reply = execute("getErrorList", Value::TypeArray, Value());
  return records::error_list_from(reply, refused);
}

std::string XmlRpcCycler::get_device_type(const std::string& cycler) {
  // Returns the int model number as decimal text, e.g. 3664 gives "3664" and -7 gives "-7".
  return std::to_string(as<int>(cycler_call("getDeviceType", Value::TypeInt, cycler)));
}

// The call carries an empty identifier, and after a lost connection the list read looks for that
// empty identifier.
std::string XmlRpcCycler::get_device_type() { return get_device_type(std::string()); }

std::string XmlRpcCycler::get_device_name(const std::string& cycler) {
  return as<std::string>(cycler_call("getDeviceName", Value::TypeString, cycler));
}

std::string XmlRpcCycler::get_device_name() { return get_device_name(std::string()); }

std::string XmlRpcCycler::get_software_version(const std::string& cycler) {
  return as<std::string>(cycler_call("getSoftwareVersion", Value::TypeString, cycler));
}

std::string XmlRpcCycler::get_nickname(const std::string& cycler) {
  return as<std::string>(cycler_call("getUserDefinedName", Value::TypeString, cycler));
}

bool XmlRpcCycler::set_nickname(const std::string& cycler, const std::string& name) {
  Value params = parameters(cycler);
  params[1] = name;
  // Returns the device's own boolean, so a refusal comes back as false rather than as an
  // exception.
  return as<bool>(execute("setUserDefinedName", Value::TypeBoolean, cycler, params));
}

ValidationInfo XmlRpcCycler::get_validation_info(const std::string& cycler) {
  // The returned value goes straight into validation_info_from, where a member of the wrong kind
  // throws with its name.
  return records::validation_info_from(cycler_call("getValidationInfo", Value::TypeStruct, cycler));
}

ValidationInfo XmlRpcCycler::get_selftest_info(const std::string& cycler) {
  return records::validation_info_from(cycler_call("getSelftestInfo", Value::TypeStruct, cycler));
}

int XmlRpcCycler::get_cycler_state(const std::string& cycler, const int& block) {
  // Each of the three state getters makes its own getStatus call. This one maps the number through
  // cycler_state_of, while get_process_state returns it unchanged.
  return records::cycler_state_of(as<int>(block_call("getStatus", Value::TypeInt, cycler, block)));
}

int XmlRpcCycler::get_process_state(const std::string& cycler, const int& block) {
  return as<int>(block_call("getStatus", Value::TypeInt, cycler, block));
}

int XmlRpcCycler::get_active_program_state(const std::string& cycler, const int& block) {
  return records::active_program_state_of(as<int>(block_call("getStatus", Value::TypeInt, cycler, block)));
}

double XmlRpcCycler::get_block_temperature(const std::string& cycler, const int& block) {
  return as<double>(block_call("getBlockTemperature", Value::TypeDouble, cycler, block));
}

double XmlRpcCycler::get_block_target_temperature(const std::string& cycler, const int& block) {
  return as<double>(block_call("getBlockTargetTemperature", Value::TypeDouble, cycler, block));
}

double XmlRpcCycler::get_lid_temperature(const std::string& cycler, const int& block) {
  return as<double>(block_call("getLidTemperature", Value::TypeDouble, cycler, block));
}

double XmlRpcCycler::get_lid_target_temperature(const std::string& cycler, const int& block) {
  return as<double>(block_call("getLidTargetTemperature", Value::TypeDouble, cycler, block));
}

int XmlRpcCycler::get_lid_status(const std::string& cycler, const int& block) {
  return as<int>(block_call("getLidStatus", Value::TypeInt, cycler, block));
}

int XmlRpcCycler::get_lid_controller_status(const std::string& cycler, const int& block) {
  return as<int>(block_call("getLidRunStatus", Value::TypeInt, cycler, block));
}

int XmlRpcCycler::get_block_controller_status(const std::string& cycler, const int& block) {
  return as<int>(block_call("getBlockRunStatus", Value::TypeInt, cycler, block));
}

std::vector<int> XmlRpcCycler::get_program_status(const std::string& cycler, const int& block) {
  Value reply = block_call("getProgramStatus", Value::TypeArray, cycler, block);
  // Non-int elements are dropped and told under the method's name.
  return records::int_list_from(reply, "getProgramStatus", refused);
}

std::string XmlRpcCycler::get_current_program_name(const std::string& cycler, const int& block) {
  return as<std::string>(block_call("getCurrentProgramName", Value::TypeString, cycler, block));
}

std::string XmlRpcCycler::get_remaining_program_runtime(const std::string& cycler, const int& block) {
  return as<std::string>(block_call("getRemainingProgramRuntime", Value::TypeString, cycler, block));
}

std::string XmlRpcCycler::get_remaining_step_runtime(const std::string& cycler, const int& block) {
  return as<std::string>(block_call("getRemainingStepRuntime", Value::TypeString, cycler, block));
}

TimePoint XmlRpcCycler::get_program_start_time(const std::string& cycler, const int& block) {
  // Read like getDate: as local time, clamped to the epoch.
  Value reply = block_call("getProgramStartTime", Value::TypeDateTime, cycler, block);
  return records::time_point_of(reply);
}

}  // namespace kx::device::cycler
