/*
 * Reads the device model string from a system file and derives type identifiers from it. A known
 * model is cached, and each box check compares the model once and keeps its answer for the life of
 * the process.
 */
#include "kx/gateway/hardware.hpp"

#include <fstream>
#include <mutex>

#include "kx/gateway/system_path.hpp"

namespace kx::gateway {

namespace {

constexpr std::string_view MAKER_PREFIX = "Korvalune ";
constexpr const char* UNKNOWN = "unknown";

}  // namespace

namespace detail {

// Reads up to the first zero byte and drops the first MAKER_PREFIX.size() characters. An
// unopenable or unreadable file, or text without the prefix, gives "unknown".
std::string read_device_model(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return UNKNOWN;
  }
  std::string text;
  std::getline(file, text, '\0');
  if (file.bad() || (file.fail() && !file.eof())) {
    return UNKNOWN;
  }
  if (text.find(MAKER_PREFIX) == std::string::npos) {
    return UNKNOWN;
  }
  return text.substr(MAKER_PREFIX.size());
}

}  // namespace detail

std::string get_device_model() {
  static std::mutex mutex;
  static std::string cached;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached.empty()) {
      return cached;
    }
  }
  // The lock is not held while reading, so concurrent first calls may each read the file.
  // "unknown" is never cached, so later calls read the file again.
  const std::string model = detail::read_device_model(system_path(DEVICE_MODEL_PATH));
  if (model != UNKNOWN) {
    std::lock_guard<std::mutex> lock(mutex);
    cached = model;
  }
  return model;
}

bool is_ltbox1() {
  static const bool answer = get_device_model() == "Solvanta box 1";
  return answer;
}

bool is_ltbox2() {
  static const bool answer = get_device_model() == "Solvanta box 2";
  return answer;
}

std::string get_device_type_id() {
  if (is_ltbox1()) {
    return "4773";
  }
  if (is_ltbox2()) {
    return "4770";
  }
  return UNKNOWN;
}

std::string get_product_type_id() {
  if (is_ltbox1()) {
    return "4773 774.779";
  }
  if (is_ltbox2()) {
    return "4770 777.773";
  }
  return UNKNOWN;
}

std::string get_common_name_prefix() {
  if (is_ltbox1()) {
    return "4773-774-779-";
  }
  if (is_ltbox2()) {
    return "4770-777-773-";
  }
  return UNKNOWN;
}

}  // namespace kx::gateway
