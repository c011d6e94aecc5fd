// Test-only program: an H417 incubator on a loopback HTTP server.
#include <memory>
#include <sstream>
#include <stdexcept>

#include <Poco/Exception.h>

#include "h417_simulator.hpp"
#include "kx/testsupport/sim_program.hpp"

using namespace kx::device::incubator::sim;
using namespace kx::testsupport;

int main(int argc, char** argv) {
  std::unique_ptr<H417Simulator> device;
  std::string address;
  return run_program(argc, argv, [&](const ProgramOptions& options) {
    address = options.bind_address;
    try {
      device = std::make_unique<H417Simulator>(options.bind_address, options.bind_port);
    } catch (const Poco::Exception& e) {
      // Its what() names only the class.
      throw std::runtime_error(e.displayText());
    }
    if (!options.serial.empty()) device->set_value("GetDevSerial", "\"" + options.serial + "\"");
    // Nothing but the wire log reads the bodies, which takes them out.
    device->keep_records(!options.wire.empty());
    Program program;
    program.where = [&] { return address + ":" + device->port_text(); };
    // "set <method> <value JSON>", "mute" (HTTP 503 to every request), "unmute", "unplug" (ends).
    program.control = [&](const std::string& line) {
      std::istringstream words(line);
      std::string verb, method;
      words >> verb >> method;
      std::string value;
      std::getline(words, value);
      if (verb == "set" && !value.empty()) return device->set_value(method, value.substr(1)), true;
      if (verb == "mute") return device->set_http_status(503), true;
      if (verb == "unmute") return device->set_http_status(0), true;
      if (verb == "unplug") std::_Exit(0);
      return false;
    };
    program.new_frames = [&] {
      std::vector<std::string> frames;
      for (const auto& body : device->take_bodies()) frames.push_back(hex(std::vector<std::uint8_t>(body.begin(), body.end())));
      return frames;
    };
    return program;
  });
}
