// MQTT payloads as the connection reads them: a document nested at most MAX_DEPTH levels, or an
// exception of the JSON library for text the library itself refuses; a document read writes back
// to the same document. The reader agrees with the library's own parse limited through its
// callback's depth (quadratic, so compared on short inputs only): the same document, or the same
// refusal with the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_check.hpp"
#include "kx/gateway/utils/json.hpp"

namespace mqtt_payload_fuzz {

namespace {

using nlohmann::json;
using kx::fuzz::check;

// Longest input also read by the callback parse.
constexpr std::size_t MAX_COMPARED_SIZE = 64 * 1024;

// Levels of arrays and objects (the value within the limit: recursion stays shallow).
int depth_of(const json& value, bool& finite) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    finite = false;
  }
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& element : value) {
      const int depth = depth_of(element, finite);
      deepest = depth > deepest ? depth : deepest;
    }
    return deepest + 1;
  }
  return 0;
}

// What a reader gave: a document, or the refusal ("deep" for NestingTooDeep) and its text.
struct Outcome {
  json document;
  bool refused = false;
  bool deep = false;
  std::string what;
};

template <typename Read>
Outcome outcome_of(Read read) {
  Outcome outcome;
  try {
    outcome.document = read();
  } catch (const kx::utils::json::NestingTooDeep& e) {
    outcome.refused = outcome.deep = true;
    outcome.what = e.what();
  } catch (const json::exception& e) {
    outcome.refused = true;
    outcome.what = e.what();
  }
  return outcome;
}

// The library's parse, stopped by its callback at the first array or object below MAX_DEPTH
// levels (the callback's depth counts the enclosing levels).
json parse_with_depth_callback(const std::string& text) {
  return json::parse(
      text, [](int depth, json::parse_event_t event, json&) {
        if (depth >= kx::utils::json::MAX_DEPTH &&
            (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
          throw kx::utils::json::NestingTooDeep();
        }
        return true;
      },
      true, false);
}

bool same(const Outcome& a, const Outcome& b) {
  return a.refused == b.refused && a.deep == b.deep && a.what == b.what && (a.refused || a.document == b.document);
}

}  // namespace

KX_FUZZ_TARGET(mqtt_payload) {
  const std::string text = kx::fuzz::text_of(data, size);
  const Outcome read = outcome_of([&] { return kx::utils::json::parse(text); });
  const Outcome streamed = outcome_of([&] {
    std::istringstream stream(text);
    return kx::utils::json::parse(stream);
  });
  check(same(read, streamed), "a stream reads as its text");
  if (size <= MAX_COMPARED_SIZE) {
    check(same(read, outcome_of([&] { return parse_with_depth_callback(text); })),
          "the reader agrees with the callback-limited parse");
  }
  if (read.deep) {
    return 0;
  }
  if (read.refused) {
    check(!json::accept(text), "only text the JSON library refuses is refused");
    return 0;
  }
  const json& document = read.document;
  {
    std::istringstream first(text + " ]");
    check(kx::utils::json::parse_first(first) == document, "the first value of a stream");
  }
  bool finite = true;
  check(depth_of(document, finite) <= kx::utils::json::MAX_DEPTH, "the nesting stays within the limit");
  if (!document.is_null() && finite) {
    check(kx::utils::json::parse(kx::utils::json::to_string(document)) == document, "the written document reads back");
  }
  return 0;
}

}  // namespace mqtt_payload_fuzz
