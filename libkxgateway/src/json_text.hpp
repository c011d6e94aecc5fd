#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kx::gateway::detail {

/// The text of a JSON payload: "{}" for null, otherwise the compact serialisation (non-ASCII
/// characters unescaped, invalid UTF-8 replaced by U+FFFD) followed by "\n".
inline std::string json_text(const nlohmann::json& json) {
  if (json.is_null()) {
    return "{}";
  }
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace kx::gateway::detail
