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
/// object within max_reply_size and max_nesting, its bare values marked as values_marked says;
/// throws CommunicationError "Invalid response:\n" + the text's start otherwise.
Json::Value read_object(const std::string& text);

/// The text as the JSON readers are to read it. Their number reading is lenient ("-", "01", "1."
/// and "+1" read as numbers) and refuses a number beyond the double's range with the whole text;
/// so every bare value inside the reply other than true, false, null and a JSON number in the
/// double's range is put as a null with a mark after it, a comment that names the kind and the
/// value's text: "null/*number out of range: 1e999*/" for a JSON number beyond the double's range,
/// "null/*malformed value: 01*/" for any other. A reply holds no comment (holds_comment), so no
/// reply text can give a value a mark. Strings are not looked into; a value outside every array and
/// object is left as it is.
std::string values_marked(const std::string& text);

enum class Mark { none, out_of_range, malformed };
/// The mark a value read from values_marked carries, and the text it names (when text is given).
Mark mark_of(const Json::Value& value, std::string* text = nullptr);
/// Whether a value is marked out of range.
bool out_of_range_number(const Json::Value& value);

/// The envelope's "Value"; throws CommunicationError or IncubatorException (see h417_codec.hpp).
Json::Value extract_value(const Json::Value& reply);

/// Typed members of value (an object, else CommunicationError with the styled reply). The
/// readings' members (double, int, bool) must be there: a missing one, or one of the wrong type
/// or range (a number beyond the double's: "... is a number out of range"; a malformed value is of
/// the wrong type), throws BadValueError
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
