#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kx::gateway::messages::detail {

/// Logs one error record: the failure text with the detail in place of its "{}". Never throws; the
/// record is dropped when no logger can be had.
void log_failure(std::string_view failure_text, std::string_view detail) noexcept;

/// Runs build(payload) and returns its message; any std::exception it raises gives the empty
/// result and one error record made of the failure text and the exception's text.
template <typename C, typename Build>
std::optional<C> read_message(std::string_view failure_text, const nlohmann::json& payload, Build build) {
  try {
    return build(payload);
  } catch (const std::exception& e) {
    log_failure(failure_text, e.what());
  }
  return std::nullopt;
}

/// The member's value, which has to be exactly of type V (a JSON boolean for bool, a JSON string
/// for std::string); throws the JSON library's exception otherwise or when the payload is not an
/// object holding the member.
template <typename V>
V read_member(const nlohmann::json& payload, const char* name) {
  return payload.at(name).get<V>();
}

}  // namespace kx::gateway::messages::detail
