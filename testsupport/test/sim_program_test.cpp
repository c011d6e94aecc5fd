// The simulator programs and the probes on bad input: a bad command line ends them with a line
// and an exit status, a bad control line gets a line and the simulator goes on; none ends by a
// signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;
using ::testing::HasSubstr;

/// Writes the text into the FIFO while its reader lives: neither a wait for a reader that is gone
/// nor SIGPIPE when it goes.
void write_to_reader(const std::string& fifo, const std::string& text) {
  // Opening a FIFO for writing with O_NONBLOCK fails at once when no process has it open for
  // reading, instead of blocking until one does; the flag is cleared again right after.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "no reader of " << fifo;
  ::fcntl(fd, F_SETFL, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a write after the reader has gone returns an error instead of ending the
  // test. The loop then stops early and the check below reports how much was written.
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(written, text.size()) << fifo;
}

// The expected line is matched as a substring. Rows whose line stops at ": " leave the reason
// after it unchecked. In these rows status 2 goes with a malformed option and status 1 with a
// failure to start.
TEST(SimulatorProgramTest, ABadCommandLineEndsItWithALineAndAStatus) {
  const TempDir dir;
  // The directory "missing" is never made, so the link cannot be created there.
  const std::string no_directory = dir.file("missing/ttyUSB0");
  // An empty regular file, given where the spectrometer wants a FIFO.
  const std::string regular_file = dir.write("control", "");
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {KXSIM_T24K, {"--bind", "127.0.0.1:abc"}, 2,
       "kxsim-t24k: --bind ADDR:PORT, not 127.0.0.1:abc: 'abc' is not a whole number from 0 to 65535\n"},
      {KXSIM_H417, {"--bind", "127.0.0.1:65536"}, 2, "kxsim-h417: --bind ADDR:PORT, not 127.0.0.1:65536: "},
      {KXSIM_ORLENTA, {"--link", no_directory}, 1, "kxsim-orlenta: cannot start: cannot link " + no_directory + "\n"},
      {KXSIM_ORLENTA, {"--serial", "X", "--link"}, 2, "kxsim-orlenta: option --link needs a value\n"},
      {KXSIM_CENTRIFUGE_LEGACY, {"--swrev", "01.5", "--speed", "3"}, 2,
       "kxsim-centrifuge-legacy: unknown option --speed\n"},
      {KXSIM_CENTRIFUGE_USB, {"--pool", dir.write("pool.xml", "<pool")}, 1,
       "kxsim-centrifuge-usb: cannot start: Object pool is no valid XML"},
      {KXSIM_FREEZER, {"--protocol", "m128"}, 2, "kxsim-freezer: --protocol m127|b4874-0|b4874-1, not m128\n"},
      {KXSIM_FREEZER, {"--fw", "3.x"}, 2, "kxsim-freezer: --fw MAJOR.MINOR, not 3.x: "},
      {KXSIM_FREEZER, {"--fw", "2.0", "--serial", "FRZ"}, 2, "kxsim-freezer: --serial FRZ: "},
      {KXSIM_MIXER, {"--socket", dir.file("mixer.sock"), "--fw", "3.5.0.x"}, 2, "kxsim-mixer: --fw A.B.C.D, not 3.5.0.x: "},
      {KXSIM_MIXER, {"--socket", dir.file(std::string(120, 's'))}, 2, "kxsim-mixer: --socket "},
      {KXSIM_SHAKER, {"--no-rn", "--version", "A B"}, 2, "kxsim-shaker: --version needs A<TAB>B\n"},
      {KXSIM_CYCLER, {"--cyclers", "C1:two"}, 2, "kxsim-cycler: --cyclers ID:blocks,…, not C1:two: "},
      {KXSIM_SPECTROMETER, {"--bind", "999.0.0.1:0"}, 1, "kxsim-spectrometer: cannot start: "},
      {KXSIM_SPECTROMETER, {"--control", regular_file}, 2,
       "kxsim-spectrometer: --control " + regular_file + " is not a FIFO\n"},
      {EVENT_STORE_PROBE, {"--buffer", "-1"}, 2, "--buffer: '-1' is not a whole number from 0 to 4294967295\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // The printed argv names the failing row.
    SCOPED_TRACE(::testing::PrintToString(argv));
    ChildProcess program(argv);
    EXPECT_EQ(program.wait(), c.status) << program.output();
    EXPECT_THAT(program.output(), HasSubstr(c.line));
  }
}

TEST(SimulatorProgramTest, AProbeThatCannotRunEndsWithALineAndStatusOne) {
  const TempDir root;
  // No broker settings under KX_ROOT.
  ChildProcess probe({TYPED_PUBLISH_PROBE}, {{"KX_ROOT", root.path()}});
  EXPECT_EQ(probe.wait(), 1) << probe.output();
  EXPECT_THAT(probe.output(), HasSubstr("typed_publish_probe: Erroneous configuration: "));
}

// Each row feeds control lines through a FIFO and expects every answer in the output. The
// simulator must still be running afterwards, end with status 0 on SIGTERM and, on a
// pseudo-terminal, leave no link behind.
TEST(SimulatorProgramTest, ABadControlLineGetsALineAndTheSimulatorGoesOn) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    /// On a pseudo-terminal: started with --link, which it removes when it ends.
    bool pty;
    std::vector<std::string> lines;
    std::vector<std::string> answers;
  };
  // 2^20 | 1 = 1048577 bytes, one more than the 1048576 the expected answer names as the limit.
  const std::string too_long(std::size_t{1} << 20 | 1, 'x');
  const Case cases[] = {
      {KXSIM_T24K,
       {},
       false,
       {"set abc 1.0", "set 29999 1.0"},
       {"kxsim-t24k: bad control line: set abc 1.0: ", "kxsim-t24k: bad control line: set 29999 1.0: "}},
      {KXSIM_H417, {}, false, {"set GetPollData"}, {"kxsim-h417: unknown control line: set GetPollData\n"}},
      {KXSIM_ORLENTA,
       {},
       true,
       {"set 99999999999 on"},
       {"kxsim-orlenta: bad control line: set 99999999999 on: "}},
      {KXSIM_CENTRIFUGE_LEGACY,
       {},
       true,
       {"errors 12,x", "rpm 70000", "running"},
       {"kxsim-centrifuge-legacy: bad control line: errors 12,x: 'x' is not a whole number from 0 to 255\n",
        "kxsim-centrifuge-legacy: bad control line: rpm 70000: '70000' is not a whole number from 0 to 65535\n",
        "kxsim-centrifuge-legacy: bad control line: running: '' is not a whole number from 0 to 1\n"}},
      {KXSIM_CENTRIFUGE_USB,
       {},
       true,
       {"rpm -1", "speed 5"},
       {"kxsim-centrifuge-usb: bad control line: rpm -1: '-1' is not a whole number from 0 to 65535\n",
        "kxsim-centrifuge-usb: unknown control line: speed 5\n"}},
      {KXSIM_FREEZER, {}, true, {"late soon"}, {"kxsim-freezer: unknown control line: late soon\n"}},
      {KXSIM_MIXER, {"--socket", "mixer.sock"}, false, {"set x u16@4 1"}, {"kxsim-mixer: bad control line: set x u16@4 1: "}},
      {KXSIM_SHAKER,
       {},
       true,
       {"set PR a b 1 2 3 4 5 6 7 8 9"},
       {"kxsim-shaker: bad control line: set PR a b 1 2 3 4 5 6 7 8 9: "}},
      {KXSIM_CYCLER, {}, false, {"set getCyclerList"}, {"kxsim-cycler: unknown control line: set getCyclerList\n"}},
      {KXSIM_SPECTROMETER,
       {},
       false,
       {too_long, "fault"},
       {"kxsim-spectrometer: control line longer than 1048576 bytes left out\n",
        "kxsim-spectrometer: unknown control line: fault\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // A row that fails ends only itself.
    [&] {
      const TempDir dir;
      const std::string control = dir.file("control");
      const std::string link = dir.file("ttyUSB0");
      // Made before the simulator starts, since it takes the path as its --control argument.
      ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
      std::vector<std::string> argv = {c.program, "--control", control};
      // The argument "mixer.sock" becomes a path inside this row's directory; others pass
      // unchanged.
      for (const auto& argument : c.arguments) argv.push_back(argument == "mixer.sock" ? dir.file(argument) : argument);
      if (c.pty) argv.insert(argv.end(), {"--link", link});
      ChildProcess simulator(argv);
      // READY shows the simulator is up; write_to_reader needs an open reader on the FIFO, or its
      // open fails.
      ASSERT_TRUE(wait_for([&] { return simulator.output().find("READY ") != std::string::npos; }))
          << simulator.output();
      // Lines are taken in order: the answer to the last comes after theirs.
      std::string text;
      for (const auto& line : c.lines) text += line + "\n";
      // No simulator knows "end-of-case". Once its "unknown control line" answer appears, every
      // line before it has been handled, because lines are taken in order.
      write_to_reader(control, text + "end-of-case\n");
      ASSERT_TRUE(wait_for([&] { return simulator.output().find("unknown control line: end-of-case\n") != std::string::npos; }))
          << simulator.output();
      for (const auto& answer : c.answers) EXPECT_THAT(simulator.output(), HasSubstr(answer));
      // A zero-length wait that finds no exit status shows the bad lines did not end the
      // simulator.
      EXPECT_EQ(simulator.wait(std::chrono::milliseconds(0)), std::nullopt) << simulator.output();
      EXPECT_EQ(simulator.stop(SIGTERM), 0) << simulator.output();
      if (c.pty) {
        // symlink_status does not follow the link, so even a dangling link would count as
        // existing.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
      }
    }();
  }
}

}  // namespace
