// A mixer on the fake bus's "hid" socket; only for tests.

#include <sys/un.h>

#include <sstream>
#include <stdexcept>

#include "kx/testsupport/sim_program.hpp"
#include "mixer_simulator.hpp"

namespace {

/// --fw: up to four numbers from 0 to 65535 separated by points.
void check_firmware(const std::string& text) {
  std::istringstream parts(text);
  int count = 0;
  try {
    for (std::string part; std::getline(parts, part, '.'); ++count) (void)kx::testsupport::whole_number(part, 0, 65535);
  } catch (const std::invalid_argument& e) {
    throw kx::testsupport::BadOption("--fw A.B.C.D, not " + text + ": " + e.what());
  }
  if (count == 0 || count > 4) throw kx::testsupport::BadOption("--fw A.B.C.D, not " + text);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<kx::device::mixer::test::MixerSimulator> simulator;
  return kx::testsupport::run_program(
      argc, argv,
      [&](const kx::testsupport::ProgramOptions& options) {
        const auto more = [&](const std::string& name, const std::string& fallback) {
          const auto found = options.more.find(name);
          return found != options.more.end() ? found->second : fallback;
        };
        const std::string socket = more("--socket", "mixer.sock");
        // A longer path would be cut to another one.
        if (socket.size() >= sizeof(sockaddr_un::sun_path))
          throw kx::testsupport::BadOption("--socket " + socket + ": longer than " +
                                           std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        const std::string firmware = more("--fw", "3.5.0.0");
        check_firmware(firmware);
        // Reports are recorded only for the wire log, which takes them out.
        simulator = std::make_unique<kx::device::mixer::test::MixerSimulator>(
            socket, options.serial.empty() ? "9608XY1234" : options.serial, firmware, !options.wire.empty());
        kx::testsupport::Program program;
        program.where = [&] { return simulator->path(); };
        program.control = [&](const std::string& line) { return simulator->control(line); };
        program.new_frames = [&] { return simulator->new_frames(); };
        return program;
      },
      {"--socket", "--fw"});
}
