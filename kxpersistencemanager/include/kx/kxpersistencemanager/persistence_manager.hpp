#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kx::gateway {

/// Keeps the retained messages of the configured topic filters across restarts: every change is
/// written to "persistence_data.json" in the data directory, and at start-up every stored payload
/// is published again as a retained message.
class PersistenceManager {
 public:
  /// Name of the data file inside the data directory.
  static constexpr const char* DATA_FILE_NAME = "persistence_data.json";
  /// Name an unparsable data file is moved to before it is first overwritten.
  static constexpr const char* BAD_DATA_FILE_NAME = "persistence_data.json.bad";

  /// Loads the configuration, removes temporaries that interrupted writes left in the data
  /// directory, loads and republishes the stored topics, then subscribes to every
  /// configured filter. Throws ConfigurationException when the configuration cannot be used.
  explicit PersistenceManager(std::string data_directory);
  /// Removes the subscriptions, so no callback reaches a destroyed object.
  virtual ~PersistenceManager();
  PersistenceManager(const PersistenceManager&) = delete;
  PersistenceManager& operator=(const PersistenceManager&) = delete;

  /// True when the topic matches at least one configured filter.
  bool is_persisted(const std::string& topic) const;
  /// Subscription callback: stores a changed payload (null for a cleared topic) and writes the file.
  void on_message(const std::string& topic, const nlohmann::json& payload);

 private:
  void load_configuration();
  void remove_stale_temporaries() const;
  bool load_persisted_data();
  bool write_persisted_data();
  std::string data_file() const;

  nlohmann::json configuration;
  nlohmann::json persisted_data;
  std::string data_directory;
  // Set when the data file could not be parsed: it is kept aside before the first write.
  bool keep_bad_data_file = false;
};

}  // namespace kx::gateway
