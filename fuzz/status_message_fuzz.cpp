// Payloads of the box-status topic into the LED controller's status reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kxstatusmonitor/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto status = kxstatusmonitor::parse_status_message(
      std::string_view(reinterpret_cast<const char*>(data), size));
  static_cast<void>(status.ok());
  return 0;
}
