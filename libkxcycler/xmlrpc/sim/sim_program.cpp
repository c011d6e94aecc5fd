/*
 * Turns a family's XmlRpcSimulator into a standalone program. common_control parses the control
 * lines every simulator shares and applies them to the device. run_program wraps testsupport's
 * runner: it copies the common options, adds the family's own with a "--" prefix, and builds the
 * family's program from them. Control lines go to the family first and to the shared verbs only
 * when the family declines them.
 */
#include "sim_program.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Poco/Exception.h>

#include "kx/testsupport/sim_program.hpp"

namespace kx::device::xmlrpc::sim {

bool common_control(XmlRpcSimulator& device, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  // The comma operator applies the change and then returns true.
  if (verb == "silent") return device.silent(true), true;
  if (verb == "speak") return device.silent(false), true;
  if (verb == "down") return device.down(), true;
  std::string method;
  // Every verb past this point needs a method name, so a line without one is rejected.
  if (!(in >> method)) return false;
  if (verb == "fault") return device.fault(method, true), true;
  if (verb == "answer") return device.fault(method, false), true;
  if (verb != "set") return false;
  // The value is the longest rest that reads as JSON; the words before it select the calls.
  std::string rest;
  std::getline(in, rest);
  std::vector<std::string> words;
  std::size_t at = 0;
  // Each pass tries to read the whole rest as JSON and, on failure, moves its first word into the
  // selecting words. For "set m 5 7", "5 7" fails because of the trailing text, so 5 becomes a
  // word and 7 is the value.
  for (;;) {
    at = rest.find_first_not_of(' ', at);
    // Only spaces are left, so no value was given.
    if (at == std::string::npos) return false;
    try {
      device.set(method, words, from_json(rest.substr(at)));
      return true;
    } catch (const std::invalid_argument&) {
    }
    const std::size_t end = rest.find(' ', at);
    // The last word did not read as JSON and nothing follows it.
    if (end == std::string::npos) return false;
    words.push_back(rest.substr(at, end - at));
    at = end;
  }
}

int run_program(int argc, char** argv, const std::set<std::string>& family_options,
                const std::function<Program(const ProgramOptions&)>& make) {
  std::vector<std::string> own_options;
  for (const auto& name : family_options) own_options.push_back("--" + name);
  return testsupport::run_program(
      argc, argv,
      [&](const testsupport::ProgramOptions& common) {
        ProgramOptions options;
        options.bind_address = common.bind_address;
        options.bind_port = common.bind_port;
        options.serial = common.serial;
        options.wire = common.wire;
        options.control = common.control;
        // Drops the two-character "--" that own_options added, so families see their bare option
        // names.
        for (const auto& [name, value] : common.more) options.family[name.substr(2)] = value;
        Program family;
        try {
          family = make(options);
        } catch (const Poco::Exception& e) {
          // Its what() names only the class.
          throw std::runtime_error(e.displayText());
        }
        // The wire log takes each call as it comes; nothing reads the calls afterwards.
        family.device->keep_records(false);
        testsupport::Program program;
        // Only the pointer is captured, so the family's simulator must outlive the program's
        // callbacks.
        program.where = [device = family.device] { return device->where(); };
        program.control = [family](const std::string& line) {
          // A family can take over a shared verb by accepting the line first.
          return family.control(line) || common_control(*family.device, line);
        };
        // One line per call, written before the call is answered.
        program.attach_wire = [device = family.device](std::function<void(const std::string&)> write) {
          device->on_call(std::move(write));
        };
        return program;
      },
      own_options);
}

}  // namespace kx::device::xmlrpc::sim
