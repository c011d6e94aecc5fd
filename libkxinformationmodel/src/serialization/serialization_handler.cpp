/*
 * Converts item trees to and from a flat JSON object held in document_, whose keys are item path
 * strings and whose values each describe one domain or variable. serialize walks a tree
 * depth-first and writes one entry per item, with the fields chosen by PROPERTIES, down to an
 * optional depth. deserialize walks an existing tree and applies the matching entries to it, while
 * deserialize_whole_tree creates a domain or variable for every entry. read and set_json load the
 * document; get_json, render, write and write_file_atomically emit it; and clear empties it. All
 * calls share document_, so repeated serialize calls add to the same document.
 */
#include "kx/information_model/serialization/serialization_handler.hpp"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/utils/file.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/serialization/value_json.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::information_model::serialization {

namespace {

using nlohmann::json;

// Thrown in both directions for any item type other than domain or variable.
const char* const UNKNOWN_ITEM_TYPE = "Unknown item type";

// Maps an enum to its symbol name through its numeric index.
template <typename E>
std::string symbol_text(E symbol) {
  return std::string(symbol_list::symbol_name<E>(static_cast<std::size_t>(symbol)));
}

// An empty optional becomes JSON null rather than a missing key; apply_json_to_variable turns that
// null back into nullopt.
template <typename T, typename F>
json optional_to_json(const std::optional<T>& optional, F&& to_json) {
  return optional ? to_json(*optional) : json(nullptr);
}

// Nullopt means unlimited depth; otherwise each level passes one less, so depth 1 covers an item
// and its children, whose depth is 0. Callers only call this when the depth is nullopt or above 0,
// so it never wraps below zero.
std::optional<std::size_t> next_depth(std::optional<std::size_t> depth) {
  return depth ? std::optional<std::size_t>(*depth - 1) : std::nullopt;
}

// Always writes type; every other field appears only when its PROPERTIES flag is set.
json variable_to_json(const Variable& variable, PROPERTIES properties) {
  json entry = json::object();
  entry["type"] = "variable";
  if (properties.has(PROPERTIES::VALUE_TYPE)) {
    entry["valueType"] = value_type_text(variable.get_value());
  }
  if (properties.has(PROPERTIES::VALUE)) {
    entry["value"] = value_to_json(variable.get_value());
  }
  if (properties.has(PROPERTIES::TIMESTAMP)) {
    entry["timestamp"] = to_iso8601_string(variable.get_timestamp());
  }
  if (properties.has(PROPERTIES::MODIFIED_TIMESTAMP)) {
    entry["modified_timestamp"] = to_iso8601_string(variable.get_modified_timestamp());
  }
  if (properties.has(PROPERTIES::QUALITY)) {
    entry["quality"] = symbol_text(variable.get_quality());
  }
  if (properties.has(PROPERTIES::LIMIT)) {
    entry["limit"] = symbol_text(variable.get_limit());
  }
  if (properties.has(PROPERTIES::WRITABLE)) {
    entry["writable"] = optional_to_json(variable.get_writable(), [](bool writable) { return json(writable); });
  }
  if (properties.has(PROPERTIES::ENGINEERING_UNIT)) {
    entry["eu"] = variable.get_engineering_unit();
  }
  if (properties.has(PROPERTIES::RANGE)) {
    // The range is written as a two-element array, minimum then maximum, matching the size check
    // on reading.
    entry["range"] = optional_to_json(variable.get_range(), [](const Range<Value>& range) {
      return json::array({value_to_json(range.minimum), value_to_json(range.maximum)});
    });
  }
  if (properties.has(PROPERTIES::DELTA)) {
    entry["delta"] = optional_to_json(variable.get_delta(), [](const Delta<Value>& delta) {
      json array = json::array({value_to_json(delta.small)});
      if (delta.medium) {
        array.push_back(value_to_json(*delta.medium));
      }
      if (delta.large) {
        array.push_back(value_to_json(*delta.large));
      }
      return array;
    });
  }
  if (properties.has(PROPERTIES::HISTORY_KIND)) {
    entry["history_kind"] = optional_to_json(variable.get_history_kind(),
                                             [](symbol_list::HISTORY_KIND kind) { return json(symbol_text(kind)); });
  }
  if (properties.has(PROPERTIES::FRACTIONAL_DIGITS)) {
    entry["fractionalDigits"] = optional_to_json(variable.get_fractional_digits(), [](int digits) { return json(digits); });
  }
  if (properties.has(PROPERTIES::DEFAULT_VALUE)) {
    entry["defaultValue"] = optional_to_json(variable.get_default_value(), value_to_json);
  }
  // Only listener names are written, and hasOnChange records only whether a change handler exists,
  // so neither is restored by apply_json_to_variable.
  if (properties.has(PROPERTIES::ON_CHANGED_NAMES)) {
    json names = json::array();
    for (const auto& listener : variable.get_all_on_changed()) {
      names.push_back(listener.first);
    }
    entry["onChangedNames"] = std::move(names);
  }
  if (properties.has(PROPERTIES::HAS_ON_CHANGE)) {
    entry["hasOnChange"] = static_cast<bool>(variable.get_on_change());
  }
  return entry;
}

template <typename E>
E symbol_from_json(const json& value) {
  return symbol_list::symbol_from_name<E>(value.get<std::string>());
}

// A missing order key yields nullopt; otherwise the number goes through value_from_json's INT
// conversion.
std::optional<int> order_from_json(const json& entry) {
  if (!entry.contains("order")) {
    return std::nullopt;
  }
  return value_from_json(ValueTypeInfo(VALUE_TYPE::INT, false), "", entry["order"]).get<std::int32_t>();
}

// Leaves the variable unchanged when the entry is not an object. Each field is applied only when
// its flag is set and its key is present, so absent keys keep their current values.
void apply_json_to_variable(Variable& variable, PROPERTIES properties, const json& entry) {
  if (!entry.is_object()) {
    return;
  }
  const auto wanted = [&](std::uint32_t flag, const char* key) {
    return properties.has(flag) && entry.contains(key);
  };
  // The value type is checked first, so a mismatch throws before any field has been changed.
  if (wanted(PROPERTIES::VALUE_TYPE, "valueType") && entry["valueType"] != json(value_type_text(variable.get_value()))) {
    throw BadValueTypeException();
  }
  if (wanted(PROPERTIES::QUALITY, "quality")) {
    variable.set_quality(symbol_from_json<symbol_list::QUALITY>(entry["quality"]));
  }
  if (wanted(PROPERTIES::LIMIT, "limit")) {
    variable.set_limit(symbol_from_json<symbol_list::LIMIT>(entry["limit"]));
  }
  if (wanted(PROPERTIES::VALUE, "value")) {
    // The new value is parsed like the current one, so it keeps the variable's existing type.
    variable.set_value(value_from_json_like(variable.get_value(), entry["value"]), CALLBACK_RESTRAIN::ALL, false);
  }
  // Timestamps are applied after the value, so if set_value updates them, the stored ones still
  // win.
  if (wanted(PROPERTIES::TIMESTAMP, "timestamp")) {
    variable.set_timestamp(date_time_from_iso8601_string(entry["timestamp"].get<std::string>()));
  }
  if (wanted(PROPERTIES::MODIFIED_TIMESTAMP, "modified_timestamp")) {
    variable.set_modified_timestamp(date_time_from_iso8601_string(entry["modified_timestamp"].get<std::string>()));
  }
  if (wanted(PROPERTIES::WRITABLE, "writable")) {
    const json& writable = entry["writable"];
    variable.set_writable(writable.is_null() ? std::nullopt : std::optional<bool>(writable.get<bool>()));
  }
  if (wanted(PROPERTIES::HISTORY_KIND, "history_kind")) {
    const json& kind = entry["history_kind"];
    variable.set_history_kind(kind.is_null() ? std::nullopt
                                             : std::optional(symbol_from_json<symbol_list::HISTORY_KIND>(kind)));
  }
  if (wanted(PROPERTIES::ENGINEERING_UNIT, "eu")) {
    variable.set_engineering_unit(entry["eu"].get<std::string>());
  }
  // Null clears the range; anything other than a two-element array throws, and both bounds are
  // parsed like the current value.
  if (wanted(PROPERTIES::RANGE, "range")) {
    const json& range = entry["range"];
    if (range.is_null()) {
      variable.set_range(std::nullopt);
    } else {
      if (!range.is_array() || range.size() != 2) {
        throw BadValueTypeException();
      }
      Value minimum = value_from_json_like(variable.get_value(), range[0]);
      Value maximum = value_from_json_like(variable.get_value(), range[1]);
      variable.set_range(Range<Value>(std::move(minimum), std::move(maximum)));
    }
  }
  if (wanted(PROPERTIES::DELTA, "delta")) {
    const json& delta = entry["delta"];
    if (delta.is_null()) {
      variable.set_delta(std::nullopt);
    } else {
      // One to three elements fill small, medium and large in order; for example [1, 5] gives
      // small 1, medium 5 and no large.
      if (!delta.is_array() || delta.empty() || delta.size() > 3) {
        throw BadValueTypeException();
      }
      std::vector<Value> values;
      for (const json& element : delta) {
        values.push_back(value_from_json_like(variable.get_value(), element));
      }
      if (values.size() == 1) {
        variable.set_delta(Delta<Value>(std::move(values[0])));
      } else if (values.size() == 2) {
        variable.set_delta(Delta<Value>(std::move(values[0]), std::move(values[1])));
      } else {
        variable.set_delta(Delta<Value>(std::move(values[0]), std::move(values[1]), std::move(values[2])));
      }
    }
  }
  if (wanted(PROPERTIES::FRACTIONAL_DIGITS, "fractionalDigits")) {
    const json& digits = entry["fractionalDigits"];
    variable.set_fractional_digits(
        digits.is_null() ? std::nullopt
                         : std::optional<int>(
                               value_from_json(ValueTypeInfo(VALUE_TYPE::INT, false), "", digits).get<std::int32_t>()));
  }
  if (wanted(PROPERTIES::DEFAULT_VALUE, "defaultValue")) {
    const json& value = entry["defaultValue"];
    variable.set_default_value(value.is_null() ? std::nullopt
                                               : std::optional<Value>(value_from_json_like(variable.get_value(), value)));
  }
}

// "seq/" marks an array; then the type name and, after a "/", the list name; the rest is ignored.
Value value_from_type_text(const std::string& text, const json& value) {
  // Example: "seq/X/L/z" gives is_array true, name_start 4, name_end 5, name "X", list_end 7 and
  // list_name "L", while "X" alone gives no array and an empty list name.
  static const std::string ARRAY_PREFIX = "seq/";
  const bool is_array = text.compare(0, ARRAY_PREFIX.size(), ARRAY_PREFIX) == 0;
  const std::size_t name_start = is_array ? ARRAY_PREFIX.size() : 0;
  const std::size_t name_end = text.find('/', name_start);
  const std::string name = text.substr(name_start, name_end == std::string::npos ? std::string::npos : name_end - name_start);
  std::string list_name;
  if (name_end != std::string::npos) {
    const std::size_t list_end = text.find('/', name_end + 1);
    list_name = text.substr(name_end + 1, list_end == std::string::npos ? std::string::npos : list_end - name_end - 1);
  }
  // An unknown type name throws invalid_argument carrying that name.
  const std::optional<VALUE_TYPE> type = value_type_from_name(name);
  if (!type) {
    throw std::invalid_argument("unknown value type " + name);
  }
  return value_from_json(ValueTypeInfo(*type, is_array), list_name, value);
}

const json NULL_JSON = nullptr;

} // namespace

ISerializationHandler::~ISerializationHandler() = default;

// Starts as an empty object, so serialize and both deserialize calls work before any read.
SerializationHandler::SerializationHandler() : document_(std::make_unique<json>(json::object())) {}

SerializationHandler::~SerializationHandler() = default;

void SerializationHandler::serialize(const Item& item, PROPERTIES properties, std::optional<std::size_t> depth) {
  json entry;
  switch (item.get_item_type()) {
  case ITEM_TYPE::DOMAIN: {
    const auto& domain = static_cast<const Domain&>(item);
    entry = json::object();
    entry["type"] = "domain";
    if (properties.has(PROPERTIES::PATTERN_TYPE)) {
      entry["patternType"] = domain.get_pattern_type().get_name();
    }
    if (properties.has(PROPERTIES::IDENTITY) && domain.get_identity()) {
      entry["identity"] = domain.get_identity()->as_string();
    }
    if (properties.has(PROPERTIES::HAS_CHILDREN)) {
      entry["hasChildren"] = !domain.is_empty();
    }
    // Children are visited when depth is nullopt or above 0; with depth 0 only this item's entry
    // is written.
    if (!depth || *depth > 0) {
      for (const ChildEntry& child : domain.get_children()) {
        // Each child gets its own top-level entry keyed by its path, not an entry nested in this
        // one.
        serialize(static_cast<const Item&>(*child.tree), properties, next_depth(depth));
      }
    }
    break;
  }
  case ITEM_TYPE::VARIABLE:
    entry = variable_to_json(static_cast<const Variable&>(item), properties);
    break;
  default:
    throw std::invalid_argument(UNKNOWN_ITEM_TYPE);
  }
  if (properties.has(PROPERTIES::DESCRIPTION)) {
    entry["description"] = item.get_description();
  }
  const std::optional<int> order = item.get_order();
  // NO_EXPLICIT_ORDER is left out, so only explicit orders appear in the document.
  if (order && *order != NO_EXPLICIT_ORDER) {
    entry["order"] = *order;
  }
  // After clear the document is null, so it is turned back into an object before inserting; an
  // entry already stored under the same path is replaced.
  if (document_->is_null()) {
    *document_ = json::object();
  }
  (*document_)[item.get_path().as_string()] = std::move(entry);
}

// Only items already in the tree are visited, so entries for paths with no item are ignored. An
// item with no entry is left as it is while its children are still visited.
void SerializationHandler::deserialize(Item& item, PROPERTIES properties, std::optional<std::size_t> depth) {
  if (document_->is_object()) {
    const auto found = document_->find(item.get_path().as_string());
    if (found != document_->end()) {
      const json& entry = *found;
      switch (item.get_item_type()) {
      case ITEM_TYPE::DOMAIN: {
        auto& domain = static_cast<Domain&>(item);
        // For a domain, only pattern type, identity and description are restored, each only when
        // its flag is set and the entry is an object with that key.
        if (properties.has(PROPERTIES::PATTERN_TYPE) && entry.is_object() && entry.contains("patternType")) {
          domain.set_pattern_type(pattern_type::PatternType(entry["patternType"].get<std::string>()));
        }
        if (properties.has(PROPERTIES::IDENTITY) && entry.is_object() && entry.contains("identity")) {
          domain.set_identity(Identity(entry["identity"].get<std::string>()));
        }
        break;
      }
      case ITEM_TYPE::VARIABLE:
        apply_json_to_variable(static_cast<Variable&>(item), properties, entry);
        break;
      default:
        throw std::invalid_argument(UNKNOWN_ITEM_TYPE);
      }
      if (properties.has(PROPERTIES::DESCRIPTION) && entry.is_object() && entry.contains("description")) {
        item.set_description(entry["description"].get<std::string>());
      }
    }
  }
  // Recursion stops at variables and when the depth budget reaches 0.
  if ((depth && *depth == 0) || item.get_item_type() != ITEM_TYPE::DOMAIN) {
    return;
  }
  // Held apart from the child index, which a listener run by set_value may change.
  std::vector<std::shared_ptr<Tree>> children;
  for (const ChildEntry& child : item.get_children()) {
    children.push_back(child.tree);
  }
  for (const std::shared_ptr<Tree>& child : children) {
    deserialize(static_cast<Item&>(*child), properties, next_depth(depth));
  }
}

// Does nothing unless the document is an object. Each entry is placed at its own path under the
// given domain. nlohmann's default object keeps keys sorted, so a key comes before any key that
// extends it, such as "a" before "a/b".
void SerializationHandler::deserialize_whole_tree(Domain& domain) {
  if (!document_->is_object()) {
    return;
  }
  for (const auto& member : document_->items()) {
    const Path path(member.key());
    const json& entry = member.value();
    // type, patternType, valueType and value are read with at, which throws when the key is
    // missing.
    const json& type = entry.at("type");
    if (type == json("domain")) {
      std::optional<Identity> identity;
      if (entry.contains("identity")) {
        identity = Identity(entry["identity"].get<std::string>());
      }
      pattern_type::PatternType pattern_type(entry.at("patternType").get<std::string>());
      std::string description = (entry.contains("description") ? entry["description"] : NULL_JSON).get<std::string>();
      domain.put_domain(path, Domain(std::move(pattern_type), std::move(description), std::move(identity)),
                        order_from_json(entry));
    } else if (type == json("variable")) {
      // The variable is first built from valueType and value; then every field is applied,
      // including a second check of valueType against it.
      Variable variable(value_from_type_text(entry.at("valueType").get<std::string>(), entry.at("value")), "");
      apply_json_to_variable(variable, PROPERTIES::ALL, entry);
      domain.put_variable(path, variable, order_from_json(entry));
    } else {
      throw std::invalid_argument(UNKNOWN_ITEM_TYPE);
    }
  }
}

// Returns a copy of the document.
json SerializationHandler::get_json() const { return *document_; }

void SerializationHandler::set_json(const json& document) { *document_ = document; }

std::string SerializationHandler::render() const {
  // Indents one tab per level, keeps non-ASCII text as it is, and replaces invalid UTF-8 instead
  // of throwing.
  return document_->dump(1, '\t', false, json::error_handler_t::replace);
}

void SerializationHandler::write(std::ostream& stream) const { stream << render(); }

// Returns false on any std::exception from parsing. The document is only replaced after parsing
// succeeds, so a failed read keeps the old one.
bool SerializationHandler::read(std::istream& stream) {
  try {
    json parsed = kx::utils::json::parse_first(stream);
    *document_ = std::move(parsed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Null rather than an empty object: both deserialize calls then do nothing, and the next serialize
// starts a new object.
void SerializationHandler::clear() { *document_ = nullptr; }

// Renders first, then hands the finished text to the utility's atomic file write.
void SerializationHandler::write_file_atomically(const std::string& path) const {
  kx::utils::write_file_atomically(path, render());
}

} // namespace kx::information_model::serialization
