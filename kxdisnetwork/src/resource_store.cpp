/*
 * Keeps the persisted resource lists per kind in memory under one mutex and rewrites the whole
 * file after each change. The constructor loads the file once and merges its entries into the map.
 * add and remove change the map and save it while still holding the lock through save_locked, and
 * get_resources hands out a copy.
 */
#include "kx/kxdisnetwork/resource_store.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/file.hpp"

namespace kx::gateway {

namespace {

// Longest text of the skipped content in the warning.
constexpr std::size_t MAX_SKIPPED_TEXT = 256;

std::string skipped_text(const std::vector<nlohmann::json>& skipped) {
  // A single skipped item is shown alone and several as an array; invalid UTF-8 is replaced rather
  // than thrown, and text over 256 characters is cut and ends in "...".
  std::string text = (skipped.size() == 1 ? skipped.front() : nlohmann::json(skipped))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > MAX_SKIPPED_TEXT) {
    text.resize(MAX_SKIPPED_TEXT);
    text += "...";
  }
  return text;
}

}  // namespace

ResourceStore::ResourceStore(std::string data_directory) : data_directory(std::move(data_directory)) {
  load();
}

std::string ResourceStore::file_path() const {
  return (std::filesystem::path(data_directory) / FILE_NAME).string();
}

bool ResourceStore::load() {
  std::string text;
  try {
    // The file is read before the lock is taken.
    text = kx::utils::read_file(file_path(), MAX_FILE_SIZE);
  } catch (const std::system_error&) {
    return false;  // missing or unreadable: an empty store, nothing to report
  } catch (const std::exception& failure) {
    MqttLogger::get()->error("could not load persisted data: {}", failure.what());
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  try {
    StoreFileContent content = read_store_file(text);
    for (auto& [kind, entries] : content.resources) {
      // Entries merge into what the map already holds, without duplicates.
      append_new_entries(resources[kind], std::move(entries));
    }
    if (!content.skipped.empty()) {
      MqttLogger::get()->warn("ignoring persisted entry {}", skipped_text(content.skipped));
    }
    return true;
  } catch (const std::exception& failure) {
    MqttLogger::get()->error("could not load persisted data: {}", failure.what());
    return false;
  }
}

bool ResourceStore::save() {
  std::lock_guard<std::mutex> lock(mutex);
  return save_locked();
}

// The caller must hold mutex.
bool ResourceStore::save_locked() {
  try {
    kx::utils::write_file_atomically(file_path(), write_store_file(resources));
    return true;
  } catch (const std::system_error&) {
    return false;  // the entries stay in memory for the next save
  }
}

bool ResourceStore::add(const std::string& host, const std::string& port, const std::string& kind,
                        const std::string& serial_number) {
  const ResourceEntry entry{host, port, serial_number};
  std::lock_guard<std::mutex> lock(mutex);
  auto& list = resources[kind];
  // An entry already present is not added again, but the file is still rewritten.
  if (std::find(list.begin(), list.end(), entry) == list.end()) {
    list.push_back(entry);
  }
  return save_locked();
}

bool ResourceStore::remove(const nlohmann::json& resource) {
  std::lock_guard<std::mutex> lock(mutex);
  // Removes the matching [host, port] from every kind; a kind left empty stays in the file as [].
  for (auto& [kind, list] : resources) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ResourceEntry& entry) { return entry.resource() == resource; }),
               list.end());
  }
  save_locked();
  return true;
}

ResourceMap ResourceStore::get_resources() const {
  std::lock_guard<std::mutex> lock(mutex);
  return resources;
}

}  // namespace kx::gateway
