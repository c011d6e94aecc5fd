/*
 * Keeps the retained selected-devices topic filled with idle local devices as the available list
 * changes, while keeping what other writers changed in it. AutoStarter loads the retained
 * selection into a SelectionTracker, then subscribes to both topics, and both callbacks use the
 * tracker under one mutex. Each available list goes through SelectionTracker::plan into
 * plan_selection, which works from the tracker's current selection and the entries other writers
 * removed or added; a changed result is published retained and queued as on its way.
 * Selected-topic messages go to SelectionTracker::received, which tells those echoes apart from
 * outside changes.
 */
#include "kx/kxautostarter/auto_starter.hpp"

#include <algorithm>
#include <stdexcept>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

using nlohmann::json;

namespace {

// Slots run from 0 to 3, and a selection with this many entries counts as full whatever slots they
// hold.
constexpr int SLOT_COUNT = 4;

Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

bool has_key(const json& list, const std::string& key) { return list.is_object() && list.contains(key); }

// The members of an object list; a null list has none, other values are no list.
const json& entries(const json& list) {
  // Static, so the reference returned for a null list outlives the call.
  static const json none = json::object();
  if (list.is_null()) {
    return none;
  }
  if (!list.is_object()) {
    throw std::invalid_argument("device list is not an object: " + list.dump());
  }
  return list;
}

}  // namespace

// An entry without a string class makes at/get throw, so one bad entry fails the whole call.
json filter_local_devices(const json& list) {
  json result = json::object();
  for (const auto& item : entries(list).items()) {
    const std::string cls = item.value().at("class").get<std::string>();
    if (cls != "spectrometer" && cls != "cycler") {
      result[item.key()] = item.value();
    }
  }
  return result;
}

json filter_idle_devices(const json& list) {
  json result = json::object();
  for (const auto& item : entries(list).items()) {
    if (item.value().at("state").get<std::string>() == "idle") {
      result[item.key()] = item.value();
    }
  }
  return result;
}

// Slots 0 and 2 held gives 1; all of 0 to 3 held gives -1; a missing or non-numeric slot throws.
int find_free_slot(const json& selection) {
  bool held[SLOT_COUNT] = {false, false, false, false};
  for (const auto& item : entries(selection).items()) {
    const json& slot = item.value().at("slot");
    if (!slot.is_number()) {
      throw std::invalid_argument("slot of " + item.key() + " is not a number");
    }
    const double value = slot.get<double>();
    for (int i = 0; i < SLOT_COUNT; ++i) {
      // Only exact numeric matches hold a slot, so 7 or 0.5 hold none.
      held[i] = held[i] || value == i;
    }
  }
  for (int i = 0; i < SLOT_COUNT; ++i) {
    if (!held[i]) {
      return i;
    }
  }
  return -1;
}

std::optional<json> plan_selection(const json& selection, const json& list, const json& externally_removed,
                                   const json& externally_added) {
  const json local = filter_local_devices(list);
  // A non-object selection throws in filter_local_devices, and so does any selected entry without
  // a string class.
  json work = selection.is_null() ? json::object() : selection;
  // Local devices that left the available list leave the selection, unless another writer chose them.
  const json selected_local = filter_local_devices(work);
  for (const auto& item : selected_local.items()) {
    if (!has_key(local, item.key()) && !has_key(externally_added, item.key())) {
      work.erase(item.key());
    }
  }
  // A full selection is left as it is, even when a removal above changed it.
  if (work.size() >= SLOT_COUNT) {
    return std::nullopt;
  }
  // nlohmann::json iterates object keys in sorted order, so the earliest key among the remaining
  // candidates fills each slot.
  const json candidates = AutoStarter::make_selection_entries(filter_local_devices(filter_idle_devices(list)));
  const std::size_t free_slots = SLOT_COUNT - work.size();
  // Each pass adds at most one entry; with fewer than four entries some slot from 0 to 3 is free,
  // so -1 is never stored.
  for (std::size_t n = 0; n < free_slots; ++n) {
    for (const auto& item : candidates.items()) {
      if (!has_key(work, item.key()) && !has_key(externally_removed, item.key())) {
        json entry = item.value();
        entry["slot"] = find_free_slot(work);
        work[item.key()] = entry;
        break;
      }
    }
  }
  // An empty result differs from a null selection, so starting from null yields an empty object to
  // publish.
  if (work == selection) {
    return std::nullopt;
  }
  return work;
}

json AutoStarter::make_selection_entries(const json& candidates) {
  json result = json::object();
  for (const auto& item : entries(candidates).items()) {
    json entry = item.value();
    entry.erase("state");
    result[item.key()] = entry;
  }
  return result;
}

void SelectionTracker::received(const json& selection) {
  const auto own = std::find(on_the_way.begin(), on_the_way.end(), selection);
  if (own != on_the_way.end()) {
    // The match and every older publication leave the queue, so a skipped echo cannot match later.
    on_the_way.erase(on_the_way.begin(), own + 1);
    // The last one back is what the broker holds.
    if (on_the_way.empty()) {
      current = selection;
    }
    return;
  }
  if (selection == current) {
    return;
  }
  // A key that disappears goes into externally_removed and a new key into externally_added, each
  // cleared from the other set, so the last outside change to a key wins.
  if (current.is_object()) {
    for (const auto& item : current.items()) {
      if (!has_key(selection, item.key())) {
        externally_removed[item.key()] = item.value();
        externally_added.erase(item.key());
      }
    }
  }
  if (selection.is_object()) {
    for (const auto& item : selection.items()) {
      if (!has_key(current, item.key())) {
        externally_added[item.key()] = item.value();
        externally_removed.erase(item.key());
      }
    }
  }
  current = selection;
}

// current takes the plan before it is published or echoed; when plan_selection throws, current
// stays unchanged.
std::optional<json> SelectionTracker::plan(const json& list) {
  std::optional<json> work = plan_selection(current, list, externally_removed, externally_added);
  if (work) {
    current = *work;
  }
  return work;
}

void SelectionTracker::published(const json& selection) {
  on_the_way.push_back(selection);
  // Beyond MAX_ON_THE_WAY the oldest entry is dropped, and a late echo of it then counts as an
  // outside change.
  if (on_the_way.size() > MAX_ON_THE_WAY) {
    on_the_way.erase(on_the_way.begin());
  }
}

AutoStarter::AutoStarter() {
  Connection& mqtt = connection();
  {
    std::lock_guard<std::mutex> lock(mutex);
    try {
      // Without a retained selection the load throws the timeout and the tracker keeps its default
      // state.
      tracker = SelectionTracker(mqtt.get_retained_message(std::string(TOPIC_DEVICES_SELECTED), 0.5));
    } catch (const RetainedMessageTimeoutException&) {
      MqttLogger::get()->warn("could not load selected devices");
    }
  }
  // Subscribing only after loading means the first list is planned against the loaded selection.
  mqtt.add_subscription(std::string(TOPIC_DEVICES_AVAILABLE),
                        [this](const std::string& topic, const json& list) { on_available_devices(topic, list); });
  mqtt.add_subscription(std::string(TOPIC_DEVICES_SELECTED), [this](const std::string& topic, const json& selection) {
    on_selected_devices(topic, selection);
  });
}

// The callbacks capture this, so both subscriptions are removed in the destructor.
AutoStarter::~AutoStarter() {
  connection().remove_subscription(std::string(TOPIC_DEVICES_AVAILABLE));
  connection().remove_subscription(std::string(TOPIC_DEVICES_SELECTED));
}

void AutoStarter::on_selected_devices(const std::string&, const json& selection) {
  std::lock_guard<std::mutex> lock(mutex);
  tracker.received(selection);
}

void AutoStarter::on_available_devices(const std::string&, const json& list) {
  std::lock_guard<std::mutex> lock(mutex);
  try {
    const std::optional<json> work = tracker.plan(list);
    // tracker.published runs only when check_published accepts the result, so a failed publish is
    // never awaited as an echo.
    if (work && MqttLogger::check_published(connection().publish_retained(std::string(TOPIC_DEVICES_SELECTED), *work),
                                            std::string(TOPIC_DEVICES_SELECTED))) {
      tracker.published(*work);
    }
  } catch (const std::exception& e) {
    MqttLogger::get()->error("could not auto start devices: {}", e.what());
  }
}

}  // namespace kx::gateway
