#include "kx/testsupport/process_state_listener.hpp"

#include <cstdlib>

#include "kx/gateway/process_state.hpp"

extern char** environ;

namespace kx::testsupport {

EnvironmentVariables environment_variables() {
  EnvironmentVariables variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos && equals > 0) {
      variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  return variables;
}

void restore_environment(const EnvironmentVariables& variables) {
  for (const auto& [name, value] : environment_variables()) {
    if (variables.count(name) == 0) {
      ::unsetenv(name.c_str());
    }
  }
  for (const auto& [name, value] : variables) {
    const char* current = std::getenv(name.c_str());
    if (current == nullptr || value != current) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

void ProcessStateListener::OnTestSuiteStart(const ::testing::TestSuite&) { before_suite = environment_variables(); }

void ProcessStateListener::OnTestStart(const ::testing::TestInfo&) { before_test = environment_variables(); }

void ProcessStateListener::OnTestEnd(const ::testing::TestInfo&) {
  kx::gateway::reset_process_state();
  restore_environment(before_test);
}

void ProcessStateListener::OnTestSuiteEnd(const ::testing::TestSuite&) {
  kx::gateway::reset_process_state();
  restore_environment(before_suite);
}

namespace {

// Appended once GoogleTest has its result printer: the printer reports a test's end after this
// listener has ended it (the repeater calls the listeners' end handlers in reverse order).
class ListenerInstaller : public ::testing::Environment {
 public:
  void SetUp() override {
    // Once, also where a repeated run sets up the environments again.
    if (!installed) {
      ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateListener);
      installed = true;
    }
  }

 private:
  bool installed = false;
};

[[maybe_unused]] ::testing::Environment* const installer = ::testing::AddGlobalTestEnvironment(new ListenerInstaller);

}  // namespace

}  // namespace kx::testsupport
