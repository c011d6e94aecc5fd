#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "xmlrpc_simulator.hpp"

namespace kx::device::xmlrpc::sim {

/// Command line of a standalone XML-RPC simulator: --bind ADDR:PORT, --serial TEXT, --wire FILE
/// (one line per call, "method word …"), --control FIFO (one command per line), and the
/// family's own options.
struct ProgramOptions {
  std::string bind_address = "127.0.0.1";
  unsigned short bind_port = 0;
  std::string serial;
  std::string wire;
  std::string control;
  std::map<std::string, std::string> family;
};

/// What a family's simulator gives the shared main: its server and its control lines.
struct Program {
  XmlRpcSimulator* device = nullptr;
  /// Applies a family control line; false for an unknown one.
  std::function<bool(const std::string&)> control;
};

/// Control lines every simulator takes: "set <method> [word …] <value as JSON>" (the words
/// select the calls by their first parameters), "fault <method>", "answer <method>" (the table
/// again), "silent", "speak", "down" (stops listening). False for other lines.
bool common_control(XmlRpcSimulator& device, const std::string& line);

/// Parses the options (family_options: the names of the family's own, without "--"), builds
/// the program, prints "READY <address:port>", serves control lines and the wire log until
/// SIGTERM or SIGINT, or until the parent dies. Returns the exit code (2 for a bad command line).
int run_program(int argc, char** argv, const std::set<std::string>& family_options,
                const std::function<Program(const ProgramOptions&)>& make);

}  // namespace kx::device::xmlrpc::sim
