#include "kxstatusmonitor/status.hpp"

#include <array>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace kxstatusmonitor {

namespace {

constexpr std::array<std::string_view, 15> NAMES = {
    "ready",
    "device_connected",
    "device_disconnected",
    "device_updated",
    "usb_stick_attached",
    "usb_stick_detached",
    "software_update_found",
    "software_update_in_progress",
    "led_test",
    "cloud_transmission_success",
    "cloud_transmission_failure",
    "cloud_not_associated",
    "cloud_connection_check_successful",
    "error",
    "critical",
};

kxltbox::Result<Status> from_value(const nlohmann::json& value) {
  if (!value.is_string()) {
    return kxltbox::Error("invalid type: " + std::string(value.type_name()) +
                          ", expected a status name");
  }
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (NAMES[i] == name) {
      return static_cast<Status>(i);
    }
  }
  return kxltbox::Error("unknown status `" + name + "`");
}

// Counts the keys "status" of a top-level object. (A parse with a callback would look over the
// whole enclosing array or object after every object it ends: quadratic in the elements.)
class StatusKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(true); }
  bool key(string_t& name) override {
    if (top_is_object && depth == 1 && name == "status") {
      ++count;
    }
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  int count = 0;

 private:
  bool enter(bool object) {
    if (depth++ == 0) {
      top_is_object = object;
    }
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
  long depth = 0;
  bool top_is_object = false;
};

}  // namespace

std::string_view status_name(Status status) {
  const auto index = static_cast<std::size_t>(status);
  return index < NAMES.size() ? NAMES[index] : std::string_view();
}

kxltbox::Result<Status> parse_status_message(std::string_view payload) {
  // nlohmann keeps the last of repeated keys: count the top-level "status" keys in a pass of their
  // own, then parse (malformed text is the parse's to report).
  StatusKeys counter;
  nlohmann::json::sax_parse(payload.begin(), payload.end(), &counter);
  const int status_keys = counter.count;
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(payload.begin(), payload.end());
  } catch (const nlohmann::json::exception& error) {
    return kxltbox::Error(error.what());
  }
  if (json.is_object()) {
    if (status_keys == 0) {
      return kxltbox::Error("missing field `status`");
    }
    if (status_keys > 1) {
      return kxltbox::Error("duplicate field `status`");
    }
    return from_value(json.at("status"));
  }
  if (json.is_array()) {
    if (json.size() != 1) {
      return kxltbox::Error("invalid length " + std::to_string(json.size()) +
                            ", expected an array of one status name");
    }
    return from_value(json.front());
  }
  return kxltbox::Error("invalid type: " + std::string(json.type_name()) +
                        ", expected a status record");
}

}  // namespace kxstatusmonitor
