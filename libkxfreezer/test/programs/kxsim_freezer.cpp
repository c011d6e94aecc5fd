// Test-only program: a freezer on a pseudo-terminal. --protocol m127|b4874-0|b4874-1,
// --link PATH, --serial (Modbus serial number; with an old --fw the serial code), --code
// (telegram serial code), --fw MAJOR.MINOR, --wire FILE (requests in hex), --control FIFO.
#include <memory>
#include <stdexcept>

#include "b4874_simulator.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "m127_simulator.hpp"

using namespace kx::device::freezer;
using namespace kx::testsupport;

int main(int argc, char** argv) {
  // Exactly one of the two simulators is created per run; the control and new_frames callbacks
  // pick between them by whether modbus is non-null.
  std::unique_ptr<sim::M127Simulator> modbus;
  std::unique_ptr<sim::B4874Simulator> telegrams;
  // Looks up an extra option by name and falls back to the given default when it is absent.
  const auto option = [](const ProgramOptions& options, const std::string& name, const std::string& otherwise) {
    const auto found = options.more.find(name);
    return found == options.more.end() ? otherwise : found->second;
  };
  return run_program(
      argc, argv,
      [&](const ProgramOptions& options) {
        const std::string protocol = option(options, "--protocol", "m127");
        PtyPeer* line = nullptr;
        if (protocol == "m127") {
          const std::string firmware = option(options, "--fw", "3.4");
          // The firmware must be MAJOR or MAJOR.MINOR, each part 0 to 255; with no point,
          // substr(0, npos) takes the whole string. For example, "3.4" passes, while "3.x" becomes
          // a BadOption quoting it.
          const auto point = firmware.find('.');
          try {
            (void)whole_number(firmware.substr(0, point), 0, 255);
            if (point != std::string::npos) (void)whole_number(firmware.substr(point + 1), 0, 255);
          } catch (const std::invalid_argument& e) {
            throw BadOption("--fw MAJOR.MINOR, not " + firmware + ": " + e.what());
          }
          try {
            modbus = std::make_unique<sim::M127Simulator>("FRZ1", firmware, options.serial);
          } catch (const std::logic_error&) {
            throw BadOption("--serial " + options.serial + ": the serial code of firmware " + firmware +
                            " is a number");
          }
          // Nothing but the wire log reads the requests, which takes them out.
          modbus->keep_records(!options.wire.empty());
          line = &modbus->line();
        } else if (protocol == "b4874-0" || protocol == "b4874-1") {
          // "b4874-1" selects the CRC telegram variant and "b4874-0" the plain one.
          telegrams = std::make_unique<sim::B4874Simulator>(protocol == "b4874-1" ? PROTOCOL_TYPE::B4874_CRC
                                                                                  : PROTOCOL_TYPE::B4874_PLAIN);
          const std::string code = option(options, "--code", "");
          // An absent option leaves the simulator's own reply for that telegram unchanged.
          if (!code.empty()) telegrams->set_reply('*', code);
          const std::string firmware = option(options, "--fw", "");
          if (!firmware.empty()) telegrams->set_reply('?', firmware);
          telegrams->keep_records(!options.wire.empty());
          line = &telegrams->line();
        } else {
          throw BadOption("--protocol m127|b4874-0|b4874-1, not " + protocol);
        }
        // Clients are told the pty's slave path unless --link claims a named link to it; failing
        // to claim that link stops the program.
        std::string where = line->slave_path();
        if (!options.link.empty()) {
          if (!line->claim_link(options.link)) throw std::runtime_error("cannot link " + options.link);
          where = options.link;
        }
        Program program;
        program.where = [where] { return where; };
        // These callbacks capture modbus and telegrams by reference, so both pointers live in main
        // and outlive this setup function.
        program.control = [&](const std::string& text) {
          return modbus ? modbus->control(text) : telegrams->control(text);
        };
        program.new_frames = [&] {
          std::vector<std::string> frames;
          if (modbus) {
            // take_requests removes what it returns, so each call reports only the frames received
            // since the previous call.
            for (const auto& request : modbus->take_requests()) frames.push_back(hex(request.bytes));
          } else {
            for (const auto& request : telegrams->take_requests())
              frames.push_back(hex(std::vector<std::uint8_t>(request.begin(), request.end())));
          }
          return frames;
        };
        return program;
      },
      {"--protocol", "--code", "--fw"});
}
