/*
 * Turns the cycler's decoded XML-RPC replies into the library's records. List replies are walked
 * element by element: an element of the wrong kind is reported through a Refused callback and
 * dropped. Validation records are walked member by member: a member of the wrong kind throws
 * CyclerResponseException, with a message built by wrong_kind. An absent member passes the kind
 * checks in fits and is then read through as. dateTime values go through time_point_of, which
 * clamps them to the epoch. The two status mappers turn one raw getStatus number into smaller
 * state ranges.
 */
#include "cycler_records.hpp"

#include <array>
#include <stdexcept>

#include "kx/device/xmlrpc/timed_call.hpp"

namespace kx::device::cycler::records {

namespace {

using Value = XmlRpc::XmlRpcValue;
using Type = Value::Type;

// Gives the article and kind used in messages; TypeInvalid and any kind not named here read "no
// value".
std::string kind_name(Type type) {
  switch (type) {
    case Value::TypeBoolean:
      return "a boolean";
    case Value::TypeInt:
      return "an int";
    case Value::TypeDouble:
      return "a double";
    case Value::TypeString:
      return "a string";
    case Value::TypeDateTime:
      return "a dateTime";
    case Value::TypeBase64:
      return "a base64 value";
    case Value::TypeArray:
      return "an array";
    case Value::TypeStruct:
      return "a struct";
    default:
      return "no value";
  }
}

/// Of the kind, or absent (which reads as the kind's default).
bool fits(const Value& value, Type type) { return !value.valid() || value.getType() == type; }

// Reads the value through the client library's reference conversion and returns a copy of T; every
// caller first checks the kind, or its absence.
template <typename T>
T as(Value& value) {
  return static_cast<T&>(value);
}

/// The member of a validation record, of the kind or absent; CyclerResponseException otherwise.
template <typename T>
T member(Value& record, const char* part, const char* name, Type type) {
  // A failure names the part and the member, e.g. validation date "Enabled" is an int instead of a
  // boolean.
  Value& value = record[name];
  if (!fits(value, type))
    throw CyclerResponseException(std::string(part) + " \"" + name + "\" is " + wrong_kind(value, type));
  return as<T>(value);
}

/// A part of a validation record (a struct, or absent: empty).
Value part_of(Value& record, const char* part, const char* name) {
  // Copied out, so the member reads that follow work on this copy; an absent part comes back
  // invalid.
  Value value = record[name];
  if (!fits(value, Value::TypeStruct))
    throw CyclerResponseException(std::string(part) + " \"" + name + "\" is " + wrong_kind(value, Value::TypeStruct));
  return value;
}

// Fails only for a record of another kind; an absent record passes, as any absent member does.
void require_record(const Value& record) {
  if (!fits(record, Value::TypeStruct))
    throw CyclerResponseException("validation record is " + wrong_kind(record, Value::TypeStruct));
}

// Reads one struct of counts such as RanPrograms; an absent struct gives an empty map. Unlike in
// the list conversions, one count of the wrong kind throws rather than being left out.
std::map<std::string, int> int_map_from(Value& programs, const char* name) {
  Value record = part_of(programs, "validation programs", name);
  std::map<std::string, int> map;
  if (!record.valid()) return map;
  for (auto& entry : record) {
    if (entry.second.getType() != Value::TypeInt)
      throw CyclerResponseException(std::string("a count of \"") + name + "\" is " +
                                    wrong_kind(entry.second, Value::TypeInt));
    map[entry.first] = as<int>(entry.second);
  }
  return map;
}

/// The elements of an array that have the kind; the others told to refused.
template <typename T>
std::vector<T> elements_as(Value& array, Type type, const std::string& field, const Refused& refused) {
  // A non-array throws with no detail; the XmlRpcCycler methods that call this already ask execute
  // for TypeArray.
  if (array.getType() != Value::TypeArray) throw CyclerResponseException();
  std::vector<T> values;
  for (int i = 0; i < array.size(); ++i) {
    // Elements that fit keep their order; e.g. ["A",1,"B"] read as strings gives A,B and one
    // refusal for the 1.
    if (array[i].getType() == type)
      values.push_back(as<T>(array[i]));
    else
      refused(field, wrong_kind(array[i], type));
  }
  return values;
}

}  // namespace

// An invalid value is named through TypeInvalid, so an absent value where a dateTime was expected
// reads "no value instead of a dateTime".
std::string wrong_kind(const Value& found, Type expected) {
  return kind_name(found.valid() ? found.getType() : Value::TypeInvalid) + " instead of " + kind_name(expected);
}

// Any instant before the epoch, even by one nanosecond, becomes the epoch; later instants pass
// unchanged.
TimePoint clamp_to_epoch_min(const TimePoint& time) { return time < TimePoint{} ? TimePoint{} : time; }

TimePoint time_point_of(Value& date_time) {
  // A wrong kind throws with no detail, so callers that need a named message check the kind
  // themselves first; an absent value passes.
  if (!fits(date_time, Value::TypeDateTime)) throw CyclerResponseException();
  const std::int64_t seconds = xmlrpc::seconds_since_epoch(as<struct tm>(date_time));
  // Negative seconds, as for 1969-01-01 in UTC, are raised to the epoch.
  return clamp_to_epoch_min(TimePoint(std::chrono::seconds(seconds)));
}

int cycler_state_of(int raw) {
  // Indexed by the raw number: e.g. 19 gives states[19], which is 1, and 8 gives 1 too.
  static constexpr std::array<int, 20> states{5, 0, 5, 5, 5, 5, 5, 0, 1, 2, 3, 4, 0, 4, 0, 5, 4, 5, 3, 1};
  // Any raw number outside 0 to 19, such as -1 or 20, gives 4.
  return raw >= 0 && raw < static_cast<int>(states.size()) ? states[static_cast<std::size_t>(raw)] : 4;
}

int active_program_state_of(int raw) {
  // Only 8, 9, 10 and 19 map to an active-program state; every other number, negative ones
  // included, gives 0.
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

CyclerList cycler_list_from(Value& reply, const Refused& refused) {
  // A non-struct reply throws; each member is one cycler identifier with its array of block
  // numbers.
  if (reply.getType() != Value::TypeStruct) throw CyclerResponseException();
  CyclerList list;
  for (auto& cycler : reply) {
    Value& blocks = cycler.second;
    if (blocks.getType() != Value::TypeArray) {
      refused("getCyclerList block list", wrong_kind(blocks, Value::TypeArray));
      continue;
    }
    std::vector<int> numbers;
    for (int i = 0; i < blocks.size(); ++i) {
      if (blocks[i].getType() != Value::TypeInt) {
        refused("getCyclerList block number", wrong_kind(blocks[i], Value::TypeInt));
        // Stops at the first bad block; the size check below then drops the whole cycler, so no
        // cycler is listed with only some of its blocks.
        break;
      }
      numbers.push_back(as<int>(blocks[i]));
    }
    // An empty array matches its size of zero, so the cycler is kept with no blocks, e.g. "B":[]
    // gives B:.
    if (numbers.size() == static_cast<std::size_t>(blocks.size())) list[cycler.first] = std::move(numbers);
  }
  return list;
}

std::vector<int> int_list_from(Value& reply, const std::string& method, const Refused& refused) {
  return elements_as<int>(reply, Value::TypeInt, method + " element", refused);
}

std::vector<std::string> program_list_from(Value& reply, const Refused& refused) {
  return elements_as<std::string>(reply, Value::TypeString, "getProgramList element", refused);
}

std::vector<CyclerError> error_list_from(Value& reply, const Refused& refused) {
  // Each entry is a struct of the six members below; any of them may be absent, and an absent one
  // is read as its kind's default.
  if (reply.getType() != Value::TypeArray) throw CyclerResponseException();
  static const std::array<std::pair<const char*, Type>, 6> members{{
      {"Timestamp", Value::TypeDateTime},
      {"ErrorSource", Value::TypeInt},
      {"ErrorCode", Value::TypeString},
      {"ErrorId", Value::TypeString},
      {"SerialNumber", Value::TypeString},
      {"BlockId", Value::TypeInt},
  }};
  std::vector<CyclerError> errors;
  for (int i = 0; i < reply.size(); ++i) {
    Value& entry = reply[i];
    if (entry.getType() != Value::TypeStruct) {
      refused("getErrorList entry", wrong_kind(entry, Value::TypeStruct));
      continue;
    }
    bool proper = true;
    // Once a member fails, proper stays false and later members are not checked, so an entry gives
    // at most one refusal, naming its first bad member in this table's order.
    for (const auto& [name, type] : members) {
      if (proper && entry.hasMember(name) && !fits(entry[name], type)) {
        refused(std::string("getErrorList \"") + name + "\"", wrong_kind(entry[name], type));
        proper = false;
      }
    }
    if (!proper) continue;
    // Only entries whose present members all fit get this far.
    const TimePoint timestamp = time_point_of(entry["Timestamp"]);
    const int source = as<int>(entry["ErrorSource"]);
    const std::string code = as<std::string>(entry["ErrorCode"]);
    const std::string id_text = as<std::string>(entry["ErrorId"]);
    const std::string serial = as<std::string>(entry["SerialNumber"]);
    const int block_id = as<int>(entry["BlockId"]);
    long long id = 0;
    try {
      // Base 10: leading white space and a sign are accepted and trailing text is ignored, so "
      // -5" gives -5 and "42x" gives 42. "abc", an empty or absent id, or a value beyond 64 bits
      // throws a logic_error subclass, which drops the entry without a refusal.
      id = std::stoll(id_text, nullptr, 10);
    } catch (const std::logic_error&) {
      // One unreadable entry must not hide every other error of the cyclers.
      continue;
    }
    // Entries keep the order of the reply.
    errors.emplace_back(source, code, timestamp, id, serial, block_id);
  }
  return errors;
}

DateValidationInfo date_validation_from(Value& record) {
  require_record(record);
  Value date = part_of(record, "validation record", "Date");
  DateValidationInfo info;
  info.enabled = member<bool>(date, "validation date", "Enabled", Value::TypeBoolean);
  // A disabled or absent date leaves interval and last_date at the DateValidationInfo defaults; an
  // enabled date without Interval reads the empty string.
  if (info.enabled) {
    info.interval = member<std::string>(date, "validation date", "Interval", Value::TypeString);
    // LastResult counts here only if it is an int; a wrong kind is reported later, by
    // validation_info_from. Only a last result of 1 makes LastDate be read, and an absent LastDate
    // then gives the epoch.
    const Value& last_result = record["LastResult"];
    if (last_result.getType() == Value::TypeInt && static_cast<const int&>(last_result) == 1) {
      Value& last_date = date["LastDate"];
      // Checked here so the failure names LastDate; time_point_of alone would throw with no
      // detail.
      if (!fits(last_date, Value::TypeDateTime))
        throw CyclerResponseException("validation date \"LastDate\" is " + wrong_kind(last_date, Value::TypeDateTime));
      info.last_date = time_point_of(last_date);
    }
  }
  return info;
}

ProgramsValidationInfo programs_validation_from(Value& record) {
  require_record(record);
  Value programs = part_of(record, "validation record", "Programs");
  ProgramsValidationInfo info;
  info.enabled = member<bool>(programs, "validation programs", "Enabled", Value::TypeBoolean);
  // Interval and counts are read only when enabled; each count map that is absent stays empty.
  if (info.enabled) {
    info.interval = member<int>(programs, "validation programs", "Interval", Value::TypeInt);
    info.ran_programs = int_map_from(programs, "RanPrograms");
    info.ran_programs_at = int_map_from(programs, "RanProgramsAt");
    info.ran_programs_total = int_map_from(programs, "RanProgramsTotal");
  }
  return info;
}

// Takes the record by value, so the value returned by a call can be passed straight in.
ValidationInfo validation_info_from(Value record) {
  ValidationInfo info;
  info.date = date_validation_from(record);
  info.programs = programs_validation_from(record);
  // Read after both parts, so a LastResult of the wrong kind throws here under its own name; an
  // absent one reads as 0.
  const int last = member<int>(record, "validation record", "LastResult", Value::TypeInt);
  // 0 gives 1, 1 gives 2, and every other number gives 0; e.g. an empty record gives 1.
  info.result = last == 0 ? 1 : last == 1 ? 2 : 0;
  return info;
}

}  // namespace kx::device::cycler::records
