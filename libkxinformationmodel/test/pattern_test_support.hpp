#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/variable.hpp"

// Helpers shared by the pattern tests.
namespace kx::information_model::test {

/// The JSON document of an item serialised with the given property flags.
inline nlohmann::json document_of(const Item& item, std::uint32_t flags) {
  serialization::SerializationHandler handler;
  handler.serialize(item, flags, std::nullopt);
  return handler.get_json();
}

/// The document of a subtree as it reads when the subtree is stored at prefix.
inline nlohmann::json rebased(const nlohmann::json& document, const std::string& prefix) {
  nlohmann::json result = nlohmann::json::object();
  for (const auto& [key, value] : document.items()) {
    result[key == "/" ? prefix : prefix + key] = value;
  }
  return result;
}

/// The DomainVersion counter of a collection domain.
inline std::int32_t version_of(const Domain& collection) {
  return collection.get_variable("DomainVersion").get_value().get<std::int32_t>();
}

} // namespace kx::information_model::test
