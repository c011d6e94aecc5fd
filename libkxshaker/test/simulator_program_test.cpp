/*
 * Runs the kxsim-shaker program as a child process on a link in a temporary directory. Control
 * lines go through its FIFO while a ShakerDevice talks to the link, and the tests check that the
 * options and the set, garble, echo-wrong, stray and unplug lines change what the device sees.
 * Each change is awaited with wait_for, because the program reads the FIFO on its own schedule.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>

#include "kx/device/shaker/shaker_device.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::shaker {
namespace {

using namespace std::chrono_literals;
using kx::testsupport::ChildProcess;
using kx::testsupport::error_of;
using kx::testsupport::read_file;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;

/// kxsim-shaker on a link in a temporary directory, with its control FIFO and wire log.
struct Program {
  // The FIFO must exist before launch. The READY line naming the link must appear before any test
  // opens the device.
  explicit Program(std::vector<std::string> options) {
    EXPECT_EQ(::mkfifo(control.c_str(), 0600), 0);
    std::vector<std::string> argv = {KXSIM_SHAKER, "--link", link, "--control", control, "--wire", wire};
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(wait_for([&] { return child->output().find("READY " + link) != std::string::npos; }))
        << child->output();
  }
  // Opening the FIFO for writing blocks until the program opens it for reading. endl flushes, and
  // the stream closes at the end of the statement, so each call delivers exactly one line.
  void send(const std::string& line) { std::ofstream(control) << line << std::endl; }
  TempDir dir;
  std::string link = dir.path() + "/ttyUSB9";
  std::string control = dir.path() + "/control";
  std::string wire = dir.path() + "/wire";
  std::unique_ptr<ChildProcess> child;
};

TEST(ShakerSimulatorProgram, ShakerUnderControl) {
  // The tab in the version text matches the tab separator of the "RI" reply.
  Program program({"--serial", "ZQ12ABC123", "--version", "V9.1\tC2.0"});
  ShakerDevice device(program.link, 1000ms);
  EXPECT_EQ(device.getSerialNumber(), "ZQ12ABC123");
  EXPECT_EQ(device.getSoftwareVersion(), (TextPair{"V9.1", "C2.0"}));
  program.send("set RV 180 36.5 50.0 0.0 1 0");
  EXPECT_TRUE(wait_for([&] { return device.isRunning() == true; }));
  program.send("garble RV");
  // The garble hits only the next "RV" reply, so the check retries until a read lands after the
  // control line.
  EXPECT_TRUE(wait_for([&] { return std::get<0>(device.getMeasuredValues()) == Field<std::uint32_t>::bad("abc"); }));
  program.send("echo-wrong");
  EXPECT_TRUE(wait_for([&] {
    // The lower-cased echo of "CS 5\r" reaches the caller as this error text.
    return error_of<std::runtime_error>([&] { device.setSpeedSetpoint(5); }) == "Unexpected echo: cs 5\r";
  }));
  program.send("stray 41");
  // The stray 0x41 arrives after one reply, and twenty query and set rounds must then all succeed.
  for (int i = 0; i < 20; ++i) {
    EXPECT_NO_THROW(device.getMeasuredValues());
    EXPECT_NO_THROW(device.setSpeedSetpoint(5));
  }
  // The wire log holds bytes in hex, and "43 53 20 35 0d" is the command "CS 5\r".
  EXPECT_TRUE(wait_for([&] { return read_file(program.wire).find("43 53 20 35 0d\n") != std::string::npos; }));
  program.send("unplug");
  EXPECT_TRUE(wait_for([&] {
    // Any text other than "<no exception>" shows that DeviceConnectionClosed was thrown after the
    // unplug.
    return error_of<DeviceConnectionClosed>([&] { device.getAgitationSpeed(); }) != "<no exception>";
  }));
  EXPECT_EQ(program.child->stop(SIGTERM), 0);
}

TEST(ShakerSimulatorProgram, SilentOnRN) {
  Program program({"--no-rn", "--version", "V1.2\tC3.4"});
  ShakerDevice device(program.link, 200ms);
  // With --no-rn the expected serial is not the program's "RN" field, and the wait after "set TR
  // 251" checks that the serial then read differs.
  EXPECT_EQ(device.getSerialNumber(), "SHAKERlpY3bu2Of1s");
  program.send("set TR 251");
  EXPECT_TRUE(wait_for([&] { return device.getSerialNumber() != "SHAKERlpY3bu2Of1s"; }));
}

}  // namespace
}  // namespace kx::device::shaker
