#include "kx/gateway/utils/json.hpp"

#include "kx/gateway/exceptions.hpp"

namespace kx::utils::json {

using value_t = nlohmann::json::value_t;

std::string value_type_to_string(value_t kind) {
  switch (kind) {
    case value_t::null:
      return "null";
    case value_t::object:
      return "object";
    case value_t::array:
      return "array";
    case value_t::string:
      return "string";
    case value_t::boolean:
      return "boolean";
    case value_t::number_integer:
      return "int";
    case value_t::number_unsigned:
      return "uint";
    case value_t::number_float:
      return "real";
    case value_t::binary:
      return "binary";
    case value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

bool is_type_compatible(value_t expected, const nlohmann::json& value) {
  const value_t actual = value.type();
  if (actual == expected) {
    return true;
  }
  switch (expected) {
    case value_t::number_integer:
      return actual == value_t::number_unsigned;
    case value_t::number_float:
      return actual == value_t::number_integer || actual == value_t::number_unsigned;
    default:
      return false;
  }
}

void check_value_type(value_t expected, const nlohmann::json& value) {
  if (!is_type_compatible(expected, value)) {
    throw kx::gateway::ConfigurationException("type mismatch for json value (expecting '" +
                                              value_type_to_string(expected) + "', found '" +
                                              value_type_to_string(value.type()) + "')");
  }
}

void check_member(const std::string& name, value_t expected, const nlohmann::json& value) {
  if (value.is_object()) {
    const auto member = value.find(name);
    if (member != value.end()) {
      if (is_type_compatible(expected, *member)) {
        return;
      }
      throw kx::gateway::ConfigurationException("type mismatch for member '" + name + "' (expecting '" +
                                                value_type_to_string(expected) + "', found '" +
                                                value_type_to_string(member->type()) + "')");
    }
  }
  throw kx::gateway::ConfigurationException("missing member '" + name + "'");
}

bool has_member(const std::string& name, value_t expected, const nlohmann::json& value) {
  if (!value.is_object()) {
    return false;
  }
  const auto member = value.find(name);
  return member != value.end() && is_type_compatible(expected, *member);
}

std::string to_string(const nlohmann::json& value, bool pretty) {
  if (value.is_null()) {
    return "{}";
  }
  return value.dump(pretty ? 1 : -1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace kx::utils::json
