// The installer program (and once its logic in this process) against a fake openocd first on PATH
// and a pty standing in for the passive module's serial line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firmware_updater.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::PtyPeer;
using kx::testsupport::read_file;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

// Logs its working directory and arguments, marks the reset and exits with the status the test
// put into <root>/<script>.exit ("kill" makes it die of SIGTERM).
const char* const FAKE_OPENOCD = R"(#!/bin/sh
echo "$(pwd) $*" >> "$KX_ROOT/calls.log"
status=$(cat "$KX_ROOT/$2.exit" 2>/dev/null || echo 0)
[ "$2" = reset.cfg ] && : > "$KX_ROOT/reset.done"
[ "$status" = kill ] && kill -TERM $$
exit "$status"
)";

// Sets variables of this process for its lifetime and restores them afterwards.
class UpdaterEnvironment {
 public:
  // Records each variable's previous value, or nullopt when it was unset, before overwriting it.
  // The destructor can then tell a value to put back from a variable to remove.
  explicit UpdaterEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
    for (const auto& [name, value] : variables) {
      const char* before = std::getenv(name.c_str());
      saved.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Puts back every saved value and unsets the variables that did not exist before.
  ~UpdaterEnvironment() {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Not copyable, so the restoring runs once, from the one object that saved the values.
  UpdaterEnvironment(const UpdaterEnvironment&) = delete;
  UpdaterEnvironment& operator=(const UpdaterEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Each test gets a fresh TempDir as the fake system root. It holds a firmware directory with
// version 2.0.1 and both configuration files, the fake openocd in bin, and a dev directory for the
// serial line.
class FirmwareUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("lib/firmware/tovimar/version.txt", "2.0.1\n");
    root.write("lib/firmware/tovimar/reset.cfg", "# reset\n");
    root.write("lib/firmware/tovimar/passive.cfg", "# flash\n");
    ::chmod(root.write("bin/openocd", FAKE_OPENOCD).c_str(), 0755);
    // An empty file so that dev exists, both for the pty link made by plug_serial_line and as the
    // openocd-free PATH of MissingOpenocdIsAnError.
    root.write("dev/.keep", "");
  }

  // Links the pty to the serial line's path and starts it.
  void plug_serial_line() {
    // An ASSERT in a void helper returns only from the helper. The test is marked failed but keeps
    // running.
    ASSERT_TRUE(peer.claim_link(root.file("dev/ttymxc0")));
    peer.start();
  }

  // With no argument, bin is placed before the inherited PATH so the fake openocd is found first.
  // A non-empty argument replaces PATH entirely. KX_ROOT points the program at the temporary root
  // and gives the fake script its log directory.
  std::unique_ptr<ChildProcess> start(const std::string& path_dirs = "") {
    const char* path = std::getenv("PATH");
    const std::string search =
        path_dirs.empty() ? root.file("bin") + ":" + (path != nullptr ? path : "") : path_dirs;
    return std::make_unique<ChildProcess>(std::vector<std::string>{KX_BTFIRMWAREUPDATER},
                                          ChildProcess::Environment{{"KX_ROOT", root.path()},
                                                                    {"PATH", search}});
  }

  // The fake openocd creates reset.done only when its second argument is reset.cfg. So this shows
  // that the reset ran, whatever its exit status.
  bool reset_done() const { return ::access(root.file("reset.done").c_str(), F_OK) == 0; }
  // One line per openocd call, holding the working directory and then the arguments. It is empty
  // when no call happened.
  std::string calls() const { return read_file(root.file("calls.log")); }
  std::string firmware_dir() const { return root.file("lib/firmware/tovimar"); }

  TempDir root;
  PtyPeer peer;
};

// Each line before the split one fails to match: a blank before the CR, text before the key, two
// and four version parts, and bytes that are not UTF-8. "FW-VER" and "SION: 2.0.1" join across two
// writes into the first match. The later 2.0.0 line must not replace it, and only the reset may
// run.
TEST_F(FirmwareUpdaterTest, EqualVersionEndsAfterTheReset) {
  plug_serial_line();
  auto program = start();
  ASSERT_TRUE(wait_for([&] { return reset_done(); }));
  // Lines that must not count, then the version line in two pieces.
  ASSERT_TRUE(peer.write("boot\r\nFW-VERSION: 2.0.1 \r\nx FW-VERSION: 2.0.1\nFW-VERSION: 2.0\n"));
  ASSERT_TRUE(peer.write("FW-VERSION: 2.0.4.1\r\n\xff\xfe\r\nFW-VER"));
  ASSERT_TRUE(peer.write("SION: 2.0.1\r\nFW-VERSION: 2.0.0\r\n"));
  ASSERT_EQ(program->wait(), 0) << program->output();
  EXPECT_EQ(program->output(),
            "Available firmware version: 2.0.1\n"
            "Installed firmware version: 2.0.1\n"
            "Passive module already has the latest firmware. Exiting...\n");
  // The fake logs its working directory first, which shows openocd ran from the firmware
  // directory.
  EXPECT_EQ(calls(), firmware_dir() + " -f reset.cfg\n");
}

// reset.cfg.exit makes the fake reset exit with status 1, yet the version is still read. Since the
// installed 2.1.0 differs from the available 2.0.1, passive.cfg is flashed, which shows that any
// difference counts, not only an older installed version.
TEST_F(FirmwareUpdaterTest, OtherVersionIsFlashedEvenWhenTheResetFails) {
  root.write("reset.cfg.exit", "1");
  plug_serial_line();
  auto program = start();
  ASSERT_TRUE(wait_for([&] { return reset_done(); }));
  ASSERT_TRUE(peer.write("FW-VERSION: 2.1.0\r\n"));
  ASSERT_EQ(program->wait(), 0) << program->output();
  EXPECT_EQ(program->output(),
            "Available firmware version: 2.0.1\n"
            "Installed firmware version: 2.1.0\n"
            "Installing firmware 2.0.1 on passive module...\n"
            "Firmware 2.0.1 installed successfully\n");
  EXPECT_EQ(calls(), firmware_dir() + " -f reset.cfg\n" + firmware_dir() + " -f passive.cfg\n");
}

TEST_F(FirmwareUpdaterTest, TrailingBlankInTheVersionFileIsNeverEqual) {
  // first_line drops the CR before the LF but keeps the blank, so the available version is "2.0.1
  // " and never equals the parsed 2.0.1.
  root.write("lib/firmware/tovimar/version.txt", "2.0.1 \r\nignored\n");
  plug_serial_line();
  auto program = start();
  ASSERT_TRUE(wait_for([&] { return reset_done(); }));
  ASSERT_TRUE(peer.write("FW-VERSION: 2.0.1\n"));
  ASSERT_EQ(program->wait(), 0) << program->output();
  // The doubled space is the trailing blank of "2.0.1 " printed before " installed".
  EXPECT_NE(program->output().find("Firmware 2.0.1  installed successfully\n"), std::string::npos)
      << program->output();
}

// Without plug_serial_line there is no dev/ttymxc0, so no version is read and no installed version
// is printed. The five-second bound shows the program does not sit out the 30 s version wait
// first.
TEST_F(FirmwareUpdaterTest, MissingSerialLineFlashesAtOnce) {
  auto program = start();
  ASSERT_EQ(program->wait(5s), 0) << program->output();
  EXPECT_EQ(program->output(),
            "Available firmware version: 2.0.1\n"
            "Installing firmware 2.0.1 on passive module...\n"
            "Firmware 2.0.1 installed successfully\n");
}

// In this process with a shorter wait than the program's 30 s; the program's own value is checked
// first.
TEST_F(FirmwareUpdaterTest, NoVersionLineFlashesThirtySecondsAfterTheReset) {
  EXPECT_EQ(kx::btfirmware::UpdateTimings{}.version_wait, 30s);
  kx::btfirmware::UpdateTimings timings;
  timings.version_wait = 2s;
  plug_serial_line();
  const char* path = std::getenv("PATH");
  const UpdaterEnvironment environment(
      {{"KX_ROOT", root.path()}, {"PATH", root.file("bin") + ":" + (path != nullptr ? path : "")}});
  ::testing::internal::CaptureStdout();
  std::string error;
  // The updater runs on its own thread so the test can watch the pty meanwhile. An exception
  // escaping the thread would end the process, so its text is kept in error instead.
  std::thread updater([&] {
    try {
      kx::btfirmware::update_passive_module(timings);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  });
  const bool reset_seen = wait_for([&] { return reset_done(); });
  const auto reset = std::chrono::steady_clock::now();
  // This line has a blank before the CR, so it is read but never matches. The updater must
  // therefore fall back to flashing when version_wait runs out.
  const bool written = peer.write("FW-VERSION: 2.0.1 \r\n");
  // The 40 s limit is longer than even the program's default 30 s wait.
  const bool flashed = wait_for([&] { return calls().find("passive.cfg") != std::string::npos; }, 40s);
  const auto waited = std::chrono::steady_clock::now() - reset;
  // The thread is joined and stdout released before any ASSERT. An early return would destroy a
  // joinable std::thread, which calls std::terminate, and would leave stdout captured.
  updater.join();
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reset_seen);
  ASSERT_TRUE(written);
  ASSERT_TRUE(flashed);
  EXPECT_EQ(error, "") << output;
  // Flashing must start at least version_wait after the reset was seen, with 500 ms of slack for
  // the polling, and less than 3 s after that. For 2 s the window is 1.5 s to 5 s.
  EXPECT_GE(waited, timings.version_wait - 500ms);
  EXPECT_LT(waited, timings.version_wait + 3s);
  EXPECT_NE(output.find("Firmware 2.0.1 installed successfully\n"), std::string::npos) << output;
  // No version line was accepted, so the installed version is never reported.
  EXPECT_EQ(output.find("Installed firmware version"), std::string::npos) << output;
}

// No serial line is plugged, so each run flashes at once. With "3" the fake exits with that
// status, and with "kill" it sends itself SIGTERM, which is reported as signal 15. Both cases
// share one root, and the second write replaces the exit file.
TEST_F(FirmwareUpdaterTest, FailedFlashingRunIsAnError) {
  struct Case {
    std::string exit;
    std::string cause;
  };
  for (const Case& c : {Case{"3", "openocd exited with status 3"},
                        Case{"kill", "openocd was killed by signal 15"}}) {
    SCOPED_TRACE(c.exit);
    root.write("passive.cfg.exit", c.exit);
    auto program = start();
    ASSERT_EQ(program->wait(), 1) << program->output();
    EXPECT_EQ(program->output(),
              "Available firmware version: 2.0.1\n"
              "Installing firmware 2.0.1 on passive module...\n"
              "Error: Installing firmware failed\n\nCaused by:\n    " + c.cause + "\n");
  }
}

TEST_F(FirmwareUpdaterTest, MissingOpenocdIsAnError) {
  plug_serial_line();
  // PATH holds only dev, where there is no openocd, so starting it fails and the cause is the
  // system's message for ENOENT.
  auto program = start(root.file("dev"));
  ASSERT_EQ(program->wait(), 1) << program->output();
  EXPECT_EQ(program->output(),
            "Available firmware version: 2.0.1\n"
            "Installing firmware 2.0.1 on passive module...\n"
            "Error: Installing firmware failed\n\nCaused by:\n    No such file or directory\n");
}

TEST_F(FirmwareUpdaterTest, UnusableVersionFileStopsBeforeTheReset) {
  const std::string path = firmware_dir() + "/version.txt";
  struct Case {
    std::string content;  // "-" removes the file
    std::string error;
  };
  // The first two cases fail while reading the file and show the cause beneath. The empty file
  // reads fine but yields no version, so its message has no cause.
  for (const Case& c :
       {Case{"-", "Error: Could not find available version file: " + path +
                      "\n\nCaused by:\n    No such file or directory\n"},
        Case{"2.0.\xff\n", "Error: Could not find available version file: " + path +
                               "\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
        Case{"", "Error: Could not read available version file\n"}}) {
    if (c.content == "-") {
      ::unlink(path.c_str());
    } else {
      root.write("lib/firmware/tovimar/version.txt", c.content);
    }
    auto program = start();
    ASSERT_EQ(program->wait(), 1) << program->output();
    EXPECT_EQ(program->output(), c.error);
  }
  // calls.log never came into being across all three cases, which shows that openocd did not run,
  // not even for the reset.
  EXPECT_EQ(calls(), "");
}

}  // namespace
