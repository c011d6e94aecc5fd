#pragma once

namespace kx::gateway {

/// Ends what the first use builds for the whole process: the process logger, then the MQTT
/// connection it publishes through, and the DNS-SD announcer; and sets the run state back to
/// running. The next use builds each anew, from the settings then in force (KX_ROOT). For test
/// processes that run programs one after the other: no thread may still use the old objects.
void reset_process_state();

}  // namespace kx::gateway
