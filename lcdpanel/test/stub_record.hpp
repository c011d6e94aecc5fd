#pragma once

#include <string>
#include <vector>

struct drm_panel;

namespace kx::lcdpanel {

/// What the stubbed kernel calls saw, and the failures they are to report.
struct StubRecord {
  // Injected failures (0 or false: none).
  bool fail_allocation = false;
  long regulator_get_error = 0;
  long gpio_get_error = 0;
  int regulator_enable_error = 0;
  bool fail_mode_duplicate = false;

  // Regulator, GPIO and panel framework calls in order, for example "regulator_enable".
  std::vector<std::string> calls;
  // Log messages as "<kind> <text>".
  std::vector<std::string> log;
  // The panel last given to drm_panel_init.
  drm_panel* panel = nullptr;
};

StubRecord& stub_record();
/// Forgets everything and frees the device-managed memory.
void stub_reset();

}  // namespace kx::lcdpanel
