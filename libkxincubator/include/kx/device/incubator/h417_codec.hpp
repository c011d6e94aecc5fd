#pragma once

// Also compiled as C++14 by the JSON-RPC client's translation units: plain types only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx {
namespace device {
namespace incubator {
namespace h417 {

/// Largest reply body the client accepts.
constexpr std::size_t max_reply_size = 1024 * 1024;
/// Deepest nesting of arrays and objects the client accepts in a reply.
constexpr int max_nesting = 64;

/// Whether a JSON text nests arrays and objects deeper than max_nesting (strings skipped).
bool nested_too_deeply(const std::string& text);
/// Whether a JSON text holds a "/" outside its strings: a comment, which the JSON reader would take
/// (and which could hide the nesting from nested_too_deeply), or no JSON at all.
bool holds_comment(const std::string& text);

/// One event of "FetchEvent" as the device reports it.
struct EventRecord {
  std::uint32_t facility = 0;
  std::uint32_t severity = 0;
  std::int64_t timestamp_seconds = 0;
  std::string text;
  std::uint32_t number = 0;
  std::uint32_t id = 0;
};

/// One entry of "GetQualificationStates"; type 0 to 4 in the device's member order.
struct QualificationRecord {
  int type = 0;
  bool state = false;
  std::int64_t timestamp_seconds = 0;
};

/// Decoders of a JSON-RPC result (a reply envelope {"ErrorCode", "Value"}) given as JSON text.
/// A text that is no strict JSON object (comments refused) throws CommunicationError "Invalid response:\n" + text; an
/// incomplete envelope or a member of the wrong type CommunicationError "Invalid response:\n"
/// + styled reply; a non-zero "ErrorCode" IncubatorException.
EventRecord decode_event(const std::string& result_json);
std::vector<QualificationRecord> decode_qualification_states(const std::string& result_json);
/// The poll record's member as a double; BadValueError when it is missing or no number.
double decode_poll_double(const std::string& result_json, const std::string& member);

}  // namespace h417
}  // namespace incubator
}  // namespace device
}  // namespace kx
