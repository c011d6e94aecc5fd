#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kx::gateway {

/// The available entries whose "class" is neither "spectrometer" nor "cycler".
nlohmann::json filter_local_devices(const nlohmann::json& list);
/// The entries whose "state" is "idle".
nlohmann::json filter_idle_devices(const nlohmann::json& list);
/// The lowest slot 0 to 3 that no entry holds; -1 when all four are held.
int find_free_slot(const nlohmann::json& selection);

/// Keeps idle locally attached devices in free slots of the selection, and takes them out again
/// when they vanish, unless another writer of the selection chose otherwise.
class AutoStarter {
 public:
  AutoStarter();
  virtual ~AutoStarter();
  AutoStarter(const AutoStarter&) = delete;
  AutoStarter& operator=(const AutoStarter&) = delete;

  static nlohmann::json make_selection_entries(const nlohmann::json& candidates);

  void on_selected_devices(const std::string& topic, const nlohmann::json& selection);
  void on_available_devices(const std::string& topic, const nlohmann::json& list);

 private:
  nlohmann::json selected_devices;
  nlohmann::json externally_removed = nlohmann::json::object();
  nlohmann::json externally_added = nlohmann::json::object();
  std::mutex selection_mutex;
  std::mutex change_mutex;
};

}  // namespace kx::gateway
