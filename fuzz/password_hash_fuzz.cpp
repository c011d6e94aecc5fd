// Password hashes: the input is the hash text of the one allowed user. A hash that is accepted
// holds no character that could start another line of the broker's password file.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/messages/settings/password.hpp"

KX_FUZZ_TARGET(password_hash) {
  using kx::gateway::messages::settings::Password;
  const std::string hash = kx::fuzz::text_of(data, size);
  const auto password = Password::from_json(nlohmann::json{{"kx_user", hash}});
  if (!password) {
    return 0;
  }
  kx::fuzz::check(password->get_password_hash() == hash, "the hash is kept");
  kx::fuzz::check(hash.find_first_of("\n\r") == std::string::npos, "no line break in an accepted hash");
  kx::fuzz::check(Password::from_json(password->to_json()).has_value(), "written password reads back");
  return 0;
}
