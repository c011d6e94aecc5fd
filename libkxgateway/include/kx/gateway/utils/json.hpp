#pragma once

#include <string>

#include <nlohmann/json.hpp>

/// Member and value-kind checks for incoming JSON documents, and the JSON text writer used for
/// every payload.
namespace kx::utils::json {

/// "null", "object", "array", "string", "boolean", "int", "uint", "real", "binary", "discarded";
/// "unknown" for any other kind.
std::string value_type_to_string(nlohmann::json::value_t kind);

/// True when value is of the expected kind. An expected signed integer also accepts an unsigned
/// one; an expected floating-point number also accepts either integer kind. A floating-point value
/// never satisfies an expected integer.
bool is_type_compatible(nlohmann::json::value_t expected, const nlohmann::json& value);

/// Throws kx::gateway::ConfigurationException "type mismatch for json value (expecting '<kind>',
/// found '<kind>')" when value is not compatible with the expected kind.
void check_value_type(nlohmann::json::value_t expected, const nlohmann::json& value);

/// Throws kx::gateway::ConfigurationException "missing member '<name>'" when value is not an object
/// or lacks the member, and "type mismatch for member '<name>' (expecting '<kind>', found '<kind>')"
/// when the member's value is not compatible.
void check_member(const std::string& name, nlohmann::json::value_t expected, const nlohmann::json& value);

/// True exactly when value is an object whose member name holds a compatible value; never throws.
bool has_member(const std::string& name, nlohmann::json::value_t expected, const nlohmann::json& value);

/// A null value gives "{}" without line feed. Anything else gives its JSON text followed by "\n":
/// compact, or indented by one tab per level when pretty. Non-ASCII text is written as it is;
/// bytes that are not valid UTF-8 are replaced by U+FFFD instead of failing.
std::string to_string(const nlohmann::json& value, bool pretty = false);

}  // namespace kx::utils::json
