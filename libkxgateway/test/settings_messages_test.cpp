/*
 * Tests the General and Password settings messages: their JSON form, topic, retain flag and how
 * from_json refuses bad payloads. General holds a device name read from a string device_name
 * member, ignoring other members. Password is one object member whose name is the user and whose
 * value is a password-file hash. Its from_json accepts only the user kx_user with a hash shaped as
 * the $7$101$ prefix, a salt, a dollar and a hash. The MessageBrokerTest fixture collects error
 * records, and each refused payload must give exactly one record naming the reason.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/settings/general.hpp"
#include "kx/gateway/messages/settings/password.hpp"
#include "message_test_support.hpp"

namespace {

using kx::gateway::messages::settings::General;
using kx::gateway::messages::settings::Password;
using nlohmann::json;

// Has the fixed prefix and non-empty salt and hash parts separated by a single dollar, so it
// passes the hash check.
const std::string VALID_HASH = "$7$101$c2FsdA==$aGFzaA==";

TEST(GeneralMessageTest, RoundTripAndAccessors) {
  kx::testing::expect_round_trip(General("Lab box 3"), {{"device_name", "Lab box 3"}},
                                 "com/korvalune/gateway/settings/general");
  kx::testing::expect_round_trip(General(""), {{"device_name", ""}}, "com/korvalune/gateway/settings/general");
  General general("a");
  general.set_device_name("b");
  EXPECT_EQ(general.get_device_name(), "b");
  // General is retained, unlike Password below.
  EXPECT_TRUE(general.is_retained());
  // An unknown member beside device_name does not cause a refusal.
  const auto read = General::from_json({{"device_name", "x"}, {"other", 1}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->get_device_name(), "x");
}

TEST(PasswordMessageTest, WritesOneMemberNamedByTheUserAndIsNotRetained) {
  // The constructor checks neither user nor hash; only from_json refuses bad input.
  const Password password("any user", "not checked");
  EXPECT_EQ(password.to_json(), json({{"any user", "not checked"}}));
  EXPECT_EQ(password.get_user_name(), "any user");
  EXPECT_EQ(password.get_password_hash(), "not checked");
  EXPECT_FALSE(password.is_retained());
  EXPECT_EQ(Password::get_static_topic(), "com/korvalune/gateway/settings/password");
  EXPECT_EQ(password.get_topic(), "com/korvalune/gateway/settings/password");
}

TEST(PasswordMessageTest, ReadsTheBrokerUserWithAPasswordFileHash) {
  const std::string prefix = "$7$101$";
  // Sized so the whole text is exactly 4096 characters: 7 for the prefix, 2 for the dollar and the
  // one-letter hash, and 4087 A's in the salt.
  const std::string long_salt(4096 - prefix.size() - 2, 'A');
  const std::string hashes[] = {
      VALID_HASH,
      "$7$101$s$h",
      "$7$101$a+b/c=$d+e/f=",
      prefix + long_salt + "$B",  // exactly 4096 characters
  };
  for (const auto& hash : hashes) {
    SCOPED_TRACE(hash.substr(0, 40));
    const auto read = Password::from_json({{"kx_user", hash}});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->get_user_name(), "kx_user");
    EXPECT_EQ(read->get_password_hash(), hash);
    EXPECT_EQ(read->to_json(), json({{"kx_user", hash}}));
  }
}

using PasswordMessageBrokerTest = kx::testing::MessageBrokerTest;

TEST_F(PasswordMessageBrokerTest, RefusedPayloadsGiveNothingAndOneErrorRecordWithTheReason) {
  // Format errors cover objects without exactly one string member, null, and arrays not holding
  // exactly one string. A lone string, bare or in a one-element array, passes the format check but
  // has no user, so it fails as a user error.
  const std::string format = "failed to create PasswordMessage object: Invalid message: invalid message format";
  const std::string user = "failed to create PasswordMessage object: Invalid message: invalid user name";
  const std::string hash = "failed to create PasswordMessage object: Invalid message: invalid password hash";
  // Line feeds, carriage returns, blanks, colons and extra dollars in the salt or hash are
  // refused. So is any text one character over the 4096 limit, or far over it at 1 MiB.
  const std::string prefix = "$7$101$";
  struct Case {
    const char* name;
    json payload;
    // A reference into the three reason strings above, which outlive the table.
    const std::string& expected;
  };
  const Case cases[] = {
      {"two members", {{"kx_user", VALID_HASH}, {"other", VALID_HASH}}, format},
      {"empty object", json::object(), format},
      {"null", json(), format},
      {"number hash", {{"kx_user", 1}}, format},
      {"null hash", {{"kx_user", nullptr}}, format},
      {"array of a number", json::array({1}), format},
      {"array of two strings", json::array({VALID_HASH, VALID_HASH}), format},
      {"array of one string", json::array({VALID_HASH}), user},
      {"plain string", json(VALID_HASH), user},
      {"other user", {{"admin", "$7$101$s$h"}}, user},
      {"user name in other case", {{"Kx_user", VALID_HASH}}, user},
      {"empty salt", {{"kx_user", "$7$101$$aGFzaA=="}}, hash},
      {"empty hash", {{"kx_user", "$7$101$c2FsdA==$"}}, hash},
      {"other identifier", {{"kx_user", "$6$101$s$h"}}, hash},
      {"other count", {{"kx_user", "$7$100$s$h"}}, hash},
      {"no prefix", {{"kx_user", "c2FsdA==$aGFzaA=="}}, hash},
      {"empty text", {{"kx_user", ""}}, hash},
      {"line feed in salt", {{"kx_user", "$7$101$s\nadmin:$h"}}, hash},
      {"carriage return in salt", {{"kx_user", "$7$101$s\rx$h"}}, hash},
      {"line feed after hash", {{"kx_user", VALID_HASH + "\n"}}, hash},
      {"line feed in hash", {{"kx_user", "$7$101$s$h\nadmin:$7$101$s$h"}}, hash},
      {"blank in hash", {{"kx_user", "$7$101$s$a b"}}, hash},
      {"colon in hash", {{"kx_user", "$7$101$s$a:b"}}, hash},
      {"dollar in hash", {{"kx_user", "$7$101$s$a$b"}}, hash},
      {"4097 characters", {{"kx_user", prefix + std::string(4097 - prefix.size() - 2, 'A') + "$B"}}, hash},
      {"1 MiB", {{"kx_user", prefix + std::string(1 << 20, 'A') + "$B"}}, hash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Password::from_json(c.payload).has_value());
    const auto records = take_records();
    // Expecting one record each time relies on take_records handing over and clearing what was
    // collected, so cases do not see each other's records.
    ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
    EXPECT_EQ(records[0], c.expected);
  }
}

using GeneralMessageBrokerTest = kx::testing::MessageBrokerTest;

TEST_F(GeneralMessageBrokerTest, PayloadsThatDoNotFitGiveNothingAndOneErrorRecord) {
  // Null, an empty object, an array wrapping a valid object, a numeric or null device_name, and a
  // misnamed member each fail; the record text begins with the json library's exception message.
  const json payloads[] = {json(), json::object(), json::array({{{"device_name", "x"}}}), {{"device_name", 3}},
                           {{"device_name", nullptr}}, {{"name", "x"}}};
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.dump());
    EXPECT_FALSE(General::from_json(payload).has_value());
    kx::testing::expect_one_record(take_records(), "failed to create GeneralMessage object: [json.exception.");
  }
}

}  // namespace
