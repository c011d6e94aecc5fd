// The LED driver's brightness files: a number of 0 to 255 or a refusal; an accepted brightness
// written in decimal reads back, and its full-scale component stays within range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kxstatusmonitor/led.hpp"

KX_FUZZ_TARGET(led_brightness) {
  const std::string text = kx::fuzz::text_of(data, size);
  const auto brightness = kxstatusmonitor::parse_brightness(text);
  if (!brightness) {
    return 0;
  }
  const std::uint8_t value = brightness.value();
  const auto again = kxstatusmonitor::parse_brightness(std::to_string(value) + "\n");
  kx::fuzz::check(again && again.value() == value, "the written brightness reads back");
  for (const std::uint8_t max : {std::uint8_t{5}, std::uint8_t{255}}) {
    const std::uint8_t component = kxstatusmonitor::component_of_brightness(value, max);
    kx::fuzz::check(value > max || kxstatusmonitor::brightness_of_component(component, max) == value,
                    "a brightness within the driver's range survives the full-scale conversion");
  }
  (void)kxstatusmonitor::max_brightness_of_model(text);
  return 0;
}
