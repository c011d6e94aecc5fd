// Broker settings file texts into the lightweight client's settings reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"

#include "kxltbox/connection/mqtt_connection_properties.hpp"

KX_FUZZ_TARGET(ltbox_settings) {
  namespace settings = kxltbox::connection::mqtt_connection_properties;
  const std::string text = kx::fuzz::text_of(data, size);
  (void)settings::parse_properties(text);
  // The later of two equal keys counts, whatever came before.
  const auto later = settings::parse_properties(text + "\nport = 1234\nkeepalive = 7\n");
  kx::fuzz::check(later.port == 1234 && later.keepalive == 7, "a later key counts");
  return 0;
}
