#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

/// Member and value-kind checks for incoming JSON documents, and the JSON text writer used for
/// every payload.
namespace kx::utils::json {

/// Deepest nesting of arrays and objects in a JSON document read from outside (MQTT payloads,
/// device replies, files on sticks and in /data). Deeper than any document the system exchanges,
/// and shallow enough that copying, comparing and writing the value (all recursive) stay far
/// within a thread's stack. The size of such a document is bounded where it is read: by the broker
/// for payloads (at most 256 MiB), by the reader's own size limit for replies and files.
inline constexpr int MAX_DEPTH = 128;

/// A document nested deeper than MAX_DEPTH; a nlohmann::json::exception, so callers that catch the
/// parser's exceptions refuse it with the rest.
class NestingTooDeep : public nlohmann::json::exception {
 public:
  NestingTooDeep();
};

/// Parses one JSON document (comments refused) as nlohmann::json::parse does and throws its
/// exceptions for malformed text; throws NestingTooDeep, before building the deeper levels, for a
/// document nested deeper than MAX_DEPTH.
nlohmann::json parse(std::string_view text);
nlohmann::json parse(std::istream& input);
/// Reads the first JSON value of the stream as operator>> does (what follows it is not looked at),
/// with the same limit and exceptions.
nlohmann::json parse_first(std::istream& input);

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
