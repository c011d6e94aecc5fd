// Suspension notices of the mixer discovery and its file of switched-off ports: any input either
// reads or raises a std::exception, never a crash; what is read writes back to an equal value.

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/kxdishid/discovery_service.hpp"
#include "kx/kxdishid/powered_off_ports.hpp"

KX_FUZZ_TARGET(suspension_notice) {
  using namespace kx::gateway;
  const std::string text = kx::fuzz::text_of(data, size);
  const nlohmann::json payload = nlohmann::json::parse(text, nullptr, false);
  if (!payload.is_discarded()) {
    try {
      const MixerAddress mixer = parse_suspension_notice(payload);
      const nlohmann::json again = {
          {"resource", {std::to_string(mixer.bus), std::to_string(mixer.address)}}};
      kx::fuzz::check(parse_suspension_notice(again) == mixer, "suspension notice reads back");
    } catch (const std::exception&) {
    }
  }
  try {
    const auto ports = parse_switched_ports(text);
    kx::fuzz::check(parse_switched_ports(make_switched_ports_text(ports)) == ports, "switched-off ports read back");
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
