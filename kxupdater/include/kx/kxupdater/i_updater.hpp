#pragma once

#include "kx/gateway/version.hpp"

namespace kx::gateway {

/// One source of update packages, as the update controller sees it.
class IUpdater {
 public:
  virtual ~IUpdater() = default;
  /// The source has an update to offer.
  virtual bool is_update_available() = 0;
  /// Starts the source's update; true when it went as far as its last step.
  virtual bool trigger_update() = 0;
  /// The offered version; zero when none.
  virtual Version get_update_version() = 0;
  /// Brings the package's archive into the staging directory.
  virtual bool fetch_package() = 0;
  /// Checks the staged package.
  virtual bool verify_package() = 0;
};

}  // namespace kx::gateway
