#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kx/gateway/utils/clock.hpp"

namespace kx::gateway {

/// The declared kind of a telemetry value, as named in "valueType".
enum class ValueType : int { INTEGER = 0, BOOLEAN = 1, FLOAT = 2, STRING = 3, DURATION = 4, DATE_TIME = 5 };

/// A duration in seconds; sent as an ISO-8601 duration text.
using RealTimeDuration = std::chrono::duration<double>;
using RealTimeTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
/// The alternative held decides the JSON form.
using RealTimeValue = std::variant<std::int32_t, bool, double, std::string, RealTimeDuration, RealTimeTimePoint>;

struct RealTimeLimits {
  RealTimeValue low;
  RealTimeValue high;
  bool operator==(const RealTimeLimits& other) const { return low == other.low && high == other.high; }
  bool operator!=(const RealTimeLimits& other) const { return !(*this == other); }
};

std::string value_type_name(ValueType type);
nlohmann::json real_time_value_to_json(const RealTimeValue& value);

/// One telemetry quantity. Device programs may write the members and set the flags themselves;
/// the setters store and flag only when the content or the alternative differs and return whether
/// they did.
struct RealTimeDataEntry {
  std::string serial_number;
  std::string telemetry_id;
  std::string name;
  std::optional<ValueType> value_type;
  std::optional<RealTimeValue> set_point;
  std::optional<std::string> engineering_unit;
  std::optional<std::uint8_t> fraction_digits;
  std::optional<RealTimeLimits> alert_limits;
  std::optional<RealTimeLimits> warn_limits;
  std::optional<bool> alerting_enabled;
  std::optional<std::string> alert_state;
  std::optional<std::string> state;
  bool metadata_changed = true;
  std::optional<RealTimeValue> value;
  bool value_changed = true;
  std::chrono::steady_clock::time_point last_sent{};

  bool set_value(const RealTimeValue& new_value);
  bool set_set_point(const RealTimeValue& new_set_point);
  bool set_alert_limits(const RealTimeLimits& limits);
  bool set_warn_limits(const RealTimeLimits& limits);
  bool set_alerting_enabled(bool enabled);
  bool set_alert_state(const std::string& new_state);
  bool set_state(const std::string& new_state);
  bool set_engineering_unit(const std::string& unit);

  /// The metaData document, "sentAt" now.
  nlohmann::json metadata_to_json(const std::string& tenant_id) const;
  /// Publishes the metaData document when forced or flagged, then clears the flag.
  void send_metadata(const std::string& tenant_id, bool force);
  std::string metadata_topic() const;
};

/// The telemetry entries of one device, keyed and ordered by telemetry id.
class RealTimeData {
 public:
  /// Due times and the "sentAt" and "createdAt" stamps of the values follow the clock (the real
  /// one when none is given).
  explicit RealTimeData(std::string serial_number, std::shared_ptr<utils::Clock> clock = nullptr);

  /// Adds an entry unless one with the id exists (the existing one stays as it is).
  void add(const std::string& telemetry_id, const std::string& name, std::optional<ValueType> value_type,
           const std::optional<std::string>& engineering_unit, std::optional<std::uint8_t> fraction_digits);
  /// The entry of the id; std::out_of_range "RealTimeDataEntry does not exist" for an id never added.
  RealTimeDataEntry& entry(const std::string& telemetry_id);
  /// Sends the due descriptions and one document with every due value.
  void publish(bool force);
  /// The realtimeData document of the due values; empty when none is due.
  std::optional<nlohmann::json> collect_values(bool force);

  void set_tenant_id(const std::string& tenant);
  std::string get_tenant_id() const;
  void set_transfer_rate(double seconds);
  double get_transfer_rate() const;
  std::string values_topic() const;

  std::string serial_number;
  std::string tenant_id;
  mutable std::mutex tenant_mutex;
  std::map<std::string, RealTimeDataEntry> entries;
  double transfer_rate = 60.0;
  mutable std::mutex transfer_rate_mutex;
  std::shared_ptr<utils::Clock> clock;
};

}  // namespace kx::gateway
