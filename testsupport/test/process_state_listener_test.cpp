#include "kx/testsupport/process_state_listener.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"

namespace kx::testsupport {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

// What a test leaves when it ends: its environment as it was at its start (variables changed,
// added and removed), and a process connection built for the next test on that test's root.
TEST(ProcessStateListenerTest, AnEndedTestLeavesTheEnvironmentAndNoProcessConnection) {
  const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
  ::setenv("KX_TEST_STATE_CHANGED", "before", 1);
  ::setenv("KX_TEST_STATE_REMOVED", "before", 1);
  ::unsetenv("KX_TEST_STATE_ADDED");
  const std::string root_before = variable("KX_ROOT");
  ProcessStateListener listener;
  listener.OnTestStart(test);

  MosquittoBroker first;
  first.use_as_root();
  ::setenv("KX_TEST_STATE_CHANGED", "during", 1);
  ::unsetenv("KX_TEST_STATE_REMOVED");
  ::setenv("KX_TEST_STATE_ADDED", "during", 1);
  EXPECT_EQ(gateway::Connection::get_instance("first", gateway::system_path(gateway::MQTT_CONFIG_PATH)).get_id(), "first");
  listener.OnTestEnd(test);

  EXPECT_EQ(variable("KX_ROOT"), root_before);
  EXPECT_EQ(variable("KX_TEST_STATE_CHANGED"), "before");
  EXPECT_EQ(variable("KX_TEST_STATE_REMOVED"), "before");
  EXPECT_EQ(variable("KX_TEST_STATE_ADDED"), "<unset>");
  MosquittoBroker second;
  second.use_as_root();
  EXPECT_EQ(gateway::Connection::get_instance("second", gateway::system_path(gateway::MQTT_CONFIG_PATH)).get_id(), "second");
}

}  // namespace
}  // namespace kx::testsupport
