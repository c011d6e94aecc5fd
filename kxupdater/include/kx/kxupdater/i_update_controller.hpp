#pragma once

#include "kx/gateway/version.hpp"

namespace kx::gateway {

/// What the update sources call on the update controller.
class IUpdateController {
 public:
  virtual ~IUpdateController() = default;
  /// Rebuilds and announces the found record.
  virtual void on_update_found() = 0;
  /// Marks an automatic update as running; false when one already is (or has succeeded).
  virtual bool try_begin_update() = 0;
  /// Reports the end of an automatic update; a failure releases the mark and sets the box status error.
  virtual void finish_update(bool success) = 0;
  virtual bool is_auto_update() = 0;
  virtual bool is_unregistered() = 0;
  /// The installed software version.
  virtual Version get_current_version() = 0;
};

}  // namespace kx::gateway
