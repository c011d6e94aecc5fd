#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_retained_message.hpp"

namespace kx::gateway::messages::cloud {

/// Identifier of the cloud tenant the gateway belongs to:
/// retained on com/korvalune/gateway/cloud/tenant_id, payload {"tenant_id": text}; any text is accepted.
class TenantId : public ARetainedMessage<TenantId> {
 public:
  explicit TenantId(std::string tenant_id);

  static std::string get_static_topic();
  /// The message of a payload {"tenant_id": string};
  /// empty, after one error record, for anything else.
  static std::optional<TenantId> from_json(const nlohmann::json& payload);

  std::string get_tenant_id() const;
  void set_tenant_id(const std::string& tenant_id);

  nlohmann::json to_json() const override;

 private:
  std::string tenant_id;
};

}  // namespace kx::gateway::messages::cloud
