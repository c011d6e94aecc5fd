/*
 * Converts resource entries to and from JSON. The store file maps each kind to an array of objects
 * holding a [host, port] resource and a serial number, and commands carry [host, port, serial
 * number] parameters. read_store_file keeps each readable entry, collects each unreadable part in
 * skipped, and drops duplicates through append_new_entries. Entries are equal when host, port and
 * serial number match, the same fields EntryHash combines.
 */
#include "kx/kxdisnetwork/resource_entry.hpp"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "kx/gateway/resources.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::gateway {

namespace {

constexpr const char* RESOURCE_KEY = "resource";
constexpr const char* SERIAL_NUMBER_KEY = "serial_number";

// Hashes the pointed-to fields, so a set of pointers finds entries by value; the mixing step
// follows the usual hash-combine form.
struct EntryHash {
  std::size_t operator()(const ResourceEntry* entry) const {
    const std::hash<std::string> hash;
    std::size_t value = hash(entry->host);
    for (const std::string* text : {&entry->port, &entry->serial_number}) {
      value ^= hash(*text) + 0x9e3779b9U + (value << 6) + (value >> 2);
    }
    return value;
  }
};

struct EntryEqual {
  bool operator()(const ResourceEntry* a, const ResourceEntry* b) const { return *a == *b; }
};

}  // namespace

nlohmann::json ResourceEntry::resource() const { return nlohmann::json::array({host, port}); }

nlohmann::json ResourceEntry::to_json() const {
  return {{RESOURCE_KEY, resource()}, {SERIAL_NUMBER_KEY, serial_number}};
}

bool ResourceEntry::operator==(const ResourceEntry& other) const {
  return host == other.host && port == other.port && serial_number == other.serial_number;
}

// Appends only entries not yet in list, keeping first occurrences in order, and duplicates within
// entries are dropped too. Example: list [A] and entries [B, A, B] give [A, B].
void append_new_entries(std::vector<ResourceEntry>& list, std::vector<ResourceEntry> entries) {
  // The entries held, by address: list keeps its elements in place while it grows within the
  // reserved capacity.
  list.reserve(list.size() + entries.size());
  std::unordered_set<const ResourceEntry*, EntryHash, EntryEqual> held;
  held.reserve(list.size() + entries.size());
  for (const ResourceEntry& entry : list) {
    held.insert(&entry);
  }
  for (ResourceEntry& entry : entries) {
    if (held.find(&entry) == held.end()) {
      list.push_back(std::move(entry));
      held.insert(&list.back());
    }
  }
}

bool read_resource_entry(const nlohmann::json& value, ResourceEntry& entry) {
  // Requires exactly the two keys, so an object with any extra key is skipped. entry is assigned
  // only once every check has passed.
  if (!value.is_object() || value.size() != 2) {
    return false;
  }
  const auto resource = value.find(RESOURCE_KEY);
  const auto serial_number = value.find(SERIAL_NUMBER_KEY);
  if (resource == value.end() || serial_number == value.end() || !serial_number->is_string() ||
      !resource->is_array() || resource->size() != 2 || !(*resource)[0].is_string() ||
      !(*resource)[1].is_string()) {
    return false;
  }
  entry.host = (*resource)[0].get<std::string>();
  entry.port = (*resource)[1].get<std::string>();
  entry.serial_number = serial_number->get<std::string>();
  return true;
}

StoreFileContent read_store_file(const std::string& text) {
  const nlohmann::json document = kx::utils::json::parse(text);
  StoreFileContent content;
  // A document that is no object is skipped whole, and a kind whose value is no array is skipped
  // as {kind: value}; in an array, only the unreadable elements are skipped.
  if (!document.is_object()) {
    content.skipped.push_back(document);
    return content;
  }
  for (const auto& [kind, elements] : document.items()) {
    if (!elements.is_array()) {
      content.skipped.push_back({{kind, elements}});
      continue;
    }
    std::vector<ResourceEntry> entries;
    for (const auto& element : elements) {
      ResourceEntry entry;
      if (read_resource_entry(element, entry)) {
        entries.push_back(std::move(entry));
      } else {
        content.skipped.push_back(element);
      }
    }
    append_new_entries(content.resources[kind], std::move(entries));
  }
  return content;
}

std::string write_store_file(const ResourceMap& resources) {
  nlohmann::json document;  // null until a kind is added: "{}" without line feed
  for (const auto& [kind, list] : resources) {
    // A kind with an empty list is still written, as an empty array.
    auto& elements = document[kind] = nlohmann::json::array();
    for (const auto& entry : list) {
      elements.push_back(entry.to_json());
    }
  }
  return kx::utils::json::to_string(document, true);
}

NetworkCommand read_network_command(const nlohmann::json& message) {
  const ResourceCommand command = parse_resource_command(message);
  const nlohmann::json& parameter = message.at("parameter");
  // A third parameter element must be text, otherwise std::invalid_argument is thrown and the
  // command is dropped by its caller. The raw parameter is kept so remove and deselect can compare
  // it with resource().
  if (parameter.size() > 2 && !parameter[2].is_string()) {
    throw std::invalid_argument("resource command with a serial number that is no string");
  }
  return NetworkCommand{command.command, command.host, command.port, command.serial_number, parameter};
}

}  // namespace kx::gateway
