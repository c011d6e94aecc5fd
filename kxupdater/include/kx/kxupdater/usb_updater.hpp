#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kx/kxupdater/a_updater.hpp"

namespace kx::gateway {

/// Update packages on USB sticks: follows the read-only stick list, chooses the stick with the
/// newest package and installs it automatically when allowed.
class USBUpdater : public AUpdater {
 public:
  explicit USBUpdater(const std::shared_ptr<IUpdateController>& controller);

  bool is_update_available() override;
  bool trigger_update() override;
  bool fetch_package() override;

  bool has_package(const std::filesystem::path& mount_directory);
  /// The package header without its line feed; empty when unreadable or without a line feed in
  /// its first 4096 bytes.
  std::string read_header_line(const std::filesystem::path& mount_directory);
  void on_sticks_changed(const nlohmann::json& payload);

 private:
  std::recursive_mutex mutex;
  std::filesystem::path stick_path;
  Version chosen_version;
};

}  // namespace kx::gateway
