#pragma once

#include <string_view>

/// The push-button program: turns presses of the front-panel button into button-state records
/// and gestures.
namespace kxinputbutton {

inline constexpr std::string_view DEVICE_PATH = "/dev/input/event0";

/// Connects as "kxinputbutton", reports readiness and reads the button device until it fails.
/// Always returns 1, with "Error: …" on standard error. Ends the process with status 1 once the
/// broker connection is dead.
int run_button_service();

}  // namespace kxinputbutton
