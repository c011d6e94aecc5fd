// The guard ends detached programs of a sandbox when the test that started them is SIGKILLed.
#include "kx/testsupport/process_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using kx::testsupport::ChildProcess;
using kx::testsupport::ProcessGuard;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const char* const CHILD_VARIABLE = "KX_PROCESS_GUARD_TEST_ROOT";

// Live processes whose environment holds KX_ROOT=<root> (zombies show no environment).
std::vector<pid_t> carrying(const std::string& root) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream file(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(file, variable, '\0')) {
      if (variable == "KX_ROOT=" + root) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

// A program that detaches itself (new session, its parent gone) and carries the sandbox root.
void start_detached(const std::string& root) {
  ChildProcess starter({"setsid", "-f", "sleep", "1000"}, {{"KX_ROOT", root}});
  starter.wait();
}

// Re-run of this binary as a test-like parent: a guard, two detached programs, then it waits to
// be killed. Runs before main when the variable is set.
const bool child_mode = [] {
  const char* root = std::getenv(CHILD_VARIABLE);
  if (root == nullptr) {
    return false;
  }
  ProcessGuard guard(root);
  start_detached(root);
  start_detached(root);
  // Renamed into place whole, so that the test never reads the file before the number is in.
  std::ofstream(std::string(root) + "/guard.tmp") << guard.pid() << std::flush;
  fs::rename(std::string(root) + "/guard.tmp", std::string(root) + "/guard");
  for (;;) {
    ::pause();
  }
}();

TEST(ProcessGuardTest, DetachedProgramsEndWhenTheTestIsKilled) {
  TempDir dir;
  const std::string root = dir.path();
  ChildProcess parent({"/proc/self/exe"}, {{CHILD_VARIABLE, root}});
  ASSERT_TRUE(wait_for([&] { return fs::exists(root + "/guard"); })) << parent.output();
  std::ifstream file(root + "/guard");
  pid_t guard = 0;
  file >> guard;
  ASSERT_GT(guard, 0);
  ASSERT_TRUE(wait_for([&] { return carrying(root).size() == 2; }));

  EXPECT_EQ(parent.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(wait_for([&] { return carrying(root).empty(); })) << carrying(root).size();
  // The guard ends once it has swept.
  EXPECT_TRUE(wait_for([&] {
    std::ifstream stat("/proc/" + std::to_string(guard) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  }));
}

TEST(ProcessGuardTest, DestructorSweepsAndSparesOtherSandboxes) {
  TempDir dir;
  TempDir other;
  start_detached(other.path());
  {
    ProcessGuard guard(dir.path());
    start_detached(dir.path());
    ASSERT_TRUE(wait_for([&] { return carrying(dir.path()).size() == 1; }));
  }
  EXPECT_TRUE(carrying(dir.path()).empty());
  ASSERT_TRUE(wait_for([&] { return carrying(other.path()).size() == 1; }));
  ProcessGuard cleanup(other.path());
}

}  // namespace
