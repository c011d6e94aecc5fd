#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kx::testsupport {

/// The environment variables of this process, by name.
using EnvironmentVariables = std::map<std::string, std::string>;
EnvironmentVariables environment_variables();
/// Sets, changes and removes variables so that the environment is the given one again.
void restore_environment(const EnvironmentVariables& variables);

/// Every test binary carries one (registered before the first test): a binary run whole, as a
/// developer runs it, gives each test the process as the test before found it. After each test
/// the process-wide objects a program builds on first use are ended (kx::gateway::
/// reset_process_state: the next test builds them on its own broker) and the environment is back
/// as it was when the test started (KX_ROOT, NOTIFY_SOCKET ...); after each suite as it was before
/// the suite's own set-up.
class ProcessStateListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override;
  void OnTestStart(const ::testing::TestInfo& test) override;
  void OnTestEnd(const ::testing::TestInfo& test) override;
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override;

 private:
  EnvironmentVariables before_suite;
  EnvironmentVariables before_test;
};

}  // namespace kx::testsupport
