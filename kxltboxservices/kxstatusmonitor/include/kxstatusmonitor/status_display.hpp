#pragma once

/// The status LED controller: shows the box status of com/korvalune/gateway/system/status on the
/// two front-panel LEDs.
namespace kxstatusmonitor {

/// The program: connects as "status_monitor", sets the LEDs up, reports readiness and handles
/// statuses until the status queue ends. Returns the exit status (1 after a failure, with
/// "Error: …" on standard error). Ends the process with status 1 once the broker connection is
/// dead.
int run_status_display();

}  // namespace kxstatusmonitor
