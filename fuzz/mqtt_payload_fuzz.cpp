// MQTT payloads as the connection reads them: a document nested at most MAX_DEPTH levels, or an
// exception of the JSON library for text the library itself refuses; a document read writes back
// to the same document.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kx/gateway/utils/json.hpp"

namespace mqtt_payload_fuzz {

namespace {

using nlohmann::json;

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

}  // namespace

KX_FUZZ_TARGET(mqtt_payload) {
  const std::string text = kx::fuzz::text_of(data, size);
  json document;
  try {
    document = kx::utils::json::parse(text);
  } catch (const kx::utils::json::NestingTooDeep&) {
    return 0;
  } catch (const json::exception&) {
    kx::fuzz::check(!json::accept(text), "only text the JSON library refuses is refused");
    return 0;
  }
  bool finite = true;
  kx::fuzz::check(depth_of(document, finite) <= kx::utils::json::MAX_DEPTH, "the nesting stays within the limit");
  if (!document.is_null() && finite) {
    kx::fuzz::check(kx::utils::json::parse(kx::utils::json::to_string(document)) == document,
                    "the written document reads back");
  }
  return 0;
}

}  // namespace mqtt_payload_fuzz
