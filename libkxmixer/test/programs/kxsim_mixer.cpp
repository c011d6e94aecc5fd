// A mixer on the fake bus's "hid" socket; only for tests.

#include "kx/testsupport/sim_program.hpp"
#include "mixer_simulator.hpp"

int main(int argc, char** argv) {
  std::unique_ptr<kx::device::mixer::test::MixerSimulator> simulator;
  return kx::testsupport::run_program(
      argc, argv,
      [&](const kx::testsupport::ProgramOptions& options) {
        const auto more = [&](const std::string& name, const std::string& fallback) {
          const auto found = options.more.find(name);
          return found != options.more.end() ? found->second : fallback;
        };
        simulator = std::make_unique<kx::device::mixer::test::MixerSimulator>(
            more("--socket", "mixer.sock"), options.serial.empty() ? "9608XY1234" : options.serial,
            more("--fw", "3.5.0.0"));
        kx::testsupport::Program program;
        program.where = [&] { return simulator->path(); };
        program.control = [&](const std::string& line) { return simulator->control(line); };
        program.new_frames = [&] { return simulator->new_frames(); };
        return program;
      },
      {"--socket", "--fw"});
}
