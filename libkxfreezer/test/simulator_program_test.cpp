/*
 * Starts kxsim-freezer as a child process on a link inside a temporary directory, drives it
 * through a FreezerDevice opened on that link, and steers it by writing lines into its control
 * FIFO. The simulator handles control lines on its own schedule, so each check polls with wait_for
 * on the device's readings or on the start of the wire log.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "kx/device/freezer/freezer_device.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::freezer {
namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::error_of;
using kx::testsupport::read_file;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;

/// kxsim-freezer on a link in a temporary directory, with its control FIFO and wire log.
struct Program {
  explicit Program(std::vector<std::string> options) {
    // The FIFO has to exist before the child is given it as --control.
    EXPECT_EQ(::mkfifo(control.c_str(), 0600), 0);
    std::vector<std::string> argv = {KXSIM_FREEZER, "--link", link, "--control", control, "--wire", wire};
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<ChildProcess>(argv);
    // Blocks until the child prints READY followed by the link path; on failure the child's whole
    // output is shown.
    EXPECT_TRUE(wait_for([&] { return child->output().find("READY " + link) != std::string::npos; }))
        << child->output();
  }
  void send(const std::string& line) {
    // Opening a FIFO for writing waits for a reader; endl flushes, and the temporary stream closes
    // at the end of the statement.
    std::ofstream(control) << line << std::endl;
  }
  // Members start in declaration order, so dir must come before the paths built from it; child,
  // declared last, is destroyed before the directory.
  TempDir dir;
  std::string link = dir.path() + "/ttyUSB9";
  std::string control = dir.path() + "/control";
  std::string wire = dir.path() + "/wire";
  std::unique_ptr<ChildProcess> child;
};

TEST(FreezerSimulatorProgram, ModbusFreezerUnderControl) {
  Program program({"--protocol", "m127", "--fw", "3.3", "--serial", "4711"});
  FreezerDevice front(program.link);
  EXPECT_EQ(front.get_protocol_type(), PROTOCOL_TYPE::M127);
  EXPECT_EQ(front.get_serial_number(), "FREEZER4711");
  auto control = front.get_main_temperature_control();
  program.send("set temperature -70.5");
  EXPECT_TRUE(wait_for([&] { return control->get_process_value() == -70.5f; }));
  program.send("push_event 7");
  auto events = front.get_event_buffer();
  std::optional<std::uint32_t> code;
  EXPECT_TRUE(wait_for([&] { return (code = events->next_event_code()).has_value(); }));
  EXPECT_EQ(code, 7u);
  // rfind at position 0 is a prefix test, so the wire log must begin with this line.
  EXPECT_TRUE(wait_for([&] { return read_file(program.wire).rfind("01 03 00 04 00 01 c5 cb\n", 0) == 0; }));
  program.send("unplug");
  EXPECT_TRUE(wait_for([&] {
    // Keeps polling until error_of reports anything other than "<no exception>", which happens
    // once the read fails after the unplug.
    return error_of<DeviceConnectionClosed>([&] { control->get_process_value(); }) != "<no exception>";
  }));
  EXPECT_EQ(program.child->stop(SIGTERM), 0);
}

TEST(FreezerSimulatorProgram, TelegramFreezerWithItsCode) {
  Program program({"--protocol", "b4874-1", "--code", "AEy0QQ", "--fw", "1.07"});
  FreezerDevice front(program.link);
  EXPECT_EQ(front.get_protocol_type(), PROTOCOL_TYPE::B4874_CRC);
  EXPECT_EQ(front.get_serial_number(), "M917AG000000");
  EXPECT_EQ(front.get_sw_version(), "1.07");
  program.send("set T -66");
  auto control = front.get_main_temperature_control();
  EXPECT_TRUE(wait_for([&] { return control->get_process_value() == -66.0f; }));
  program.send("mute");
  EXPECT_TRUE(wait_for([&] { return !front.test_connection(); }));
  EXPECT_TRUE(wait_for([&] { return read_file(program.wire).rfind("80 21 0d 32 d4\n", 0) == 0; }));
}

}  // namespace
}  // namespace kx::device::freezer
