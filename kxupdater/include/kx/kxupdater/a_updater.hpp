#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kx/kxupdater/i_update_controller.hpp"
#include "kx/kxupdater/i_updater.hpp"
#include "kx/gateway/version.hpp"

namespace kx::gateway {

/// Staging directory of update packages.
inline constexpr const char* UPDATE_STAGING_PATH = "/update";
/// Certificate of the update certification authority.
inline constexpr const char* UPDATE_CA_PATH = "/etc/korvalune/gateway/update/yvk-ca.cert.pem";

/// Steps shared by the update sources: staging, verification, installation and reboot request.
class AUpdater : public IUpdater {
 public:
  explicit AUpdater(const std::shared_ptr<IUpdateController>& controller);
  ~AUpdater() override = default;
  AUpdater(const AUpdater&) = delete;
  AUpdater& operator=(const AUpdater&) = delete;

  Version get_update_version() override;
  /// Integrity against the manifest, the manifest's signature, the certificate against the CA.
  bool verify_package() override;

  void set_update_version(const Version& version);
  /// Empties the staging directory except entries whose names begin with a point.
  bool clean_staging();
  /// Places the links "version", "boot.scr" and "boot" in the staging directory.
  bool install_package();
  /// Sends {"command":"reboot"} to the settings manager.
  bool request_reboot();
  bool publish_progress(const std::string& message, double progress);
  bool clear_progress();

  /// Clean-up, fetch_package, verification, installation, reboot request; stops at the first
  /// failing step and then cleans the staging directory again.
  bool run_update();

  /// Removes a staging directory holding some but not all installation links (an installation
  /// that was interrupted). Called once at start-up.
  static void remove_incomplete_installation();

  /// The staging directory of this process.
  static std::filesystem::path staging_directory();
  /// Name of the file the installation links point to: device type id + "-update.000".
  static std::string update_file_name();

 protected:
  std::weak_ptr<IUpdateController> update_controller;
  /// Place of the package on a stick: Korvalune/<type id>/<type id>-update-v2.
  std::filesystem::path package_path;

 private:
  bool integrity_ok();
  bool authenticity_ok();
  bool certificate_ok();

  std::mutex version_mutex;
  Version update_version;
  // Entries the last clean-up kept (hidden names); they are not part of the package.
  std::set<std::string> kept_entries;
};

}  // namespace kx::gateway
