/*
 * Turns XML-RPC replies that have already been fetched into the interface's plain types, with no
 * traffic of its own. Each converter checks the reply's shape with the small kind tests before it
 * casts. A mismatch throws SpectrometerResponseException named after the method, so the library's
 * cast only sees elements of a confirmed kind. The list converters differ in strictness. Self-test
 * and calibration entries of the wrong shape are skipped, while the fluorescence and hardware
 * lists reject the whole reply on one bad element.
 */
#include "spectrometer_records.hpp"

#include <limits>

#include "kx/device/xmlrpc/timed_call.hpp"

namespace kx::device::spectrometer::records {

using Value = XmlRpc::XmlRpcValue;

namespace {

// Reads the stored content through a reference cast. Every caller checks the kind first, so the
// library's type error is never raised from here.
template <typename T>
T as(Value& value) {
  return static_cast<T&>(value);
}

bool is(const Value& value, Value::Type type) { return value.getType() == type; }

/// An array of exactly two elements: a string and a value of the given kind.
bool is_named_pair(const Value& entry, Value::Type second) {
  return is(entry, Value::TypeArray) && entry.size() == 2 && is(entry[0], Value::TypeString) && is(entry[1], second);
}

/// The reply an array, as its method's call has checked already.
void require_array(const Value& reply, const char* method) {
  if (!is(reply, Value::TypeArray)) throw SpectrometerResponseException(method);
}

}  // namespace

TimePoint time_point_of(Value& date_time) {
  // Works in whole seconds only, so the sub-second part of the nanosecond time point is always
  // zero.
  return TimePoint(std::chrono::seconds(xmlrpc::seconds_since_epoch(as<struct tm>(date_time))));
}

std::uint64_t flash_count_of(double count) {
  // For example, -3.0 gives 0, while 12345.0 goes on to the cast below.
  if (!(count > 0.0)) return 0;  // also NaN
  // The constant is 2^64, the first double outside uint64_t. Converting it or anything larger is
  // undefined, so such values saturate instead. Smaller values cast with truncation, so 12345.7
  // gives 12345.
  if (count >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(count);
}

// For example, 7 days gives 168 hours. A negative day count passes through as negative hours.
std::chrono::hours selftest_interval_of(int days) {
  // In 64 bits: the product by 24 leaves the range of int for large day counts.
  return std::chrono::hours(static_cast<std::int64_t>(days) * 24);
}

std::string software_version_from(Value& reply) {
  require_array(reply, "getSoftwareVersion");
  // Exactly four parts are required; a reply of three or five ints is rejected rather than joined.
  if (reply.size() != 4) throw SpectrometerResponseException("getSoftwareVersion");
  std::string version;
  for (int i = 0; i < 4; ++i) {
    if (!is(reply[i], Value::TypeInt)) throw SpectrometerResponseException("getSoftwareVersion");
    version += (i ? "." : "") + std::to_string(as<int>(reply[i]));
  }
  return version;
}

std::vector<std::string> fluorescence_info_from(Value& reply) {
  require_array(reply, "getFluorescenceUnitInfo");
  std::vector<std::string> texts;
  for (int i = 0; i < reply.size(); ++i) {
    if (!is(reply[i], Value::TypeString)) throw SpectrometerResponseException("getFluorescenceUnitInfo");
    texts.push_back(as<std::string>(reply[i]));
  }
  return texts;
}

std::pair<std::string, std::string> filter_set_from(Value& reply) {
  require_array(reply, "getFilterSetNumber");
  // Only the first two elements are checked and used. A reply with three or more strings still
  // succeeds, and the extra elements are ignored.
  if (reply.size() < 2 || !is(reply[0], Value::TypeString) || !is(reply[1], Value::TypeString))
    throw SpectrometerResponseException("getFilterSetNumber");
  return {as<std::string>(reply[0]), as<std::string>(reply[1])};
}

std::vector<std::pair<std::string, ISpectrometer::SelftestResult>> selftest_results_from(Value& reply) {
  require_array(reply, "getSelftestResult");
  std::vector<std::pair<std::string, ISpectrometer::SelftestResult>> results;
  for (int i = 0; i < reply.size(); ++i) {
    Value& entry = reply[i];
    // Malformed entries are dropped instead of failing the call, so the result can be shorter than
    // the reply. For example, [["Optics",3],["Lamp"]] gives one pair.
    if (is_named_pair(entry, Value::TypeInt))
      results.emplace_back(as<std::string>(entry[0]), static_cast<ISpectrometer::SelftestResult>(as<int>(entry[1])));
  }
  return results;
}

std::vector<std::pair<std::string, TimePoint>> calibration_dates_from(Value& reply) {
  require_array(reply, "getCalibrationDate");
  std::vector<std::pair<std::string, TimePoint>> dates;
  for (int i = 0; i < reply.size(); ++i) {
    Value& entry = reply[i];
    // An entry whose second element is not a dateTime is skipped, in the same way as a malformed
    // self-test entry.
    if (is_named_pair(entry, Value::TypeDateTime)) dates.emplace_back(as<std::string>(entry[0]), time_point_of(entry[1]));
  }
  return dates;
}

std::map<std::string, std::vector<std::string>> hw_info_from(Value& reply) {
  require_array(reply, "getHWInfo");
  std::map<std::string, std::vector<std::string>> info;
  for (int i = 0; i < reply.size(); ++i) {
    Value& entry = reply[i];
    // Unlike the two lists above, one bad entry fails the whole call. Elements after the text list
    // are not checked and are ignored.
    if (!is(entry, Value::TypeArray) || entry.size() < 2 || !is(entry[0], Value::TypeString) ||
        !is(entry[1], Value::TypeArray))
      throw SpectrometerResponseException("getHWInfo");
    std::vector<std::string> items;
    for (int j = 0; j < entry[1].size(); ++j) {
      if (!is(entry[1][j], Value::TypeString)) throw SpectrometerResponseException("getHWInfo");
      items.push_back(as<std::string>(entry[1][j]));
    }
    // Assignment keeps the last entry for a repeated key. std::map also sorts the keys, so
    // [["Mainboard",...],["Lamp",...]] comes back with "Lamp" first.
    info[as<std::string>(entry[0])] = std::move(items);
  }
  return info;
}

}  // namespace kx::device::spectrometer::records
