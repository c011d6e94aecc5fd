// The device service's reading of the cloud's rename requests and remote configurations: any JSON
// payload gives a result or a std::exception, never a crash; what is read writes back equal.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/cloud_requests.hpp"

KX_FUZZ_TARGET(device_cloud_requests) {
  const nlohmann::json payload = nlohmann::json::parse(data, data + size, nullptr, false);
  if (payload.is_discarded()) {
    return 0;
  }
  try {
    const kx::gateway::DeviceNameChange change = kx::gateway::parse_device_information_change(payload);
    kx::fuzz::check(!change.command_id.empty() && change.command_id.find_first_of(std::string("/+#\0", 4)) ==
                                                      std::string::npos,
                    "command id is one topic level");
    const nlohmann::json written{{"commandId", change.command_id},
                                 {"deviceInformation", {{"generalInfo", {{"deviceName", change.device_name}}}}}};
    const kx::gateway::DeviceNameChange again = kx::gateway::parse_device_information_change(written);
    kx::fuzz::check(again.command_id == change.command_id && again.device_name == change.device_name,
                    "change request reads back");
  } catch (const std::exception&) {
  }
  try {
    const std::int32_t rate = kx::gateway::parse_transfer_rate(payload);
    kx::fuzz::check(kx::gateway::parse_transfer_rate(nlohmann::json{{"transferRate", rate}}) == rate,
                    "transfer rate reads back");
  } catch (const std::exception&) {
  }
  return 0;
}
