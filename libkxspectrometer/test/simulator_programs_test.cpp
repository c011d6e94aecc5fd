// The simulator programs as an independent XML-RPC client (Python's) reads them, with their
// control lines and wire logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kx/device/cycler/cycler_device.hpp"
#include "kx/device/spectrometer/spectrometer_device.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

using kx::testsupport::ChildProcess;
using kx::testsupport::read_file;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;

namespace {

/// A simulator program started with a control FIFO and a wire log; port() once it is ready.
class SimulatorProgram {
 public:
  // The FIFO is created before the child starts, so its path can be passed in the program's
  // arguments.
  SimulatorProgram(const std::string& program, std::vector<std::string> options) {
    mkfifo(dir.file("control").c_str(), 0600);
    std::vector<std::string> argv{program, "--control", dir.file("control"), "--wire", dir.file("wire")};
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<ChildProcess>(argv);
    // Waits for the first complete output line, which port() parses. EXPECT_TRUE does not stop the
    // test, so the constructor finishes even if that line never comes.
    EXPECT_TRUE(wait_for([&] { return child->output().find('\n') != std::string::npos; })) << child->output();
  }
  unsigned short port() const {
    const std::string out = child->output();
    // Takes the number after the last colon of all output so far. For example, output ending in
    // ":41235\n" gives 41235, because stoi stops at the newline.
    return static_cast<unsigned short>(std::stoi(out.substr(out.rfind(':') + 1)));
  }
  // Each call opens the FIFO, writes one line and closes it again. Opening a FIFO for writing
  // blocks until the program has it open for reading.
  void control(const std::string& line) const { std::ofstream(dir.file("control")) << line << '\n'; }
  std::string wire() const { return read_file(dir.file("wire")); }
  /// Runs the Python client script with the server's URL.
  std::string python(const std::string& script) const {
    // The script is written into the temporary directory and run with the server's URL as argv[1].
    const std::string path = dir.write("client.py", script);
    ChildProcess reader({"/usr/bin/python3", path, "http://127.0.0.1:" + std::to_string(port()) + "/RPC2"});
    // The Python client gets 30 seconds. A non-zero exit fails the test, but its output is still
    // returned for the comparison below.
    EXPECT_EQ(reader.wait(std::chrono::seconds(30)), 0) << reader.output();
    return reader.output();
  }

 private:
  TempDir dir;
  std::unique_ptr<ChildProcess> child;
};

TEST(SimulatorProgramsTest, CyclerAnswersAnIndependentClientAndFollowsItsControlLines) {
  SimulatorProgram program(KXSIM_CYCLER, {"--cyclers", "CYC1:2,CYC2:1", "--type", "3666"});
  program.control("set getStatus CYC2 0 19");
  program.control(R"(add-error {"ErrorId":"42","ErrorCode":"1017","SerialNumber":"CYC2","BlockId":0})");
  program.control("remove CYC2");
  program.control(R"(set getSerialNumber "ready")");
  kx::device::cycler::CyclerDevice cycler("127.0.0.1", program.port());
  // Polls until the last control line has taken effect before the Python client reads.
  ASSERT_TRUE(wait_for([&] { return cycler.get_serial_number() == "ready"; }));
  const std::string out = program.python(R"(import sys, xmlrpc.client as x
p = x.ServerProxy(sys.argv[1])
print(sorted(p.getCyclerList().items()), p.getDeviceType("CYC1"), p.getStatus("CYC1", 0))
print([e["ErrorId"] for e in p.getErrorList()], p.getValidationInfo("CYC1")["Date"]["LastDate"])
try:
    p.getStatus("CYC2", 0)
except x.Fault:
    print("fault")
)");
  // The expected text shows CYC2 gone from the list and its getStatus answered with a fault, while
  // the added error is still listed.
  EXPECT_EQ(out, "[('CYC1', [0, 1])] 3666 0\n['42'] 20240101T08:00:00\nfault\n");
  // The wire log records the faulted call as its method name followed by its arguments, separated
  // by spaces.
  EXPECT_NE(program.wire().find("getStatus CYC2 0\n"), std::string::npos) << program.wire();
}

TEST(SimulatorProgramsTest, SpectrometerAnswersAnIndependentClientAndFaultsMissingMethods) {
  SimulatorProgram program(KXSIM_SPECTROMETER, {"--type", "3461", "--serial", "SPM000000007"});
  // Makes getLoadedMethod answer with a fault, standing in for firmware that lacks the method; the
  // Python client sees an xmlrpc Fault.
  program.control("fault getLoadedMethod");
  program.control(R"(set getHWInfo [["Lamp",["L-9"]]])");
  kx::device::spectrometer::SpectrometerDevice spectrometer("127.0.0.1", program.port());
  // Polls until the replaced getHWInfo answer reaches the C++ client.
  ASSERT_TRUE(wait_for([&] { return spectrometer.get_hw_info().count("Lamp") == 1; }));
  // --type 3461 is the fluorescence model, so is_fluorescence returns true after its getDeviceType
  // call.
  EXPECT_TRUE(spectrometer.is_fluorescence());
  const std::string out = program.python(R"(import sys, xmlrpc.client as x
p = x.ServerProxy(sys.argv[1])
print(p.getDeviceType(), p.getSerialNumber(), p.getSoftwareVersion(), p.getFlashCount(), p.getHWInfo())
print(p.setUserDefinedName("Reader 1"), p.getUserDefinedName(), p.getSelftestDate())
try:
    p.getLoadedMethod()
except x.Fault:
    print("fault")
)");
  // The flash count prints as 12345.0 because the simulator serves a double. The name set by
  // setUserDefinedName comes back from the next getUserDefinedName.
  EXPECT_EQ(out,
            "3461 SPM000000007 [2, 10, 0, 7] 12345.0 [['Lamp', ['L-9']]]\nTrue Reader 1 20240501T06:00:00\nfault\n");
  EXPECT_NE(program.wire().find("setUserDefinedName Reader 1\n"), std::string::npos) << program.wire();
}

}  // namespace
