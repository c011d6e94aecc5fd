#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/kxdisnetwork/resource_entry.hpp"

namespace kx::gateway {

/// Every networked device that was once probed successfully, per kind, kept in memory and in the
/// file "network_data.json" of the data directory, which is replaced atomically on every change.
class ResourceStore {
 public:
  static constexpr const char* FILE_NAME = "network_data.json";
  /// Largest file that is loaded.
  static constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;

  /// Starts empty and loads the file.
  explicit ResourceStore(std::string data_directory);
  virtual ~ResourceStore() = default;
  ResourceStore(const ResourceStore&) = delete;
  ResourceStore& operator=(const ResourceStore&) = delete;

  /// Takes over the file's entries; false when it cannot be read (silently when it cannot be
  /// opened) or is no JSON document. Content of the wrong shape is skipped with one warning.
  bool load();
  /// Writes every kind to the file; false when it cannot be written.
  bool save();
  /// Adds the entry unless the kind holds it already, then saves; the result of the save.
  bool add(const std::string& host, const std::string& port, const std::string& kind,
           const std::string& serial_number);
  /// Removes the entries whose "resource" equals the argument list from every kind (emptied kinds
  /// stay), then saves; always true.
  bool remove(const nlohmann::json& resource);
  /// A copy of the stored entries.
  ResourceMap get_resources() const;

  std::string file_path() const;

 private:
  bool save_locked();

  std::string data_directory;
  mutable std::mutex mutex;
  ResourceMap resources;
};

}  // namespace kx::gateway
