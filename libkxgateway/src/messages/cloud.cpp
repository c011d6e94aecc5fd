/*
 * Four retained cloud-status messages built on one pattern. Each constructor binds the message to
 * its fixed topic. from_json reads a single member through read_message, which turns any parse
 * exception into an empty result and one logged error. to_json writes that one member back, so
 * to_json output read by from_json gives the same value.
 */
#include <utility>

#include "kx/gateway/messages/cloud/connection_state.hpp"
#include "kx/gateway/messages/cloud/environment.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "kx/gateway/topics.hpp"
#include "messages/read_message.hpp"

namespace kx::gateway::messages::cloud {

using detail::read_member;
using detail::read_message;

// The topic comes from get_static_topic, so every ConnectionState instance refers to the same
// retained topic.
ConnectionState::ConnectionState(bool connected)
    : ARetainedMessage<ConnectionState>(get_static_topic()), connected(connected) {}

std::string ConnectionState::get_static_topic() {
  return std::string(TOPIC_CLOUD_CONNECTION_STATE);
}

// {"connected": true} gives a connected state; a missing member, a non-object payload or the
// string "true" makes read_member throw, so the result is empty.
std::optional<ConnectionState> ConnectionState::from_json(const nlohmann::json& payload) {
  return read_message<ConnectionState>(
      "failed to create ConnectionStateMessage object: {}", payload,
      [](const nlohmann::json& json) { return ConnectionState(read_member<bool>(json, "connected")); });
}

bool ConnectionState::is_connected() const {
  return connected;
}

void ConnectionState::set_connected(bool connected) {
  this->connected = connected;
}

nlohmann::json ConnectionState::to_json() const {
  return {{"connected", connected}};
}

Environment::Environment(std::string environment)
    : ARetainedMessage<Environment>(get_static_topic()), environment(std::move(environment)) {}

std::string Environment::get_static_topic() {
  return std::string(TOPIC_CLOUD_ENVIRONMENT);
}

// The environment member must be a JSON string; a number or null there empties the result.
std::optional<Environment> Environment::from_json(const nlohmann::json& payload) {
  return read_message<Environment>(
      "failed to create EnvironmentMessage object: {}", payload,
      [](const nlohmann::json& json) { return Environment(read_member<std::string>(json, "environment")); });
}

std::string Environment::get_environment() const {
  return environment;
}

void Environment::set_environment(const std::string& environment) {
  this->environment = environment;
}

nlohmann::json Environment::to_json() const {
  return {{"environment", environment}};
}

RegistrationState::RegistrationState(bool registered)
    : ARetainedMessage<RegistrationState>(get_static_topic()), registered(registered) {}

std::string RegistrationState::get_static_topic() {
  return std::string(TOPIC_CLOUD_REGISTRATION_STATE);
}

// Same path as ConnectionState::from_json, reading the boolean member registered.
std::optional<RegistrationState> RegistrationState::from_json(const nlohmann::json& payload) {
  return read_message<RegistrationState>(
      "failed to create RegistrationStateMessage object: {}", payload,
      [](const nlohmann::json& json) { return RegistrationState(read_member<bool>(json, "registered")); });
}

bool RegistrationState::is_registered() const {
  return registered;
}

void RegistrationState::set_registered(bool registered) {
  this->registered = registered;
}

nlohmann::json RegistrationState::to_json() const {
  return {{"registered", registered}};
}

TenantId::TenantId(std::string tenant_id)
    : ARetainedMessage<TenantId>(get_static_topic()), tenant_id(std::move(tenant_id)) {}

std::string TenantId::get_static_topic() {
  return std::string(TOPIC_CLOUD_TENANT_ID);
}

// Any JSON string is taken as the tenant id without further checks; only a missing or non-string
// member is refused.
std::optional<TenantId> TenantId::from_json(const nlohmann::json& payload) {
  return read_message<TenantId>(
      "failed to create TenantIdMessage object: {}", payload,
      [](const nlohmann::json& json) { return TenantId(read_member<std::string>(json, "tenant_id")); });
}

std::string TenantId::get_tenant_id() const {
  return tenant_id;
}

void TenantId::set_tenant_id(const std::string& tenant_id) {
  this->tenant_id = tenant_id;
}

// The member name matches the one from_json reads, which keeps the round trip working.
nlohmann::json TenantId::to_json() const {
  return {{"tenant_id", tenant_id}};
}

}  // namespace kx::gateway::messages::cloud
