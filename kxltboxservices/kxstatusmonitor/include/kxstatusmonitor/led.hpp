#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kxltbox/connection.hpp"
#include "kxltbox/result.hpp"

namespace kxstatusmonitor {

/// A colour on the full 0-255 scale, whatever the LED driver's maximum.
struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  bool operator==(const Rgb& other) const {
    return red == other.red && green == other.green && blue == other.blue;
  }
  bool operator!=(const Rgb& other) const { return !(*this == other); }
  /// "rgb(r, g, b)".
  std::string css() const;
};

namespace colors {
inline constexpr Rgb OFF{0, 0, 0};
inline constexpr Rgb RED{255, 0, 0};
inline constexpr Rgb GREEN{0, 255, 0};
inline constexpr Rgb BLUE{0, 0, 255};
inline constexpr Rgb MAGENTA{255, 0, 255};
inline constexpr Rgb CYAN{0, 255, 255};
inline constexpr Rgb YELLOW{255, 255, 0};
inline constexpr Rgb WHITE{255, 255, 255};
}  // namespace colors

inline constexpr std::string_view MODEL_FILE = "/proc/device-tree/model";
inline constexpr std::string_view LED_TOPIC_PREFIX = "com/korvalune/gateway/io/led/";

/// The LED driver's maximum brightness for a device-tree model text: 5 for "Korvalune Solvanta
/// box 2" (trailing NULs ignored), 255 for anything else.
std::uint8_t max_brightness_of_model(std::string_view model);
/// max_brightness_of_model of MODEL_FILE (under $KX_ROOT); 255 when it cannot be read.
std::uint8_t get_max_brightness();

/// A brightness file's text: trimmed, an unsigned decimal of 0 to 255 with an optional "+".
kxltbox::Result<std::uint8_t> parse_brightness(std::string_view text);
/// Full-scale component of a brightness: min(255, trunc(b * 255 / max)).
std::uint8_t component_of_brightness(std::uint8_t brightness, std::uint8_t max);
/// Brightness of a full-scale component: min(255, trunc(c * max / 255)).
std::uint8_t brightness_of_component(std::uint8_t component, std::uint8_t max);

/// One RGB LED of the driver: its three brightness files and its colour topic. Not locked itself;
/// its users serialise the calls.
class Led {
 public:
  /// Reads the present colour from the files (paths under $KX_ROOT as given). Throws
  /// std::runtime_error for the first file that cannot be read or parsed.
  Led(kxltbox::connection::MqttClientHandle connection, bool right, std::string red_file,
      std::string green_file, std::string blue_file, std::uint8_t max_brightness);

  /// Writes the colour's brightness values and publishes it retained on the side's topic;
  /// nothing when it is the present colour. Failures are logged.
  void set_color(const Rgb& color);
  /// Shows the colour for the duration, then off, then waits 20 ms.
  void flash(const Rgb& color, std::chrono::milliseconds duration);
  const Rgb& color() const { return current; }

 private:
  std::string red_file;
  std::string green_file;
  std::string blue_file;
  kxltbox::connection::MqttClientHandle connection;
  bool right;
  std::uint8_t max_brightness;
  Rgb current;
};

/// The status LED: a steady or blinking colour over one Led. At most one blink loop runs; a
/// superseded loop ends at once and is joined before the next one starts.
class LedControl {
 public:
  explicit LedControl(Led led);
  ~LedControl();
  LedControl(const LedControl&) = delete;
  LedControl& operator=(const LedControl&) = delete;

  /// Stores the colour; shows it at once unless the LED blinks.
  void set_color(const Rgb& color);
  /// Switched on, starts a blink loop (first change after 750 ms); switched off, the running loop
  /// shows the stored colour steadily at its next wake-up and ends.
  void set_blinking(bool blinking);
  bool blinking() const;
  Rgb stored_color() const;
  /// Ends and joins the blink loop.
  void stop();

  static constexpr std::chrono::milliseconds BLINK_PERIOD{750};

 private:
  void blink_loop(std::uint64_t generation);

  std::mutex led_mutex;  // taken before state_mutex
  Led led;
  mutable std::mutex state_mutex;
  std::condition_variable superseded;
  bool blinking_flag = false;
  Rgb stored;
  bool lit = true;
  std::uint64_t generation = 0;  // raised for every new loop; an older loop ends
  std::thread loop;
};

}  // namespace kxstatusmonitor
