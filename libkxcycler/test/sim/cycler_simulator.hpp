#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kx/device/cycler/cycler.hpp"
#include "xmlrpc_simulator.hpp"

namespace kx::device::cycler::sim {

/// A master cycler and its secondaries on a loopback XML-RPC server. The first identifier is
/// the master's serial number; every cycler reports the given model number. Calls for an
/// identifier that left the list answer faults; accepted nicknames are answered back. An entry
/// set for "getCyclerList" or "getErrorList" replaces the list the simulator keeps.
class CyclerSimulator {
 public:
  explicit CyclerSimulator(const CyclerList& cyclers = {{"CYC000000001", {0, 1}}}, const std::string& type = "3664",
                           const std::string& address = "127.0.0.1", unsigned short port = 0);

  xmlrpc::sim::XmlRpcSimulator& device() { return server; }
  /// The cycler leaves the list.
  void remove(const std::string& cycler);
  /// The cycler joins the list, or its blocks change.
  void put(const std::string& cycler, const std::vector<int>& blocks);
  /// setUserDefinedName answers false (and stores nothing) while on.
  void refuse_nicknames(bool on);
  /// One more entry at the end of the error list (a struct).
  void add_error(const XmlRpc::XmlRpcValue& entry);
  /// Control lines of the program: "add-error <struct as JSON>", "remove <id>".
  bool control(const std::string& line);

 private:
  std::optional<xmlrpc::sim::XmlRpcSimulator::Answer> decide(const std::string& method,
                                                            const std::vector<XmlRpc::XmlRpcValue>& params);

  std::mutex mutex;
  CyclerList cyclers;
  XmlRpc::XmlRpcValue errors;
  bool refusing_nicknames = false;
  xmlrpc::sim::XmlRpcSimulator server;
};

}  // namespace kx::device::cycler::sim
