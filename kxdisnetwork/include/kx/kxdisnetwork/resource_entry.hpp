#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx::gateway {

/// One networked device resource: {"resource": [host, port], "serial_number": text}. The host and
/// port are the texts exactly as received; [host, port] is the argument list of the device
/// program that serves the device.
struct ResourceEntry {
  std::string host;
  std::string port;
  std::string serial_number;

  /// The argument list [host, port].
  nlohmann::json resource() const;
  nlohmann::json to_json() const;
  bool operator==(const ResourceEntry& other) const;
  bool operator!=(const ResourceEntry& other) const { return !(*this == other); }
};

/// Entries per kind ("cycler", "incubator", "spectrometer"), each list in registration order.
using ResourceMap = std::map<std::string, std::vector<ResourceEntry>>;

/// Appends to list, in their order, the entries it does not hold yet (an entry given twice is
/// appended once); time linear in the number of entries.
void append_new_entries(std::vector<ResourceEntry>& list, std::vector<ResourceEntry> entries);

/// The entry a JSON value holds, when it is exactly an object with "resource" (an array of two
/// strings) and "serial_number" (a string); false otherwise.
bool read_resource_entry(const nlohmann::json& value, ResourceEntry& entry);

/// The content of a resource store file.
struct StoreFileContent {
  /// Entries per kind in file order, an entry listed twice under one kind kept once.
  ResourceMap resources;
  /// What does not have the file's shape (a top level that is no object, a member that is no
  /// array, an element that is no entry), as JSON values in file order; none of it is in
  /// resources.
  std::vector<nlohmann::json> skipped;
};

/// Reads the text of a resource store file. Throws nlohmann::json::exception for text that is not
/// one JSON document (or nests deeper than kx::utils::json::MAX_DEPTH).
StoreFileContent read_store_file(const std::string& text);
/// The file text: an object with one member per kind (an array of entries), one tab per level and
/// a final line feed; "{}" without line feed for a map without kinds.
std::string write_store_file(const ResourceMap& resources);

/// A command message on ROOT/resources/cmd as the network discovery reads it.
struct NetworkCommand {
  std::string verb;
  std::string host;
  std::string port;
  /// Element 2 of the parameter; empty when there are only two elements.
  std::string serial_number;
  /// The whole parameter array, the argument list of "remove_resource" and "deselect_resource".
  nlohmann::json parameter;
};

/// Reads {"command": verb, "parameter": [host, port(, serial number)…]}. Throws
/// std::invalid_argument when the payload is no object, the verb is no string, the parameter is no
/// array of at least two strings, or it has a third element that is no string.
NetworkCommand read_network_command(const nlohmann::json& message);

}  // namespace kx::gateway
