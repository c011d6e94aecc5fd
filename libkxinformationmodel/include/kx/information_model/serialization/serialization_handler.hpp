#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kx/information_model/serialization/iserialization_handler.hpp"
#include "kx/information_model/serialization/properties.hpp"

namespace kx::information_model::serialization {

/// Holds one JSON document of item entries, keyed by the items' path texts. Writing an item
/// replaces its entry and keeps every other one. The handler has no lock: callers hold the tree
/// lock, shared for serialize, exclusive for deserialize and deserialize_whole_tree.
class SerializationHandler : public ISerializationHandler {
public:
  /// The document starts as an empty object.
  SerializationHandler();
  SerializationHandler(const SerializationHandler&) = delete;
  SerializationHandler& operator=(const SerializationHandler&) = delete;
  ~SerializationHandler() override;

  /// std::invalid_argument "Unknown item type" for a link in the subtree; entries finished
  /// before the failure stay.
  void serialize(const Item& item, PROPERTIES properties, std::optional<std::size_t> depth) override;
  /// Merges the entries into existing items; stops at the first failure without rollback.
  void deserialize(Item& item, PROPERTIES properties, std::optional<std::size_t> depth) override;
  /// Builds domains and variables from every entry and puts them under domain.
  void deserialize_whole_tree(Domain& domain) override;

  nlohmann::json get_json() const;
  void set_json(const nlohmann::json& document);
  /// The document indented with one tab per level, no final line break. Invalid UTF-8 in a text
  /// is written as U+FFFD, so the document can always be written.
  void write(std::ostream& stream) const;
  /// Replaces the document with the first JSON value of the stream; false, with the document
  /// unchanged, when it does not parse.
  bool read(std::istream& stream);
  /// The document becomes null.
  void clear();

  /// Writes the document (as write does) to a temporary file in the same directory, flushes it
  /// to the disk and renames it over path, so that path holds the old or the new document
  /// whole. std::system_error on failure; path is then unchanged.
  void write_file_atomically(const std::string& path) const;

private:
  std::string render() const;

  std::unique_ptr<nlohmann::json> document_;
};

} // namespace kx::information_model::serialization
