// MQTT payloads as the connection reads them: a document nested at most MAX_DEPTH levels, or an
// exception of the JSON library for text the library itself refuses; a document read writes back
// to the same document. The reader agrees with a one-pass reference, the library's document
// builder behind a handler that counts the levels (linear, so compared on inputs of every size):
// the same document, or the same refusal with the same text.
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

// The library's document builder, stopped at the first array or object below MAX_DEPTH levels.
class DepthLimitedBuilder : public nlohmann::json_sax<json> {
 public:
  explicit DepthLimitedBuilder(json& result) : builder(result, true) {}

  bool null() override { return builder.null(); }
  bool boolean(bool value) override { return builder.boolean(value); }
  bool number_integer(number_integer_t value) override { return builder.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return builder.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) override { return builder.number_float(value, text); }
  bool string(string_t& value) override { return builder.string(value); }
  bool binary(binary_t& value) override { return builder.binary(value); }
  bool start_object(std::size_t elements) override { return enter() && builder.start_object(elements); }
  bool key(string_t& value) override { return builder.key(value); }
  bool end_object() override { return leave() && builder.end_object(); }
  bool start_array(std::size_t elements) override { return enter() && builder.start_array(elements); }
  bool end_array() override { return leave() && builder.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) override {
    return builder.parse_error(position, token, error);
  }

 private:
  bool enter() {
    if (++depth > kx::utils::json::MAX_DEPTH) {
      throw kx::utils::json::NestingTooDeep();
    }
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder;
  int depth = 0;
};

json parse_depth_limited(const std::string& text) {
  json result;
  DepthLimitedBuilder builder(result);
  json::sax_parse(text, &builder, json::input_format_t::json, true, false);
  return result;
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
  check(same(read, outcome_of([&] { return parse_depth_limited(text); })),
        "the reader agrees with the depth-limited document builder");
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
