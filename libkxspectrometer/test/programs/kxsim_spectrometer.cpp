// Test-only program: a spectrometer on a loopback XML-RPC server. Options besides the common
// ones: --type MODEL (default 3463). "fault <method>" stands for firmware that lacks a method.
#include <memory>

#include "sim_program.hpp"
#include "spectrometer_simulator.hpp"

using kx::device::spectrometer::sim::SpectrometerSimulator;
namespace sim = kx::device::xmlrpc::sim;

int main(int argc, char** argv) {
  std::unique_ptr<SpectrometerSimulator> spectrometer;
  return sim::run_program(argc, argv, {"type"}, [&](const sim::ProgramOptions& options) {
    const auto type = options.family.count("type") ? options.family.at("type") : std::string("3463");
    spectrometer = std::make_unique<SpectrometerSimulator>(
        type, options.serial.empty() ? std::string("SPM000000001") : options.serial, options.bind_address,
        options.bind_port);
    sim::Program program;
    program.device = &spectrometer->device();
    program.control = [](const std::string&) { return false; };
    return program;
  });
}
