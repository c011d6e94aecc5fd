// Test-only program: a shaker on a pseudo-terminal.
//   kxsim-shaker [--link PATH] [--serial TEXT] [--version "A<TAB>B"] [--no-rn] [--any-line]
//                [--wire FILE] [--control FIFO]
// --any-line: answers whatever the line's settings (behind a relay that sets the line itself).
#include <cstring>
#include <memory>
#include <vector>

#include "kx/testsupport/sim_program.hpp"

#include "shaker_simulator.hpp"

using namespace kx::device::shaker::sim;
using namespace kx::testsupport;

int main(int argc, char** argv) {
  // The frame reads options in pairs; the flags are taken out first.
  bool no_rn = false;
  bool any_line = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--no-rn") == 0)
      no_rn = true;
    else if (i > 0 && std::strcmp(argv[i], "--any-line") == 0)
      any_line = true;
    else
      arguments.push_back(argv[i]);
  }
  std::unique_ptr<ShakerSimulator> device;
  return run_program(
      static_cast<int>(arguments.size()), arguments.data(),
      [&](const ProgramOptions& options) {
        device = std::make_unique<ShakerSimulator>();
        if (!options.serial.empty()) device->set_fields("RN", {options.serial});
        if (const auto version = options.more.find("--version"); version != options.more.end()) {
          // A TAB, or the two characters \t as a shell's double quotes leave them.
          std::string text = version->second;
          std::size_t tab = text.find('\t');
          std::size_t width = 1;
          if (tab == std::string::npos && (tab = text.find("\\t")) != std::string::npos) width = 2;
          if (tab == std::string::npos) throw BadOption("--version needs A<TAB>B");
          device->set_fields("RI", {text.substr(0, tab), text.substr(tab + width)});
        }
        device->set_silent("RN", no_rn);
        device->answer_any_line(any_line);
        // Nothing but the wire log reads the lines, which takes them out.
        device->keep_records(!options.wire.empty());
        std::string where = device->path();
        if (!options.link.empty()) {
          if (!device->line().claim_link(options.link)) throw std::runtime_error("cannot link " + options.link);
          where = options.link;
        }
        Program program;
        program.where = [where] { return where; };
        program.control = [&](const std::string& line) { return device->control(line); };
        program.new_frames = [&] {
          std::vector<std::string> frames;
          for (const auto& line : device->take_lines())
            frames.push_back(hex(std::vector<std::uint8_t>(line.begin(), line.end())));
          return frames;
        };
        return program;
      },
      {"--version"});
}
