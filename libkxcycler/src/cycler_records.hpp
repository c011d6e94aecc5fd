#pragma once

// Conversions of the cycler's XML-RPC replies into the library's records; no traffic. Each
// takes the reply as received and never throws the client library's type error: a reply of
// another kind than the conversion's throws CyclerResponseException; in a list, an element or
// entry of the wrong kind is left out and told to refused; in a validation record, a member of
// the wrong kind throws CyclerResponseException naming it.

#include <xmlrpcpp/XmlRpcValue.h>

#include <functional>
#include <string>
#include <vector>

#include "kx/device/cycler/cycler.hpp"

namespace kx::device::cycler::records {

/// What was left out (method and place) and why (the kind found instead of the kind expected).
using Refused = std::function<void(const std::string& field, const std::string& cause)>;

/// "an int instead of a string": the kind found against the kind expected.
std::string wrong_kind(const XmlRpc::XmlRpcValue& found, XmlRpc::XmlRpcValue::Type expected);

TimePoint clamp_to_epoch_min(const TimePoint& time);
/// A dateTime value as the instant it names in local time, clamped to the epoch; the epoch
/// also when the calendar time cannot be represented.
TimePoint time_point_of(XmlRpc::XmlRpcValue& date_time);
/// "getStatus" number to cycler state 0 to 5, and to active-program state 0 to 3.
int cycler_state_of(int raw);
int active_program_state_of(int raw);

/// A cycler whose blocks are not an array of ints is left out.
CyclerList cycler_list_from(XmlRpc::XmlRpcValue& reply, const Refused& refused);
/// Elements that are not strings are left out.
std::vector<std::string> program_list_from(XmlRpc::XmlRpcValue& reply, const Refused& refused);
/// Elements that are not ints are left out.
std::vector<int> int_list_from(XmlRpc::XmlRpcValue& reply, const std::string& method, const Refused& refused);
/// Entries that are no struct, have a member of the wrong kind, or whose "ErrorId" does not
/// begin with a decimal number of 64 bits are left out.
std::vector<CyclerError> error_list_from(XmlRpc::XmlRpcValue& reply, const Refused& refused);
DateValidationInfo date_validation_from(XmlRpc::XmlRpcValue& record);
ProgramsValidationInfo programs_validation_from(XmlRpc::XmlRpcValue& record);
ValidationInfo validation_info_from(XmlRpc::XmlRpcValue record);

}  // namespace kx::device::cycler::records
