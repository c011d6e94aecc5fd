/*
 * Keeps retained messages of configured topic filters in a JSON data file and restores them at
 * start. The constructor reads the configuration, clears leftover temporaries, reads the data file
 * and republishes its configured members, and only then subscribes. on_message compares each
 * incoming payload with the in-memory copy and, when it differs, rewrites the whole file through
 * write_persisted_data. A data file that cannot be read as an object is left untouched until the
 * first write, which first renames it to the .bad name.
 */
#include "kx/kxpersistencemanager/persistence_manager.hpp"
#include "kx/kxpersistencemanager/persistence_files.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/mqtt_matcher.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::gateway {

namespace {

constexpr const char* PERSISTED_TOPICS = "persisted_topics";
constexpr mode_t DATA_FILE_MODE = 0644;
// Bound of the persisted data read back at start.
constexpr std::size_t MAX_DATA_FILE_SIZE = 16 * 1024 * 1024;

std::string configuration_path() {
  return system_path(std::string(CONFIG_PATH) + "persistence.conf");
}

Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

}  // namespace

namespace persistence {

// Any JSON exception, from parsing or from value() on a document that is no object, becomes the
// same failure; "{}" lacks the key, gives null and fails the array test.
nlohmann::json read_configuration(std::istream& input, const std::string& path) {
  const ConfigurationException failure("could not load persistence manager config file " + path);
  try {
    const nlohmann::json value = kx::utils::json::parse_first(input);
    const nlohmann::json topics = value.value(PERSISTED_TOPICS, nlohmann::json());
    if (!topics.is_array()) {
      throw failure;
    }
    // Every filter must be text, because the constructor, the destructor and is_persisted call
    // get<std::string> on each one without checking.
    for (const auto& filter : topics) {
      if (!filter.is_string()) {
        throw failure;
      }
    }
    return value;
  } catch (const nlohmann::json::exception&) {
    throw failure;
  }
}

nlohmann::json read_persisted_data(std::istream& input) {
  const nlohmann::json stored = kx::utils::json::parse_first(input);
  // An array such as [1, 2] parses but is rejected here, so the caller treats it like broken text
  // and keeps the file aside.
  if (!stored.is_object()) {
    throw std::runtime_error("the data is no JSON object");
  }
  return stored;
}

}  // namespace persistence

// Order matters: is_persisted needs the configuration, and republishing comes before subscribing,
// so the retained messages the broker sends back on subscription mostly equal the memory copy and
// cause no write.
PersistenceManager::PersistenceManager(std::string directory) : data_directory(std::move(directory)) {
  load_configuration();
  remove_stale_temporaries();
  load_persisted_data();
  for (const auto& filter : configuration[PERSISTED_TOPICS]) {
    connection().add_subscription(filter.get<std::string>(),
                                  [this](const std::string& topic, const nlohmann::json& payload) {
                                    on_message(topic, payload);
                                  });
  }
}

// Unsubscribes the same filters the constructor subscribed, so no callback can reach the destroyed
// object.
PersistenceManager::~PersistenceManager() {
  try {
    for (const auto& filter : configuration[PERSISTED_TOPICS]) {
      connection().remove_subscription(filter.get<std::string>());
    }
  } catch (const std::exception&) {
    // Only at process end; nothing to report to.
  }
}

void PersistenceManager::load_configuration() {
  const std::string path = configuration_path();
  std::ifstream file(path);
  if (!file) {
    throw ConfigurationException("could not load persistence manager config file " + path);
  }
  configuration = persistence::read_configuration(file, path);
}

void PersistenceManager::remove_stale_temporaries() const {
  // An atomic write interrupted by a kill leaves its temporary "." + data file name + "." + six
  // characters behind; the data file itself is whole.
  const std::string prefix = std::string(".") + DATA_FILE_NAME + ".";
  std::error_code error;
  // Any directory error ends the scan quietly; leftovers are removed only while listing works.
  for (std::filesystem::directory_iterator entry(data_directory, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // The suffix must be exactly six characters: ".persistence_data.json.aB3xYz" is removed,
    // ".persistence_data.json.bad" (three) and ".persistence_data.json.1234567" (seven) are not,
    // and directories are skipped.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        entry->is_regular_file(error)) {
      std::error_code ignored;
      std::filesystem::remove(entry->path(), ignored);
    }
  }
}

bool PersistenceManager::load_persisted_data() {
  std::string text;
  try {
    // The size bound keeps a huge file from being read whole; a file over it counts as broken and
    // is kept aside.
    text = utils::read_file(data_file(), MAX_DATA_FILE_SIZE);
  } catch (const utils::FileTooLarge& e) {
    MqttLogger::get()->error("could not load persisted data: {}", e.what());
    keep_bad_data_file = true;
    return false;
  } catch (const std::system_error&) {
    return false;
  }
  nlohmann::json stored;
  try {
    std::istringstream file(text);
    stored = persistence::read_persisted_data(file);
  } catch (const std::exception& e) {
    MqttLogger::get()->error("could not load persisted data: {}", e.what());
    keep_bad_data_file = true;
    return false;
  }
  // Members outside the configured filters are neither kept in memory nor republished.
  for (const auto& [topic, payload] : stored.items()) {
    if (!is_persisted(topic)) {
      continue;
    }
    persisted_data[topic] = payload;
    MqttLogger::check_published(connection().publish_retained(topic, payload), topic);
  }
  // Compared as JSON, so member order alone causes no rewrite; a dropped member does, and so does
  // an empty stored object, since persisted_data then stays null.
  if (persisted_data != stored) {
    write_persisted_data();
  }
  return true;
}

bool PersistenceManager::is_persisted(const std::string& topic) const {
  for (const auto& filter : configuration[PERSISTED_TOPICS]) {
    if (MqttMatcher(filter.get<std::string>()).match(topic)) {
      return true;
    }
  }
  return false;
}

void PersistenceManager::on_message(const std::string& topic, const nlohmann::json& payload) {
  // persisted_data is null until a first member is stored; a payload equal as JSON, such as { "a"
  // : 1 } after {"a":1}, writes nothing.
  if (persisted_data.is_object()) {
    const auto stored = persisted_data.find(topic);
    if (stored != persisted_data.end() && *stored == payload) {
      return;
    }
  }
  persisted_data[topic] = payload;
  write_persisted_data();
}

bool PersistenceManager::write_persisted_data() {
  const std::string path = data_file();
  try {
    // Runs once: the flag is cleared after a successful rename or when no data file exists
    // (ENOENT); any other rename failure skips this write and leaves the flag for the next one.
    if (keep_bad_data_file) {
      const std::string bad_path = (std::filesystem::path(data_directory) / BAD_DATA_FILE_NAME).string();
      if (std::rename(path.c_str(), bad_path.c_str()) != 0 && errno != ENOENT) {
        return false;
      }
      keep_bad_data_file = false;
    }
    // Written with tab indentation and members in key order, which is the exact text the tests
    // compare.
    kx::utils::write_file_atomically(path, kx::utils::json::to_string(persisted_data, true), DATA_FILE_MODE);
    return true;
  } catch (const std::system_error&) {
    // The data stays in memory; the next change tries again.
    return false;
  }
}

std::string PersistenceManager::data_file() const {
  return (std::filesystem::path(data_directory) / DATA_FILE_NAME).string();
}

}  // namespace kx::gateway
