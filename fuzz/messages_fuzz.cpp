// Every typed message's strict reading of a JSON payload: a payload that is no JSON, or does not
// fit, gives nothing; a message that is read writes a payload that reads back to the same payload.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/messages/cloud/connection_state.hpp"
#include "kx/gateway/messages/cloud/environment.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "kx/gateway/messages/io/button_event.hpp"
#include "kx/gateway/messages/settings/general.hpp"
#include "kx/gateway/messages/settings/password.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"

namespace messages_fuzz {

namespace {

template <typename Message>
void round_trip(const nlohmann::json& payload) {
  const auto message = Message::from_json(payload);
  if (!message) {
    return;
  }
  const nlohmann::json written = message->to_json();
  const auto again = Message::from_json(written);
  kx::fuzz::check(again.has_value(), "written payload reads back");
  kx::fuzz::check(again->to_json() == written, "written payload is stable");
}

}  // namespace

KX_FUZZ_TARGET(messages) {
  using namespace kx::gateway::messages;
  const nlohmann::json payload = nlohmann::json::parse(data, data + size, nullptr, false);
  if (payload.is_discarded()) {
    return 0;
  }
  round_trip<cloud::ConnectionState>(payload);
  round_trip<cloud::Environment>(payload);
  round_trip<cloud::RegistrationState>(payload);
  round_trip<cloud::TenantId>(payload);
  round_trip<io::ButtonEvent>(payload);
  round_trip<settings::General>(payload);
  round_trip<settings::Password>(payload);
  round_trip<system::Info>(payload);
  round_trip<usb::DevicesRo>(payload);
  return 0;
}

}  // namespace messages_fuzz
