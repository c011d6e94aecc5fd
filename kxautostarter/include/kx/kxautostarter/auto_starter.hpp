#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kx::gateway {

/// The available entries whose "class" is neither "spectrometer" nor "cycler".
nlohmann::json filter_local_devices(const nlohmann::json& list);
/// The entries whose "state" is "idle".
nlohmann::json filter_idle_devices(const nlohmann::json& list);
/// The lowest slot 0 to 3 that no entry holds; -1 when all four are held.
int find_free_slot(const nlohmann::json& selection);

/// One pass over a new available list: the selection that follows from the current one, or
/// nothing when it stays as it is. Raises on entries it cannot read.
std::optional<nlohmann::json> plan_selection(const nlohmann::json& selection, const nlohmann::json& list,
                                             const nlohmann::json& externally_removed,
                                             const nlohmann::json& externally_added);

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
