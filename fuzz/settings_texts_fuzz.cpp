// The settings manager's readers of outside texts: date parameters, cloud environments (from MQTT
// and from the bridge configuration), password-file rewriting, command records and the settings
// files of USB sticks.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "kx/kxsettingsmanager/settings_texts.hpp"

KX_FUZZ_TARGET(settings_texts) {
  namespace settings = kx::gateway::settings;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(settings::parse_datetime(text));
  const bool valid = settings::is_valid_cloud_environment(text);
  if (valid && text.find_first_of(" \t\r\n#;") != std::string::npos) {
    __builtin_trap();  // an accepted environment never changes the bridge configuration's lines
  }
  const std::string environment = settings::environment_from_bridge_configuration(text);
  if (environment.find_first_of(" \t\r\n") != std::string::npos) {
    __builtin_trap();
  }
  const std::string replaced = settings::replace_password_line(text, "kx_user", "$7$101$c2FsdA==$aGFzaA==");
  std::size_t lines_before = 0;
  std::size_t lines_after = 0;
  for (const char c : text) {
    lines_before += c == '\n';
  }
  for (const char c : replaced) {
    lines_after += c == '\n';
  }
  if (lines_before != lines_after) {
    __builtin_trap();  // no line is ever added or removed
  }
  static_cast<void>(settings::escape_extended_regex(text));
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_discarded() && record.is_object()) {
    const auto parameter = record.find("parameter");
    if (parameter != record.end() && parameter->is_string()) {
      static_cast<void>(settings::parse_datetime(parameter->get<std::string>()));
    }
  }
  try {
    static_cast<void>(settings::stick_settings_from_text(text));
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
