/*
 * Keeps the real-time telemetry of a device, one entry per telemetry id, and sends it to the cloud
 * over the shared MQTT connection. Entry setters store a value only when it differs, and set
 * value_changed or metadata_changed. publish first sends each entry's metadata when flagged or
 * forced, then gathers every due value into one document for the values topic. That document is
 * written as text straight into per-thread buffers by JsonWriter, while collect_values builds the
 * same selection as a JSON object. Tenant id and transfer rate are each guarded by their own
 * mutex.
 */
#include "kx/gateway/real_time_data.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/iso8601.hpp"

namespace kx::gateway {

namespace {

// Texts of the current system time. A text changes only every millisecond, so the last one is
// kept and formatted again only when the millisecond differs.
class TimeText {
 public:
  const std::string& now(const utils::Clock& clock) {
    return at(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now()));
  }

  // Example: 12:00:00.1234 and then 12:00:00.1239 fall into the same millisecond, so the second
  // call returns the cached text without formatting. valid is needed because the start value 0 is
  // itself a possible millisecond.
  const std::string& at(const utils::TimePoint& time) {
    const std::int64_t current = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    if (!valid || current != millisecond) {
      text = utils::to_iso8601_string(time);
      millisecond = current;
      valid = true;
    }
    return text;
  }

 private:
  std::int64_t millisecond = 0;
  bool valid = false;
  std::string text;
};

// thread_local gives each thread its own cache, so concurrent callers never share the text they
// get back.
const std::string& now_text(const utils::Clock& clock = *utils::Clock::real()) {
  thread_local TimeText time;
  return time.now(clock);
}

// Appends JSON texts exactly as the compact serialisation of a payload writes them (non-ASCII
// unescaped, invalid UTF-8 replaced).
class JsonWriter {
 public:
  // Serialises into out without ASCII escaping and with the replace error handler. The indent
  // character has no effect because dump is always called without pretty printing.
  explicit JsonWriter(std::string& out)
      : out(out),
        serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                   nlohmann::json::error_handler_t::replace) {}

  void raw(const std::string& text) { out += text; }
  void raw(const char* text) { out += text; }

  // Fast path: a text such as temp_1 needs no escaping and is only wrapped in quotes; anything
  // else goes through the serialiser.
  void string(const std::string& text) {
    if (needs_escaping(text)) {
      serializer.dump(nlohmann::json(text), false, false, 0);
      return;
    }
    out += '"';
    out += text;
    out += '"';
  }

  // Follows the order of the RealTimeValue alternatives, as real_time_value_to_json does. Index 4
  // is a duration written as a date-time from its count in seconds, and the last alternative is a
  // time point.
  void value(const RealTimeValue& value) {
    switch (value.index()) {
      case 0:
        serializer.dump(nlohmann::json(std::get<0>(value)), false, false, 0);
        return;
      case 1:
        out += std::get<1>(value) ? "true" : "false";
        return;
      case 2:
        serializer.dump(nlohmann::json(std::get<2>(value)), false, false, 0);
        return;
      case 3:
        string(std::get<3>(value));
        return;
      case 4:
        string(utils::to_iso8601_string(utils::Seconds(std::get<4>(value).count())));
        return;
      default:
        string(utils::to_iso8601_string(std::get<5>(value)));
        return;
    }
  }

 private:
  // Printable ASCII other than the quote and the backslash is written as it is.
  static bool needs_escaping(const std::string& text) {
    for (const char c : text) {
      // The byte is taken unsigned so that UTF-8 bytes above 0x7E compare as large rather than
      // negative, and therefore count as needing escaping.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
        return true;
      }
    }
    return false;
  }

  std::string& out;
  nlohmann::detail::serializer<nlohmann::json> serializer;
};

Connection& cloud_connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

// Stores and flags only when the content or the alternative differs.
template <typename T, typename U>
bool store_if_different(std::optional<T>& member, const U& value, bool& flag) {
  // Example: a member holding 5 and given 5 returns false and leaves the flag as it was. An empty
  // member, or any other value, is stored and sets the flag, which only the send paths clear.
  if (member.has_value() && *member == value) {
    return false;
  }
  member = value;
  flag = true;
  return true;
}

// Walks the entries in id order and hands every due entry that holds a value to append, with the
// steady clock's time of the decision, which builds its element; then clears the entry's flag and
// stamps its sending with that time. Returns the number of elements.
template <typename Append>
std::size_t take_due_values(std::map<std::string, RealTimeDataEntry>& entries, const utils::Clock& clock,
                            double period, bool force, Append&& append) {
  std::size_t taken = 0;
  for (auto& [id, entry] : entries) {
    if (!entry.value) {  // never due; its flags stay
      continue;
    }
    // An entry is due when its value changed, when force is set, or when at least period seconds
    // have passed since it was last sent. Example: period 1.0, last sent 400 ms ago, unchanged and
    // not forced gives 4e8 < 1e9, so the entry is skipped.
    const auto now = clock.steady_now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.last_sent).count();
    if (!entry.value_changed && !force && static_cast<double>(elapsed) < period * 1e9) {
      continue;
    }
    // append gets the running index, 0 for the first element, which publish uses to decide on the
    // separating comma.
    append(id, *entry.value, now, taken);
    ++taken;
    entry.value_changed = false;
    entry.last_sent = now;
  }
  return taken;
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
  // Types outside the listed ones give an empty name.
  return "";
}

// Builds the nlohmann value that JsonWriter::value writes as text, with the same handling of
// durations and time points.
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

// Only the value sets value_changed, which makes the entry due for the values document; every
// other setter flags metadata.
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

// Optional fields appear only when set, while name, tenantId and sentAt always do; the object is
// wrapped under data.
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
    // Best effort, as the values: the next change or forced send repeats it.
    cloud_connection().publish(metadata_topic(), metadata_to_json(tenant_id));
    metadata_changed = false;
  }
}

// A null time source is replaced by the real clock.
RealTimeData::RealTimeData(std::string serial, std::shared_ptr<utils::Clock> time_source)
    : serial_number(std::move(serial)), clock(time_source ? std::move(time_source) : utils::Clock::real()) {}

// emplace leaves an existing entry untouched, so adding a telemetry id twice keeps the first
// entry.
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

// Metadata goes first, entry by entry, before any values are taken.
void RealTimeData::publish(bool force) {
  const std::string tenant = get_tenant_id();
  for (auto& [id, entry] : entries) {
    (void)id;
    entry.send_metadata(tenant, force);
  }
  // The document's text is written directly, in the key order and form of its JSON serialisation,
  // into buffers that keep their capacity between passes.
  thread_local std::string values;
  // Created on the first pass of each thread; later passes only clear it.
  thread_local std::optional<std::string> text;
  values.clear();
  TimeText time;
  JsonWriter elements(values);
  // The system time of an element follows from its steady clock time: one clock read per element.
  const auto system_start = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->system_now());
  const auto steady_start = clock->steady_now();
  const std::size_t taken = take_due_values(
      entries, *clock, get_transfer_rate(), force,
      [&](const std::string& id, const RealTimeValue& value, std::chrono::steady_clock::time_point now,
          std::size_t index) {
        elements.raw(index == 0 ? "{\"sentAt\":\"" : ",{\"sentAt\":\"");
        // Example: an element decided 3 ms after steady_start gets system_start plus 3 ms. time
        // caches the text, so elements in the same millisecond share it.
        elements.raw(time.at(system_start +
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now - steady_start)));
        elements.raw("\",\"telemetryId\":");
        elements.string(id);
        elements.raw(",\"value\":");
        elements.value(value);
        elements.raw("}");
      });
  // Nothing is due, so no values document is sent, though flagged metadata has already been
  // published above.
  if (taken == 0) {
    return;
  }
  // The tenant is read again here, so a change made since the metadata pass shows in this
  // document.
  const std::string tenant_now = get_tenant_id();
  if (!text) {
    text.emplace();
  }
  text->clear();
  JsonWriter document(*text);
  // Keys come in alphabetical order: createdAt, tenantId, values, and sentAt, telemetryId, value
  // inside each element. That is how nlohmann's default object orders them when dumped.
  document.raw("{\"createdAt\":\"");
  document.raw(time.now(*clock));
  document.raw("\",\"tenantId\":");
  document.string(tenant_now);
  document.raw(",\"values\":[");
  document.raw(values);
  // The document ends with a newline after the closing brace.
  document.raw("]}\n");
  // Best effort: real-time values are superseded by the next sample.
  cloud_connection().publish(values_topic(), text, false);
}

// Uses the same selection as publish, so calling it also clears value flags and stamps last_sent;
// nullopt means nothing was due. Each timestamp comes from the thread's cached text.
std::optional<nlohmann::json> RealTimeData::collect_values(bool force) {
  nlohmann::json values = nlohmann::json::array();
  take_due_values(entries, *clock, get_transfer_rate(), force,
                  [&](const std::string& id, const RealTimeValue& value, std::chrono::steady_clock::time_point,
                      std::size_t) {
                    values.push_back(
                        {{"telemetryId", id}, {"value", real_time_value_to_json(value)}, {"sentAt", now_text(*clock)}});
                  });
  if (values.empty()) {
    return std::nullopt;
  }
  return nlohmann::json{{"values", std::move(values)}, {"tenantId", get_tenant_id()}, {"createdAt", now_text(*clock)}};
}

void RealTimeData::set_tenant_id(const std::string& tenant) {
  std::lock_guard<std::mutex> lock(tenant_mutex);
  tenant_id = tenant;
}

std::string RealTimeData::get_tenant_id() const {
  std::lock_guard<std::mutex> lock(tenant_mutex);
  return tenant_id;
}

// The transfer rate is in seconds and is read by both publish and collect_values to decide whether
// an unchanged value is due.
void RealTimeData::set_transfer_rate(double seconds) {
  std::lock_guard<std::mutex> lock(transfer_rate_mutex);
  transfer_rate = seconds;
}

double RealTimeData::get_transfer_rate() const {
  std::lock_guard<std::mutex> lock(transfer_rate_mutex);
  return transfer_rate;
}

// Throws std::out_of_range for an id that was never added.
RealTimeDataEntry& RealTimeData::entry(const std::string& telemetry_id) {
  const auto found = entries.find(telemetry_id);
  if (found == entries.end()) {
    throw std::out_of_range("RealTimeDataEntry does not exist");
  }
  return found->second;
}

std::string RealTimeData::values_topic() const { return "korvalune/ltbox/telemetry/" + serial_number + "/realtimeData"; }

}  // namespace kx::gateway
