#pragma once

// Header-only, for the program tests of the XML-RPC device services: the program's entry point on
// a thread of the test, against the private broker of DeviceProgramRig, reaching its simulator
// through a TcpFaultProxy.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/device_program_rig.hpp"

namespace kx::device::xmlrpc::sim {

class XmlRpcProgramRig : public testsupport::DeviceProgramRig {
 protected:
  /// The entry point (argc, argv) of the program on the address of the proxy to the simulator's
  /// port; logger names the logger id.
  void start_here(std::function<int(int, char**)> entry_point, unsigned short simulator_port,
                  const std::string& logger) {
    proxy = std::make_unique<testsupport::TcpFaultProxy>("127.0.0.1", simulator_port);
    DeviceProgramRig::start_here(std::move(entry_point), {"127.0.0.1", std::to_string(proxy->port())}, logger);
  }

  void TearDown() override {
    end_here();
    proxy.reset();
    DeviceProgramRig::TearDown();
  }

  std::unique_ptr<testsupport::TcpFaultProxy> proxy;
};

}  // namespace kx::device::xmlrpc::sim
