// Test-only program: a T24k incubator shaker on a loopback TCP listener.
#include <memory>

#include "kx/testsupport/sim_program.hpp"

#include "kx/device/incubator/t24k_codec.hpp"
#include "t24k_simulator.hpp"

using namespace kx::device::incubator::sim;
using namespace kx::testsupport;

int main(int argc, char** argv) {
  std::unique_ptr<T24kSimulator> device;
  return run_program(argc, argv, [&](const ProgramOptions& options) {
    device = std::make_unique<T24kSimulator>(options.bind_address, options.bind_port);
    // Nothing but the wire log reads the requests, which takes them out.
    device->keep_records(!options.wire.empty());
    // The 32-bit code is split across two float values, the quotient by 65536 in 12060 and the
    // remainder in 12070; each half is below 65536, so a float holds it exactly. For example, code
    // 70000 gives 1 and 4464.
    if (!options.serial.empty()) {
      const std::uint32_t code = kx::device::incubator::t24k::code_from_serial(options.serial);
      device->set_float(12060, static_cast<float>(code / 65536));
      device->set_float(12070, static_cast<float>(code % 65536));
    }
    Program program;
    program.where = [&] { return device->address() + ":" + std::to_string(device->port()); };
    program.control = [&](const std::string& line) { return device->control(line); };
    program.new_frames = [&] {
      std::vector<std::string> frames;
      // Each request taken out of the record is hex encoded for the wire log, so it is logged
      // once.
      for (const auto& request : device->take_requests()) frames.push_back(hex(request));
      return frames;
    };
    return program;
  });
}
