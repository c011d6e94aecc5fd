#include "kx/gateway/real_time_data.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/iso8601.hpp"

namespace kx::gateway {

namespace {

std::string now_text() {
  return utils::to_iso8601_string(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Connection& cloud_connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

// Stores and flags only when the content or the alternative differs.
template <typename T, typename U>
bool store_if_different(std::optional<T>& member, const U& value, bool& flag) {
  if (member.has_value() && *member == value) {
    return false;
  }
  member = value;
  flag = true;
  return true;
}

}  // namespace

std::string value_type_name(ValueType type) {
  switch (type) {
    case ValueType::INTEGER:
      return "integer";
    case ValueType::BOOLEAN:
      return "boolean";
    case ValueType::FLOAT:
      return "float";
    case ValueType::STRING:
      return "string";
    case ValueType::DURATION:
      return "duration";
    case ValueType::DATE_TIME:
      return "dateTime";
  }
  return "";
}

nlohmann::json real_time_value_to_json(const RealTimeValue& value) {
  switch (value.index()) {
    case 0:
      return std::get<0>(value);
    case 1:
      return std::get<1>(value);
    case 2:
      return std::get<2>(value);
    case 3:
      return std::get<3>(value);
    case 4:
      return utils::to_iso8601_string(utils::Seconds(std::get<4>(value).count()));
    default:
      return utils::to_iso8601_string(std::get<5>(value));
  }
}

bool RealTimeDataEntry::set_value(const RealTimeValue& new_value) {
  return store_if_different(value, new_value, value_changed);
}
bool RealTimeDataEntry::set_set_point(const RealTimeValue& new_set_point) {
  return store_if_different(set_point, new_set_point, metadata_changed);
}
bool RealTimeDataEntry::set_alert_limits(const RealTimeLimits& limits) {
  return store_if_different(alert_limits, limits, metadata_changed);
}
bool RealTimeDataEntry::set_warn_limits(const RealTimeLimits& limits) {
  return store_if_different(warn_limits, limits, metadata_changed);
}
bool RealTimeDataEntry::set_alerting_enabled(bool enabled) {
  return store_if_different(alerting_enabled, enabled, metadata_changed);
}
bool RealTimeDataEntry::set_alert_state(const std::string& new_state) {
  return store_if_different(alert_state, new_state, metadata_changed);
}
bool RealTimeDataEntry::set_state(const std::string& new_state) {
  return store_if_different(state, new_state, metadata_changed);
}
bool RealTimeDataEntry::set_engineering_unit(const std::string& unit) {
  return store_if_different(engineering_unit, unit, metadata_changed);
}

nlohmann::json RealTimeDataEntry::metadata_to_json(const std::string& tenant_id) const {
  nlohmann::json data = nlohmann::json::object();
  data["name"] = name;
  if (value_type) {
    data["valueType"] = value_type_name(*value_type);
  }
  if (set_point) {
    data["setPoint"] = real_time_value_to_json(*set_point);
  }
  if (state) {
    data["state"] = *state;
  }
  if (engineering_unit) {
    data["engineeringUnit"] = *engineering_unit;
  }
  if (fraction_digits) {
    data["fractionDigits"] = static_cast<unsigned>(*fraction_digits);
  }
  if (alert_limits) {
    data["alertLow"] = real_time_value_to_json(alert_limits->low);
    data["alertHigh"] = real_time_value_to_json(alert_limits->high);
  }
  if (warn_limits) {
    data["warnLow"] = real_time_value_to_json(warn_limits->low);
    data["warnHigh"] = real_time_value_to_json(warn_limits->high);
  }
  if (alerting_enabled) {
    data["alertingEnabled"] = *alerting_enabled;
  }
  if (alert_state) {
    data["alertState"] = *alert_state;
  }
  data["tenantId"] = tenant_id;
  data["sentAt"] = now_text();
  return nlohmann::json{{"data", std::move(data)}};
}

std::string RealTimeDataEntry::metadata_topic() const {
  return "korvalune/telemetry/" + serial_number + "/dispatcher/" + telemetry_id + "/metaData";
}

void RealTimeDataEntry::send_metadata(const std::string& tenant_id, bool force) {
  if (force || metadata_changed) {
    cloud_connection().publish(metadata_topic(), metadata_to_json(tenant_id));
    metadata_changed = false;
  }
}

RealTimeData::RealTimeData(std::string serial) : serial_number(std::move(serial)) {}

void RealTimeData::add(const std::string& telemetry_id, const std::string& name, std::optional<ValueType> value_type,
                       const std::optional<std::string>& engineering_unit,
                       std::optional<std::uint8_t> fraction_digits) {
  RealTimeDataEntry entry;
  entry.serial_number = serial_number;
  entry.telemetry_id = telemetry_id;
  entry.name = name;
  entry.value_type = value_type;
  entry.engineering_unit = engineering_unit;
  entry.fraction_digits = fraction_digits;
  entries.emplace(telemetry_id, std::move(entry));
}

void RealTimeData::publish(bool force) {
  const std::string tenant = get_tenant_id();
  for (auto& [id, entry] : entries) {
    (void)id;
    entry.send_metadata(tenant, force);
  }
  if (const auto document = collect_values(force)) {
    cloud_connection().publish(values_topic(), *document);
  }
}

std::optional<nlohmann::json> RealTimeData::collect_values(bool force) {
  const double period = get_transfer_rate();
  nlohmann::json values = nlohmann::json::array();
  for (auto& [id, entry] : entries) {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.last_sent).count();
    const bool due = entry.value_changed || static_cast<double>(elapsed) >= period * 1e9 || force;
    if (!due || !entry.value) {
      continue;
    }
    values.push_back({{"telemetryId", id}, {"value", real_time_value_to_json(*entry.value)}, {"sentAt", now_text()}});
    entry.value_changed = false;
    entry.last_sent = std::chrono::steady_clock::now();
  }
  if (values.empty()) {
    return std::nullopt;
  }
  return nlohmann::json{{"values", std::move(values)}, {"tenantId", get_tenant_id()}, {"createdAt", now_text()}};
}

void RealTimeData::set_tenant_id(const std::string& tenant) {
  std::lock_guard<std::mutex> lock(tenant_mutex);
  tenant_id = tenant;
}

std::string RealTimeData::get_tenant_id() const {
  std::lock_guard<std::mutex> lock(tenant_mutex);
  return tenant_id;
}

void RealTimeData::set_transfer_rate(double seconds) {
  std::lock_guard<std::mutex> lock(transfer_rate_mutex);
  transfer_rate = seconds;
}

double RealTimeData::get_transfer_rate() const {
  std::lock_guard<std::mutex> lock(transfer_rate_mutex);
  return transfer_rate;
}

std::string RealTimeData::values_topic() const { return "korvalune/ltbox/telemetry/" + serial_number + "/realtimeData"; }

}  // namespace kx::gateway
