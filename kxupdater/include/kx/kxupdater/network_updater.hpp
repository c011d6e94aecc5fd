#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kx/kxupdater/a_updater.hpp"

namespace kx::gateway {

/// Updates offered by the cloud: notifications, the update request and the update link.
class NetworkUpdater : public AUpdater {
 public:
  /// The last accepted offer.
  struct UpdateInfo {
    std::string name;
    Version version;
    std::optional<std::string> url;
    std::optional<std::chrono::system_clock::time_point> valid_until;
  };

  explicit NetworkUpdater(const std::shared_ptr<IUpdateController>& controller);

  bool is_update_available() override;
  /// Sends the update request; false when nothing is offered or the publication failed.
  bool trigger_update() override;
  /// Download, header skip and unpacking into the staging directory.
  bool fetch_package() override;

  void on_update_notification(const nlohmann::json& payload, bool generic);
  void on_update_link(const nlohmann::json& payload);

 private:
  std::string serial_number;
  std::string request_topic;
  std::recursive_mutex info_mutex;
  UpdateInfo update_info;
};

}  // namespace kx::gateway
