#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

/// What the auto-starter knows of the selection: the current one, the changes of other writers,
/// and its own publications still on their way back from the broker.
class SelectionTracker {
 public:
  explicit SelectionTracker(nlohmann::json selection = nullptr) : current(std::move(selection)) {}

  /// A selection that came from the broker. One of the own publications coming back is no other
  /// writer's change; those before it have come back too (the broker keeps their order).
  void received(const nlohmann::json& selection);
  /// A new available list: the selection to publish, when it changes; it is the current one then.
  /// Raises on entries it cannot read.
  std::optional<nlohmann::json> plan(const nlohmann::json& list);
  /// The planned selection went to the broker: it will come back.
  void published(const nlohmann::json& selection);

  const nlohmann::json& selection() const { return current; }

 private:
  /// Publications that never come back (a lost connection) are forgotten beyond this many.
  static constexpr std::size_t MAX_ON_THE_WAY = 16;
  nlohmann::json current;
  nlohmann::json externally_removed = nlohmann::json::object();
  nlohmann::json externally_added = nlohmann::json::object();
  std::vector<nlohmann::json> on_the_way;
};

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
  SelectionTracker tracker;
  std::mutex mutex;
};

}  // namespace kx::gateway
