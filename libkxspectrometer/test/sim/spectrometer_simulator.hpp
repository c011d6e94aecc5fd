#pragma once

#include <string>

#include "xmlrpc_simulator.hpp"

namespace kx::device::spectrometer::sim {

/// A spectrometer of the given model on a loopback XML-RPC server, answering every method of
/// the client with a plausible value; accepted nicknames are answered back.
class SpectrometerSimulator {
 public:
  explicit SpectrometerSimulator(const std::string& type = "3463", const std::string& serial = "SPM000000001",
                                 const std::string& address = "127.0.0.1", unsigned short port = 0);

  xmlrpc::sim::XmlRpcSimulator& device() { return server; }

 private:
  xmlrpc::sim::XmlRpcSimulator server;
};

}  // namespace kx::device::spectrometer::sim
