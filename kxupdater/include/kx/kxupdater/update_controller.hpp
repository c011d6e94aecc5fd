#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kx/kxupdater/i_update_controller.hpp"
#include "kx/kxupdater/i_updater.hpp"
#include "kx/gateway/version.hpp"

namespace kx::gateway {

/// The software updater service: keeps the installed version, the registration flag and the
/// automatic-update setting, owns the USB and network update sources and announces what they offer.
class UpdateController : public IUpdateController, public std::enable_shared_from_this<UpdateController> {
 public:
  UpdateController() = default;
  ~UpdateController() override = default;
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  /// Start-up; returns only when the program status ends. Throws std::invalid_argument for an
  /// installed version text that does not parse.
  void init();

  void on_update_found() override;
  bool try_begin_update() override;
  void finish_update(bool success) override;
  bool is_auto_update() override;
  bool is_unregistered() override;
  Version get_current_version() override;

  /// Body of the "start_update" command.
  void start_update();
  void set_auto_update(bool value);

  void on_registration_state(const std::string& topic, const nlohmann::json& payload);
  void on_update_command(const std::string& topic, const nlohmann::json& payload);
  void on_update_setting(const std::string& topic, const nlohmann::json& payload);

 private:
  std::shared_ptr<IUpdater> get_usb_updater();
  std::shared_ptr<IUpdater> get_network_updater();

  Version current_version;
  std::mutex auto_update_mutex;
  bool auto_update = true;
  std::mutex registered_mutex;
  bool registered = false;
  std::mutex update_in_progress_mutex;
  bool update_in_progress = false;
  // The sources are created in init while their callbacks may already run on the dispatch thread.
  std::mutex sources_mutex;
  std::shared_ptr<IUpdater> usb_updater;
  std::shared_ptr<IUpdater> network_updater;
};

}  // namespace kx::gateway
