#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/messages/settings/general.hpp"
#include "kx/gateway/messages/settings/password.hpp"
#include "kx/gateway/topics.hpp"
#include "messages/read_message.hpp"

namespace kx::gateway::messages::settings {

namespace {

// The broker users a received password message may name: the web interface's user only.
const std::vector<std::string> ALLOWED_USER_NAMES{"kx_user"};

// A broker password-file hash: identifier 7 (PBKDF2-SHA512), 101 iterations, salt, hash.
const std::regex PASSWORD_HASH_FORMAT{"^\\$7\\$101\\$([^\\$]+)\\$(.+)$", std::regex::ECMAScript};

// Longer hash texts are refused before matching: the regex engine recurses per character.
constexpr std::size_t MAX_PASSWORD_HASH_LENGTH = 4096;

// Salt and hash are base64 text as the broker's password tool writes them. Anything else (a line
// feed above all) could add lines to the broker password file the hash is written to.
bool is_base64(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

bool is_password_hash(const std::string& text) {
  if (text.size() > MAX_PASSWORD_HASH_LENGTH) {
    return false;
  }
  std::smatch match;
  return std::regex_match(text, match, PASSWORD_HASH_FORMAT) && is_base64(match[1].str()) &&
         is_base64(match[2].str());
}

Password read_password(const nlohmann::json& payload) {
  // size() counts as the JSON library does: null 0, containers their elements, other values 1.
  if (payload.size() != 1) {
    throw InvalidMessageException("invalid message format");
  }
  const auto element = *payload.items().begin();
  if (!element.value().is_string()) {
    throw InvalidMessageException("invalid message format");
  }
  // The element's name: the member name of an object, "0" for an array, "" for a plain value.
  std::string user_name = element.key();
  if (std::find(ALLOWED_USER_NAMES.begin(), ALLOWED_USER_NAMES.end(), user_name) == ALLOWED_USER_NAMES.end()) {
    throw InvalidMessageException("invalid user name");
  }
  auto password_hash = element.value().get<std::string>();
  if (!is_password_hash(password_hash)) {
    throw InvalidMessageException("invalid password hash");
  }
  return Password(std::move(user_name), std::move(password_hash));
}

}  // namespace

General::General(std::string device_name)
    : ARetainedMessage<General>(get_static_topic()), device_name(std::move(device_name)) {}

std::string General::get_static_topic() {
  return std::string(TOPIC_SETTINGS_GENERAL);
}

std::optional<General> General::from_json(const nlohmann::json& payload) {
  return detail::read_message<General>(
      "failed to create GeneralMessage object: {}", payload,
      [](const nlohmann::json& json) { return General(detail::read_member<std::string>(json, "device_name")); });
}

std::string General::get_device_name() const {
  return device_name;
}

void General::set_device_name(const std::string& device_name) {
  this->device_name = device_name;
}

nlohmann::json General::to_json() const {
  return {{"device_name", device_name}};
}

Password::Password(std::string user_name, std::string password_hash)
    : AMessage<Password>(get_static_topic()),
      user_name(std::move(user_name)),
      password_hash(std::move(password_hash)) {}

std::string Password::get_static_topic() {
  return std::string(TOPIC_SETTINGS_PASSWORD);
}

std::optional<Password> Password::from_json(const nlohmann::json& payload) {
  return detail::read_message<Password>("failed to create PasswordMessage object: {}", payload, read_password);
}

std::string Password::get_user_name() const {
  return user_name;
}

std::string Password::get_password_hash() const {
  return password_hash;
}

nlohmann::json Password::to_json() const {
  nlohmann::json json = nlohmann::json::object();
  json[user_name] = password_hash;
  return json;
}

}  // namespace kx::gateway::messages::settings
