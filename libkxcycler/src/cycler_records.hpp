#pragma once

// Conversions of the cycler's XML-RPC replies into the library's records; no traffic. Each
// takes the reply as received and throws XmlRpc::XmlRpcException for a nested value of the
// wrong kind.

#include <xmlrpcpp/XmlRpcValue.h>

#include <string>
#include <vector>

#include "kx/device/cycler/cycler.hpp"

namespace kx::device::cycler::records {

TimePoint clamp_to_epoch_min(const TimePoint& time);
/// A dateTime value as the instant it names in local time, clamped to the epoch; the epoch
/// also when the calendar time cannot be represented.
TimePoint time_point_of(XmlRpc::XmlRpcValue& date_time);
/// "getStatus" number to cycler state 0 to 5, and to active-program state 0 to 3.
int cycler_state_of(int raw);
int active_program_state_of(int raw);

CyclerList cycler_list_from(XmlRpc::XmlRpcValue& reply);
std::vector<std::string> program_list_from(XmlRpc::XmlRpcValue& reply);
std::vector<int> int_list_from(XmlRpc::XmlRpcValue& reply);
/// Entries whose "ErrorId" does not begin with a decimal number of 64 bits are left out.
std::vector<CyclerError> error_list_from(XmlRpc::XmlRpcValue& reply);
DateValidationInfo date_validation_from(XmlRpc::XmlRpcValue& record);
ProgramsValidationInfo programs_validation_from(XmlRpc::XmlRpcValue& record);
ValidationInfo validation_info_from(XmlRpc::XmlRpcValue record);

}  // namespace kx::device::cycler::records
