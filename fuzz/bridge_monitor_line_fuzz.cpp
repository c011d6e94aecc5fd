// The bridge status monitor's journal line classifier.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kxcloudstatusmonitor/monitor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kxcloudstatusmonitor::classify_line(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
