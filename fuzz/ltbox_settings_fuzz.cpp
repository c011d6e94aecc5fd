// Broker settings file texts into the lightweight client's settings reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kxltbox/connection/mqtt_connection_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto properties = kxltbox::connection::mqtt_connection_properties::parse_properties(
      std::string_view(reinterpret_cast<const char*>(data), size));
  static_cast<void>(properties);
  return 0;
}
