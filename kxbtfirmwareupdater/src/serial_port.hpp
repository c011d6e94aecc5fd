#pragma once

#include <string>

namespace kx::btfirmware {

/// Opens the passive module's serial line: read-write, no controlling terminal, exclusive, raw,
/// 921600 baud 8N1 without flow control, parity errors ignored, modem lines ignored, zero read
/// time-out; blocking afterwards, with DTR asserted when possible. Returns the descriptor; throws
/// std::system_error when the line cannot be opened or configured.
int open_serial_port(const std::string& path);

}  // namespace kx::btfirmware
