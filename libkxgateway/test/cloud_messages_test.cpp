/*
 * Tests the four cloud state messages: ConnectionState, Environment, RegistrationState and
 * TenantId. Each is a retained message holding one JSON member on a fixed topic. The tests
 * round-trip values including empty and multi-byte strings, use each setter and getter, and check
 * that extra members are ignored. Payloads of the wrong shape make from_json return nothing and
 * record exactly one error. A separate test starts a fresh process with KX_ROOT pointing at a test
 * broker. It checks that the process's first typed publish finds the broker through the settings
 * under that root.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/cloud/connection_state.hpp"
#include "kx/gateway/messages/cloud/environment.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "command.hpp"
#include "message_test_support.hpp"
#include "kx/testsupport/mqtt_probe.hpp"

namespace {

using kx::gateway::messages::cloud::ConnectionState;
using kx::gateway::messages::cloud::Environment;
using kx::gateway::messages::cloud::RegistrationState;
using kx::gateway::messages::cloud::TenantId;
using nlohmann::json;

TEST(CloudMessagesTest, WriteOneMemberAndReadBackOnTheirStaticTopic) {
  // Both boolean values are covered, so a member that is written only when true would fail here.
  kx::testing::expect_round_trip(ConnectionState(true), {{"connected", true}}, "com/korvalune/gateway/cloud/connection_state");
  kx::testing::expect_round_trip(ConnectionState(false), {{"connected", false}}, "com/korvalune/gateway/cloud/connection_state");
  kx::testing::expect_round_trip(Environment("prod.eu:8883"), {{"environment", "prod.eu:8883"}},
                    "com/korvalune/gateway/cloud/environment");
  // Empty strings must survive the round trip as a present but empty member, not as a missing one.
  kx::testing::expect_round_trip(Environment(""), {{"environment", ""}}, "com/korvalune/gateway/cloud/environment");
  kx::testing::expect_round_trip(RegistrationState(true), {{"registered", true}}, "com/korvalune/gateway/cloud/registration_state");
  kx::testing::expect_round_trip(RegistrationState(false), {{"registered", false}},
                    "com/korvalune/gateway/cloud/registration_state");
  // The tenant id contains a two-byte UTF-8 character, which must pass through unchanged.
  kx::testing::expect_round_trip(TenantId("t-\xc3\xa4-1"), {{"tenant_id", "t-\xc3\xa4-1"}}, "com/korvalune/gateway/cloud/tenant_id");
  kx::testing::expect_round_trip(TenantId(""), {{"tenant_id", ""}}, "com/korvalune/gateway/cloud/tenant_id");
}

TEST(CloudMessagesTest, AccessorsAndRetainedFlag) {
  // Each message is built with one value and then set to the other, so the getter can only pass if
  // the setter really replaced the value.
  ConnectionState connection_state(false);
  connection_state.set_connected(true);
  EXPECT_TRUE(connection_state.is_connected());
  EXPECT_TRUE(connection_state.is_retained());

  Environment environment("a");
  environment.set_environment("b");
  EXPECT_EQ(environment.get_environment(), "b");
  EXPECT_TRUE(environment.is_retained());

  RegistrationState registration_state(true);
  registration_state.set_registered(false);
  EXPECT_FALSE(registration_state.is_registered());
  EXPECT_TRUE(registration_state.is_retained());

  TenantId tenant_id("a");
  tenant_id.set_tenant_id("");
  EXPECT_EQ(tenant_id.get_tenant_id(), "");
  EXPECT_TRUE(tenant_id.is_retained());
}

TEST(CloudMessagesTest, FurtherMembersAreIgnored) {
  // nlohmann::json stores object members in key order, so "zzz" sorts after the needed key and
  // "aaa" before it; both positions are tried.
  const auto environment = Environment::from_json({{"environment", ""}, {"zzz", {1, 2}}});
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->get_environment(), "");
  const auto state = ConnectionState::from_json({{"aaa", "x"}, {"connected", true}});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->is_connected());
}

// A fresh process whose first MQTT call is a typed publish finds the broker through KX_ROOT.
TEST(CloudMessagesRootTest, FirstTypedPublishOfAProcessUsesTheSettingsUnderKxRoot) {
  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe listener(broker, {"com/korvalune/gateway/cloud/tenant_id"});
  // run_command keeps the current environment, adds KX_ROOT, and returns the combined output,
  // which is printed if the status is not 0.
  const auto result =
      kx::gateway::test::run_command({KX_TYPED_PUBLISH_PROBE}, {{"KX_ROOT", broker.root()}});
  ASSERT_EQ(result.status, 0) << result.output;
  // The listener was subscribed before the command ran, so the single publication cannot be
  // missed.
  ASSERT_TRUE(listener.wait_for_count(1));
  const auto message = listener.messages().front();
  // The probe program's payload is fixed, so this confirms the typed message reached the broker
  // rather than only that something was sent.
  EXPECT_EQ(json::parse(message.payload), (json{{"tenant_id", "t-9"}}));
}

using CloudMessagesBrokerTest = kx::testing::MessageBrokerTest;

TEST_F(CloudMessagesBrokerTest, PayloadsThatDoNotFitGiveNothingAndOneErrorRecord) {
  struct Case {
    const char* name;
    std::function<bool(const json&)> parses;
    json payload;
    const char* prefix;
  };
  // Each lambda turns a from_json result into a bool, so one case table can mix the four message
  // types.
  const auto connection_state = [](const json& j) { return ConnectionState::from_json(j).has_value(); };
  const auto environment = [](const json& j) { return Environment::from_json(j).has_value(); };
  const auto registration_state = [](const json& j) { return RegistrationState::from_json(j).has_value(); };
  const auto tenant_id = [](const json& j) { return TenantId::from_json(j).has_value(); };
  // A JSON null stands for a cleared retained message. Prefixes that stop at "object: " or
  // "[json.exception." leave the library's detail open where its wording is not pinned down.
  const Case cases[] = {
      {"number for boolean", connection_state, json{{"connected", 1}},
       "failed to create ConnectionStateMessage object: [json.exception.type_error.302] type must be boolean"},
      {"string for boolean", connection_state, json{{"connected", "true"}},
       "failed to create ConnectionStateMessage object: [json.exception.type_error.302] type must be boolean"},
      {"null (cleared retained)", connection_state, json(),
       "failed to create ConnectionStateMessage object: [json.exception."},
      {"empty object", connection_state, json::object(),
       "failed to create ConnectionStateMessage object: [json.exception.out_of_range.403]"},
      {"array", connection_state, json::array({true}),
       "failed to create ConnectionStateMessage object: [json.exception."},
      {"number for text", environment, json{{"environment", 5}},
       "failed to create EnvironmentMessage object: [json.exception.type_error.302] type must be string"},
      {"environment null", environment, json(), "failed to create EnvironmentMessage object: "},
      {"environment array", environment, json::array({"prod"}), "failed to create EnvironmentMessage object: "},
      {"registered null", registration_state, json(), "failed to create RegistrationStateMessage object: "},
      {"registered number", registration_state, json{{"registered", 0}},
       "failed to create RegistrationStateMessage object: [json.exception.type_error.302]"},
      {"registered missing", registration_state, json{{"connected", true}},
       "failed to create RegistrationStateMessage object: [json.exception.out_of_range.403]"},
      {"tenant null", tenant_id, json(), "failed to create TenantIdMessage object: "},
      {"tenant empty object", tenant_id, json::object(), "failed to create TenantIdMessage object: "},
      {"tenant boolean", tenant_id, json{{"tenant_id", true}}, "failed to create TenantIdMessage object: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.parses(c.payload));
    // A second record, or none, for one failed read would break this check.
    kx::testing::expect_one_record(take_records(), c.prefix);
  }
}

}  // namespace
