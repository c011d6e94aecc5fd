// Test-only program: an Orlenta incubator on a pseudo-terminal.
#include <memory>

#include "kx/testsupport/sim_program.hpp"

#include "orlenta_simulator.hpp"
#include "t24k_simulator.hpp"

using namespace kx::device::incubator::sim;
using namespace kx::testsupport;

int main(int argc, char** argv) {
  std::unique_ptr<OrlentaSimulator> device;
  return run_program(argc, argv, [&](const ProgramOptions& options) {
    device = std::make_unique<OrlentaSimulator>();
    // The serial is served as the answer to command 6, the one get_type reads.
    if (!options.serial.empty()) device->set_value(6, options.serial);
    // Nothing but the wire log reads the commands, which takes them out.
    device->keep_records(!options.wire.empty());
    // The pty path is reported unless a link name is given. If that link cannot be claimed,
    // start-up ends with an error.
    std::string where = device->path();
    if (!options.link.empty()) {
      if (!device->line().claim_link(options.link)) throw std::runtime_error("cannot link " + options.link);
      where = options.link;
    }
    Program program;
    // where is captured by value because it is a local of this setup lambda and is gone once the
    // lambda returns.
    program.where = [where] { return where; };
    program.control = [&](const std::string& line) { return device->control(line); };
    program.new_frames = [&] {
      std::vector<std::string> frames;
      for (const auto& command : device->take_commands()) {
        // Recorded commands lack their \r\n (for example "PT37.0"), so it is added back before hex
        // encoding.
        const std::string line = command + "\r\n";
        frames.push_back(hex(std::vector<std::uint8_t>(line.begin(), line.end())));
      }
      return frames;
    };
    return program;
  });
}
