#include "cycler_records.hpp"

#include <xmlrpcpp/XmlRpcException.h>

#include <array>
#include <stdexcept>

#include "kx/device/xmlrpc/timed_call.hpp"

namespace kx::device::cycler::records {

namespace {

template <typename T>
T as(XmlRpc::XmlRpcValue& value) {
  return static_cast<T&>(value);
}

void require_array(const XmlRpc::XmlRpcValue& value) {
  if (value.getType() != XmlRpc::XmlRpcValue::TypeArray) throw XmlRpc::XmlRpcException("type error: expected an array");
}

template <typename T>
std::vector<T> elements_as(XmlRpc::XmlRpcValue& array) {
  require_array(array);
  std::vector<T> values;
  for (int i = 0; i < array.size(); ++i) values.push_back(as<T>(array[i]));
  return values;
}

std::map<std::string, int> int_map_from(XmlRpc::XmlRpcValue& record) {
  std::map<std::string, int> map;
  for (auto& member : record) map[member.first] = as<int>(member.second);
  return map;
}

}  // namespace

TimePoint clamp_to_epoch_min(const TimePoint& time) { return time < TimePoint{} ? TimePoint{} : time; }

TimePoint time_point_of(XmlRpc::XmlRpcValue& date_time) {
  const std::int64_t seconds = xmlrpc::seconds_since_epoch(as<struct tm>(date_time));
  return clamp_to_epoch_min(TimePoint(std::chrono::seconds(seconds)));
}

int cycler_state_of(int raw) {
  static constexpr std::array<int, 20> states{5, 0, 5, 5, 5, 5, 5, 0, 1, 2, 3, 4, 0, 4, 0, 5, 4, 5, 3, 1};
  return raw >= 0 && raw < static_cast<int>(states.size()) ? states[static_cast<std::size_t>(raw)] : 4;
}

int active_program_state_of(int raw) {
  switch (raw) {
    case 8:
      return 1;
    case 9:
    case 10:
      return 2;
    case 19:
      return 3;
    default:
      return 0;
  }
}

CyclerList cycler_list_from(XmlRpc::XmlRpcValue& reply) {
  CyclerList list;
  for (auto& member : reply) list[member.first] = int_list_from(member.second);
  return list;
}

std::vector<int> int_list_from(XmlRpc::XmlRpcValue& reply) { return elements_as<int>(reply); }

std::vector<std::string> program_list_from(XmlRpc::XmlRpcValue& reply) { return elements_as<std::string>(reply); }

std::vector<CyclerError> error_list_from(XmlRpc::XmlRpcValue& reply) {
  require_array(reply);
  std::vector<CyclerError> errors;
  for (int i = 0; i < reply.size(); ++i) {
    XmlRpc::XmlRpcValue& entry = reply[i];
    const TimePoint timestamp = time_point_of(entry["Timestamp"]);
    const int source = as<int>(entry["ErrorSource"]);
    const std::string code = as<std::string>(entry["ErrorCode"]);
    const std::string id_text = as<std::string>(entry["ErrorId"]);
    const std::string serial = as<std::string>(entry["SerialNumber"]);
    const int block_id = as<int>(entry["BlockId"]);
    long long id = 0;
    try {
      id = std::stoll(id_text, nullptr, 10);
    } catch (const std::logic_error&) {
      // One unreadable entry must not hide every other error of the cyclers.
      continue;
    }
    errors.emplace_back(source, code, timestamp, id, serial, block_id);
  }
  return errors;
}

DateValidationInfo date_validation_from(XmlRpc::XmlRpcValue& record) {
  XmlRpc::XmlRpcValue date = record["Date"];
  DateValidationInfo info;
  info.enabled = as<bool>(date["Enabled"]);
  if (info.enabled) {
    info.interval = as<std::string>(date["Interval"]);
    const XmlRpc::XmlRpcValue& last_result = record["LastResult"];
    if (last_result.getType() == XmlRpc::XmlRpcValue::TypeInt && static_cast<const int&>(last_result) == 1)
      info.last_date = time_point_of(date["LastDate"]);
  }
  return info;
}

ProgramsValidationInfo programs_validation_from(XmlRpc::XmlRpcValue& record) {
  XmlRpc::XmlRpcValue programs = record["Programs"];
  ProgramsValidationInfo info;
  info.enabled = as<bool>(programs["Enabled"]);
  if (info.enabled) {
    info.interval = as<int>(programs["Interval"]);
    info.ran_programs = int_map_from(programs["RanPrograms"]);
    info.ran_programs_at = int_map_from(programs["RanProgramsAt"]);
    info.ran_programs_total = int_map_from(programs["RanProgramsTotal"]);
  }
  return info;
}

ValidationInfo validation_info_from(XmlRpc::XmlRpcValue record) {
  ValidationInfo info;
  info.date = date_validation_from(record);
  info.programs = programs_validation_from(record);
  const int last = as<int>(record["LastResult"]);
  info.result = last == 0 ? 1 : last == 1 ? 2 : 0;
  return info;
}

}  // namespace kx::device::cycler::records
