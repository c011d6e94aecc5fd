#pragma once

// C++14: included only by the JSON-RPC translation units.
#include <json/json.h>

#include <string>
#include <vector>

#include "kx/device/incubator/h417_codec.hpp"

namespace kx {
namespace device {
namespace incubator {
namespace h417 {

/// Reads a reply or result text in strict mode (no comments, nothing after the value) as one JSON
/// object within max_reply_size and max_nesting, its numbers out of range marked as
/// out_of_range_marked says; throws CommunicationError "Invalid response:\n" + the text's start
/// otherwise.
Json::Value read_object(const std::string& text);

/// The text with every number inside it whose value lies beyond the double's range (1e999) put
/// as an object {"\u0000number out of range": "<the number>"}, which both JSON readers take where
/// they refuse the whole text for the number; the rest is left as it is. Strings are not looked into.
std::string out_of_range_marked(const std::string& text);
/// Whether a value is such a marker.
bool out_of_range_number(const Json::Value& value);

/// The envelope's "Value"; throws CommunicationError or IncubatorException (see h417_codec.hpp).
Json::Value extract_value(const Json::Value& reply);

/// Typed members of value (an object, else CommunicationError with the styled reply). The
/// readings' members (double, int, bool) must be there: a missing one, or one of the wrong type
/// or range (a number beyond the double's: "... is a number out of range"), throws BadValueError
/// "Invalid response: member <name> ..."; the event's members
/// (unsigned, string) read as 0 or the empty text when missing.
double member_double(const Json::Value& value, const char* name, const Json::Value& reply);
int member_int(const Json::Value& value, const char* name, const Json::Value& reply);
bool member_bool(const Json::Value& value, const char* name, const Json::Value& reply);
std::uint32_t member_uint(const Json::Value& value, const char* name, const Json::Value& reply);
std::string member_string(const Json::Value& value, const char* name, const Json::Value& reply);
/// Seconds since the epoch that fit into nanoseconds.
std::int64_t as_seconds(const Json::Value& value, const Json::Value& reply);
/// A value that must be a string.
std::string as_text(const Json::Value& value, const Json::Value& reply);
int as_int(const Json::Value& value, const Json::Value& reply);

EventRecord event_from(const Json::Value& reply);
std::vector<QualificationRecord> qualification_states_from(const Json::Value& value, const Json::Value& reply);

[[noreturn]] void invalid_response(const Json::Value& reply);

}  // namespace h417
}  // namespace incubator
}  // namespace device
}  // namespace kx
