/*
 * Converts items of the information tree into the JSON server's objects. A value is dispatched on
 * its runtime type to a typed converter. Scalars go through one template that maps each C++ type
 * to a JSON bool, string or number. Arrays go through an explicitly instantiated vector converter
 * that applies the same mapping to each element. Domains recurse into their children through the
 * public item converter, which adds description and absolute path at each level, with the depth
 * budget dropping by one per level.
 */
#include "kx/information_model/json/item_json.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/value_json.hpp"

namespace kx::information_model::json {

namespace detail {

namespace {

template <typename T>
nlohmann::json scalar(const T& value) {
  // bool, string and double map directly, and float widens to double. Every other integer widens
  // to 64 bits of its own signedness.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
    return value;
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(value);
  } else {
    // The remaining types (time points, durations, paths, absolute paths, symbols) go to the named
    // overloads in detail.
    return detail::to_json(value);
  }
}

template <typename T>
nlohmann::json value_of(const Value& value, bool is_array) {
  if (is_array) {
    return detail::to_json(value.get<std::vector<T>>());
  }
  return scalar(value.get<T>());
}

} // namespace

nlohmann::json to_json(const AbsolutePath& path) { return path.as_string(); }
nlohmann::json to_json(const Duration& duration) { return to_iso8601_string(duration); }
nlohmann::json to_json(const TimePoint& time_point) { return to_iso8601_string(time_point); }
nlohmann::json to_json(const Path& path) { return path.as_string(); }
nlohmann::json to_json(const SymbolInfo& symbol) { return symbol.get_name(); }

template <typename T>
nlohmann::json to_json(const std::vector<T>& values) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& element : values) {
    // The cast turns the proxy that std::vector<bool> yields into a real bool before dispatch; for
    // other element types it yields a copy of the element.
    array.push_back(scalar(static_cast<T>(element)));
  }
  return array;
}

// The template is defined only in this file, so only these instantiations link. A new element type
// needs a line here as well as a case in the value converter.
template nlohmann::json to_json(const std::vector<bool>&);
template nlohmann::json to_json(const std::vector<std::string>&);
template nlohmann::json to_json(const std::vector<double>&);
template nlohmann::json to_json(const std::vector<float>&);
template nlohmann::json to_json(const std::vector<std::int64_t>&);
template nlohmann::json to_json(const std::vector<std::int32_t>&);
template nlohmann::json to_json(const std::vector<std::int16_t>&);
template nlohmann::json to_json(const std::vector<std::int8_t>&);
template nlohmann::json to_json(const std::vector<std::uint64_t>&);
template nlohmann::json to_json(const std::vector<std::uint32_t>&);
template nlohmann::json to_json(const std::vector<std::uint16_t>&);
template nlohmann::json to_json(const std::vector<std::uint8_t>&);
template nlohmann::json to_json(const std::vector<TimePoint>&);
template nlohmann::json to_json(const std::vector<Duration>&);
template nlohmann::json to_json(const std::vector<Path>&);
template nlohmann::json to_json(const std::vector<AbsolutePath>&);
template nlohmann::json to_json(const std::vector<SymbolInfo>&);

nlohmann::json to_json(const Value& value) {
  const ValueTypeInfo& info = value.get_type_info();
  const bool array = info.is_array();
  switch (info.get_type()) {
  case VALUE_TYPE::BOOLEAN: return value_of<bool>(value, array);
  case VALUE_TYPE::STRING: return value_of<std::string>(value, array);
  case VALUE_TYPE::DOUBLE: return value_of<double>(value, array);
  case VALUE_TYPE::FLOAT: return value_of<float>(value, array);
  case VALUE_TYPE::LONG: return value_of<std::int64_t>(value, array);
  case VALUE_TYPE::INT: return value_of<std::int32_t>(value, array);
  case VALUE_TYPE::SHORT: return value_of<std::int16_t>(value, array);
  case VALUE_TYPE::BYTE: return value_of<std::int8_t>(value, array);
  case VALUE_TYPE::UNSIGNED_LONG: return value_of<std::uint64_t>(value, array);
  case VALUE_TYPE::UNSIGNED_INT: return value_of<std::uint32_t>(value, array);
  case VALUE_TYPE::UNSIGNED_SHORT: return value_of<std::uint16_t>(value, array);
  case VALUE_TYPE::UNSIGNED_BYTE: return value_of<std::uint8_t>(value, array);
  case VALUE_TYPE::DATE_TIME: return value_of<TimePoint>(value, array);
  case VALUE_TYPE::DURATION: return value_of<Duration>(value, array);
  case VALUE_TYPE::PATH: return value_of<Path>(value, array);
  case VALUE_TYPE::ABSOLUTE_PATH: return value_of<AbsolutePath>(value, array);
  case VALUE_TYPE::SYMBOL_LIST:
    // A symbol array keeps its list in a prototype beside its elements.
    return array ? to_json(value.get<Value::SymbolArray>().second) : scalar(value.get<SymbolInfo>());
  // These types fall out of the switch and reach the logic_error below.
  case VALUE_TYPE::UNKNOWN:
  case VALUE_TYPE::DECIMAL:
  case VALUE_TYPE::ATTACHMENT:
    break;
  }
  throw std::logic_error("Not implemented");
}

nlohmann::json to_json(const Variable& variable) {
  nlohmann::json object;
  object["type"] = "variable";
  // The list name of symbols, arrays included, comes from the value's symbol or prototype.
  object["valueType"] = serialization::value_type_text(variable.get_value());
  nlohmann::json& value = object["value"];
  value["limit"] = SymbolInfo(variable.get_limit()).get_name();
  value["quality"] = SymbolInfo(variable.get_quality()).get_name();
  value["timestamp"] = to_iso8601_string(variable.get_timestamp());
  value["value"] = to_json(variable.get_value());

  nlohmann::json& metadata = object["metadata"];
  metadata["eu"] = variable.get_engineering_unit();
  // writable, fractionalDigits and historyKind are written only when set, whereas eu is always
  // written, even when empty.
  if (variable.get_writable()) {
    metadata["writable"] = *variable.get_writable();
  }
  if (const auto& range = variable.get_range()) {
    // Range bounds are Values and go through the value converter, so their JSON type follows the
    // type they store.
    metadata["range"] = {{"min", to_json(range->minimum)}, {"max", to_json(range->maximum)}};
  }
  if (const auto& delta = variable.get_delta()) {
    // The delta array always starts with small, and medium and large follow only when present; a
    // large without a medium therefore ends up at index 1.
    nlohmann::json deltas = nlohmann::json::array({to_json(delta->small)});
    if (delta->medium) {
      deltas.push_back(to_json(*delta->medium));
    }
    if (delta->large) {
      deltas.push_back(to_json(*delta->large));
    }
    metadata["delta"] = std::move(deltas);
  }
  if (variable.get_fractional_digits()) {
    metadata["fractionalDigits"] = *variable.get_fractional_digits();
  }
  if (const auto& default_value = variable.get_default_value()) {
    metadata["defaultValue"] = to_json(*default_value);
  }
  if (variable.get_history_kind()) {
    metadata["historyKind"] = SymbolInfo(*variable.get_history_kind()).get_name();
  }
  return object;
}

nlohmann::json to_json(const Domain& domain, std::size_t depth) {
  nlohmann::json object;
  object["type"] = "domain";
  object["patternType"] = domain.get_pattern_type().get_name();
  if (domain.get_identity()) {
    object["identity"] = domain.get_identity()->as_string();
  }
  // Depth 0 or an empty domain returns before "children" is added, so such a domain has no
  // children member at all rather than an empty array.
  if (depth == 0 || domain.is_empty()) {
    return object;
  }
  nlohmann::json& children = object["children"] = nlohmann::json::array();
  for (const ChildEntry& child : domain.get_children()) {
    // Calling the public converter adds description and absolutePath to every child. depth - 1
    // cannot underflow because depth is nonzero here.
    children.push_back(json::to_json(static_cast<const Item&>(*child.tree), depth - 1));
  }
  return object;
}

} // namespace detail

// Any item type other than domain or variable throws before a single member is written.
nlohmann::json to_json(const Item& item, std::size_t depth) {
  nlohmann::json object;
  switch (item.get_item_type()) {
  case ITEM_TYPE::DOMAIN:
    object = detail::to_json(static_cast<const Domain&>(item), depth);
    break;
  case ITEM_TYPE::VARIABLE:
    object = detail::to_json(static_cast<const Variable&>(item));
    break;
  default:
    throw std::invalid_argument("Unknown item type");
  }
  // Written after the type-specific members, so every item object carries them, at every depth.
  object["description"] = item.get_description();
  object["absolutePath"] = item.get_absolute_path().as_string();
  return object;
}

nlohmann::json to_json(const Value& value) { return detail::to_json(value); }

} // namespace kx::information_model::json
