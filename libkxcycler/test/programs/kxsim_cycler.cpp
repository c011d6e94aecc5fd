// Test-only program: a master cycler with its secondaries on a loopback XML-RPC server.
// Options besides the common ones: --cyclers "ID:blocks,ID:blocks,…" (identifiers with their
// number of blocks, numbered from 0; default one cycler named by --serial with two blocks; the
// first identifier is the master), --type MODEL (default 3664).
#include <memory>
#include <sstream>

#include "cycler_simulator.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "sim_program.hpp"

using kx::device::cycler::CyclerList;
using kx::device::cycler::sim::CyclerSimulator;
namespace sim = kx::device::xmlrpc::sim;

namespace {

CyclerList parse_cyclers(const std::string& text, const std::string& serial) {
  CyclerList cyclers;
  std::istringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    const auto colon = entry.find(':');
    long long count = 1;
    try {
      if (colon != std::string::npos) count = kx::testsupport::whole_number(entry.substr(colon + 1), 0, 64);
    } catch (const std::invalid_argument& e) {
      throw kx::testsupport::BadOption("--cyclers ID:blocks,…, not " + text + ": " + e.what());
    }
    auto& blocks = cyclers[entry.substr(0, colon)];
    for (int block = 0; block < count; ++block) blocks.push_back(block);
  }
  if (cyclers.empty()) cyclers[serial.empty() ? "CYC000000001" : serial] = {0, 1};
  return cyclers;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<CyclerSimulator> cycler;
  return sim::run_program(argc, argv, {"cyclers", "type"}, [&](const sim::ProgramOptions& options) {
    const auto type = options.family.count("type") ? options.family.at("type") : std::string("3664");
    const auto list = options.family.count("cyclers") ? options.family.at("cyclers") : std::string();
    cycler = std::make_unique<CyclerSimulator>(parse_cyclers(list, options.serial), type, options.bind_address,
                                               options.bind_port);
    if (!options.serial.empty()) cycler->device().set("getSerialNumber", XmlRpc::XmlRpcValue(options.serial));
    sim::Program program;
    program.device = &cycler->device();
    program.control = [&](const std::string& line) { return cycler->control(line); };
    return program;
  });
}
