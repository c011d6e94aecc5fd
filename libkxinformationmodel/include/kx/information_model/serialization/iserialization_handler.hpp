#pragma once

#include <cstddef>
#include <optional>

#include "kx/information_model/serialization/properties.hpp"

namespace kx::information_model {
class Domain;
class Item;
} // namespace kx::information_model

namespace kx::information_model::serialization {

/// Writes items into a JSON document and applies such a document back to item trees.
class ISerializationHandler {
public:
  virtual ~ISerializationHandler();
  /// Writes the entries of item and its descendants down to depth levels (none: all).
  virtual void serialize(const Item& item, PROPERTIES properties, std::optional<std::size_t> depth) = 0;
  /// Applies the selected properties of the entries to item and its descendants down to depth.
  virtual void deserialize(Item& item, PROPERTIES properties, std::optional<std::size_t> depth) = 0;
  /// Builds and places an item for every entry of the document.
  virtual void deserialize_whole_tree(Domain& domain) = 0;
};

} // namespace kx::information_model::serialization
