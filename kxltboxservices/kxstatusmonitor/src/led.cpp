/*
 * Implements the LED side of the status monitor. It reads the driver's maximum brightness from the
 * device-tree model and converts between driver brightness and the full 0-255 colour scale. Led
 * reads and writes its three brightness files and keeps the last colour it read or wrote in
 * current, skipping a repeat of the same colour. Every colour change is also published retained on
 * the side's LED topic. LedControl guards the Led with led_mutex and its stored colour, blink flag
 * and loop generation with state_mutex; led_mutex is taken first, and Led calls are made with
 * state_mutex released.
 */
#include "kxstatusmonitor/led.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <spdlog/logger.h>

#include "kxltbox/fatal_error.hpp"
#include "kxltbox/logging.hpp"
#include "kxltbox/system_path.hpp"

namespace kxstatusmonitor {

namespace {

constexpr std::string_view MAKER_PREFIX = "Korvalune ";

// Returns nullopt when the file cannot be opened or reading fails. An empty file yields an empty
// text, which parse_brightness then rejects.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) {
    return std::nullopt;
  }
  return text.str();
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::uint8_t read_component(const std::string& path, std::uint8_t max) {
  const std::optional<std::string> text = read_text(path);
  if (!text) {
    throw std::runtime_error("failed to read led device file '" + path + "': " +
                             std::strerror(errno));
  }
  const kxltbox::Result<std::uint8_t> brightness = parse_brightness(*text);
  if (!brightness) {
    throw std::runtime_error("failed to parse led device file '" + path + "': " +
                             brightness.error().message());
  }
  // For example, with max 5 a brightness of 3 gives 3*255/5 = 153.
  return component_of_brightness(brightness.value(), max);
}

// Replaces the file's content with the decimal value; the system's error text on failure.
std::optional<std::string> write_brightness(const std::string& path, std::uint8_t value) {
  // O_TRUNC replaces the old text; without it, writing "3" over "255" would leave "355". A missing
  // file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::string(std::strerror(errno));
  }
  const std::string text = std::to_string(value);
  // Makes a single write with no retry; a partial write is reported as "short write".
  const ssize_t written = ::write(fd, text.data(), text.size());
  std::optional<std::string> failure;
  if (written < 0) {
    failure = std::strerror(errno);
  } else if (static_cast<std::size_t>(written) != text.size()) {
    failure = "short write";
  }
  // A close failure is reported only when the write itself succeeded, so the first failure is the
  // one returned.
  if (::close(fd) != 0 && !failure) {
    failure = std::strerror(errno);
  }
  return failure;
}

}  // namespace

std::string Rgb::css() const {
  return "rgb(" + std::to_string(red) + ", " + std::to_string(green) + ", " +
         std::to_string(blue) + ")";
}

std::uint8_t max_brightness_of_model(std::string_view model) {
  // A model shorter than the prefix simply compares unequal and gives 255.
  if (model.substr(0, MAKER_PREFIX.size()) != MAKER_PREFIX) {
    return 255;
  }
  model.remove_prefix(MAKER_PREFIX.size());
  // Only trailing NULs are dropped: "Korvalune Solvanta box 2\0" gives 5, while a trailing newline
  // would give 255.
  while (!model.empty() && model.back() == '\0') {
    model.remove_suffix(1);
  }
  return model == "Solvanta box 2" ? 5 : 255;
}

std::uint8_t get_max_brightness() {
  const std::optional<std::string> model = read_text(kxltbox::system_path(MODEL_FILE));
  return model ? max_brightness_of_model(*model) : 255;
}

kxltbox::Result<std::uint8_t> parse_brightness(std::string_view text) {
  text = trim(text);
  // At most one "+" is accepted. "-1", "++5" and "+ 5" all fail as invalid digits.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return kxltbox::Error("cannot parse integer from empty string");
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return kxltbox::Error("invalid digit found in string");
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so "256" fails and a long input fails before unsigned can
    // overflow. Leading zeros such as "007" are accepted.
    if (value > 255) {
      return kxltbox::Error("number too large to fit in target type");
    }
  }
  return static_cast<std::uint8_t>(value);
}

std::uint8_t component_of_brightness(std::uint8_t brightness, std::uint8_t max) {
  // A maximum of 0 maps any brightness to full scale and avoids dividing by zero.
  if (max == 0) {
    return 255;
  }
  // With max 5, brightness 2 gives 510/5 = 102, and brightness 7 gives 357, which is clamped to
  // 255.
  const float value = static_cast<float>(brightness) * 255.0f / static_cast<float>(max);
  return static_cast<std::uint8_t>(std::min(255.0f, value));
}

std::uint8_t brightness_of_component(std::uint8_t component, std::uint8_t max) {
  // Truncates: with max 5, component 153 gives 765/255 = 3, while component 100 gives 1.96,
  // written as 1.
  const float value = static_cast<float>(component) * static_cast<float>(max) / 255.0f;
  return static_cast<std::uint8_t>(std::min(255.0f, value));
}

Led::Led(kxltbox::connection::MqttClientHandle connection, bool right, std::string red_file,
         std::string green_file, std::string blue_file, std::uint8_t max_brightness)
    : red_file(std::move(red_file)),
      green_file(std::move(green_file)),
      blue_file(std::move(blue_file)),
      connection(std::move(connection)),
      right(right),
      max_brightness(max_brightness) {
  // Read in red, green, blue order; the first file that fails throws, so the earliest bad file is
  // the one reported.
  current.red = read_component(this->red_file, max_brightness);
  current.green = read_component(this->green_file, max_brightness);
  current.blue = read_component(this->blue_file, max_brightness);
}

void Led::set_color(const Rgb& color) {
  // Compares against the cached colour, not the files, so a colour equal to current is not
  // rewritten even if the files changed meanwhile.
  if (color == current) {
    return;
  }
  const auto log = kxltbox::logging::logger("kxstatusmonitor::led");
  const std::pair<const std::string*, std::uint8_t> channels[] = {
      {&red_file, color.red}, {&green_file, color.green}, {&blue_file, color.blue}};
  // A failed write is logged and the remaining channels are still written.
  for (const auto& [path, component] : channels) {
    const std::optional<std::string> failure =
        write_brightness(*path, brightness_of_component(component, max_brightness));
    if (failure) {
      log->error("failed to write to led device file '{}': {}", *path, *failure);
    }
  }
  // Updated even after write failures, so a repeat of the same colour does not retry the writes.
  current = color;
  const std::string topic = std::string(LED_TOPIC_PREFIX) + (right ? "right" : "left");
  const std::string payload = "{\"color\":\"" + color.css() + "\"}";
  // This initial value is overwritten in both branches below.
  kxltbox::Result<void> published = kxltbox::Error("");
  {
    auto guard = connection.lock();
    // A failed lock of the handle becomes the result, so a lost connection is logged like a failed
    // publish. The second argument asks for a retained message.
    published = guard ? guard.value()->publish(topic, true, payload)
                      : kxltbox::Result<void>(guard.error());
  }
  if (!published) {
    log->error("Error publishing led color value: {}", published.error().message());
  }
}

void Led::flash(const Rgb& color, std::chrono::milliseconds duration) {
  set_color(color);
  std::this_thread::sleep_for(duration);
  set_color(colors::OFF);
  // The short off gap keeps consecutive flashes visibly separate.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

LedControl::LedControl(Led led) : led(std::move(led)) {}

// Joins the blink thread before the members it uses (led and the mutexes) are destroyed.
LedControl::~LedControl() { stop(); }

void LedControl::set_color(const Rgb& color) {
  bool show = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    stored = color;
    // While blinking, the colour is only stored; the blink loop shows it at its next lit phase.
    show = !blinking_flag;
  }
  if (show) {
    // state_mutex is already released here, which keeps the lock order of led_mutex before
    // state_mutex.
    std::lock_guard<std::mutex> lock(led_mutex);
    led.set_color(color);
  }
}

void LedControl::set_blinking(bool blinking) {
  std::thread previous;
  std::uint64_t mine = 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    // A repeated true neither restarts the loop nor resets its phase.
    if (blinking_flag == blinking) {
      return;
    }
    blinking_flag = blinking;
    if (!blinking) {
      // Switching off does not join the loop. It shows the stored colour at its next wake-up, up
      // to 750 ms later, and then returns at the top of its next round.
      return;  // the running loop notices at its next wake-up
    }
    // The raised generation makes the old loop's wait predicate true, and the notify below wakes
    // it. The join happens outside state_mutex because the old loop needs that mutex to return.
    mine = ++generation;
    previous = std::move(loop);
  }
  superseded.notify_all();
  if (previous.joinable()) {
    previous.join();
  }
  // Started only after the previous loop has been joined, so at most one loop runs.
  std::thread next(kxltbox::thread_body([this, mine] { blink_loop(mine); }));
  std::lock_guard<std::mutex> lock(state_mutex);
  // Stored under the lock so that stop() or a later set_blinking can take it over.
  loop = std::move(next);
}

bool LedControl::blinking() const {
  std::lock_guard<std::mutex> lock(state_mutex);
  return blinking_flag;
}

Rgb LedControl::stored_color() const {
  std::lock_guard<std::mutex> lock(state_mutex);
  return stored;
}

void LedControl::stop() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    // Clears the flag and raises the generation, so the loop returns without another LED write;
    // the LED keeps whatever the loop last showed.
    blinking_flag = false;
    ++generation;
    running = std::move(loop);
  }
  superseded.notify_all();
  if (running.joinable()) {
    running.join();
  }
}

// Each round waits one period or until superseded, then alternates between off and the stored
// colour. From lit, the LED goes off after 750 ms and shows the stored colour again at 1500 ms.
void LedControl::blink_loop(std::uint64_t mine) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(state_mutex);
      if (!blinking_flag || generation != mine) {
        return;
      }
      const auto wake = std::chrono::steady_clock::now() + BLINK_PERIOD;
      // The predicate guards against spurious wake-ups; the wait returns true only when the
      // generation changed, not on timeout.
      if (superseded.wait_until(lock, wake, [&] { return generation != mine; })) {
        return;
      }
    }
    // state_mutex was released before led_mutex is taken, to keep the lock order. The generation
    // is therefore checked again, since it may have changed in between.
    std::lock_guard<std::mutex> led_lock(led_mutex);
    std::unique_lock<std::mutex> lock(state_mutex);
    if (generation != mine) {
      return;
    }
    // When blinking has been switched off, the else branch shows the stored colour and sets lit,
    // so the LED ends steady and the next round returns.
    if (blinking_flag && lit) {
      lit = false;
      // state_mutex is released before the file writes and the publish, so callers of set_color
      // and blinking are not held up; led_mutex stays held for the write.
      lock.unlock();
      led.set_color(colors::OFF);
    } else {
      lit = true;
      const Rgb color = stored;
      lock.unlock();
      led.set_color(color);
    }
  }
}

}  // namespace kxstatusmonitor
