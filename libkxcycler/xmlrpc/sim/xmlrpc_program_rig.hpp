#pragma once

// Header-only, for the program tests of the XML-RPC device services: the program's entry point on
// a thread of the test, against the private broker of DeviceProgramRig, reaching its simulator
// through a TcpFaultProxy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    broker->use_as_root();
    logger_id = logger;
    entry = std::thread([this, entry_point = std::move(entry_point)] {
      std::string name = "program";
      std::string host = "127.0.0.1";
      std::string port = std::to_string(proxy->port());
      char* argv[] = {name.data(), host.data(), port.data(), nullptr};
      exit_code = entry_point(3, argv);
      ended = true;
    });
  }

  /// The exit code once the entry point returned within the deadline.
  std::optional<int> wait_here(std::chrono::milliseconds deadline) const {
    if (!testsupport::wait_for([&] { return ended.load(); }, deadline)) return std::nullopt;
    return exit_code.load();
  }

  void TearDown() override {
    if (entry.joinable()) {
      if (!ended.load()) command({{"command", "shutdown"}});
      entry.join();
    }
    proxy.reset();
    DeviceProgramRig::TearDown();
  }

  std::unique_ptr<testsupport::TcpFaultProxy> proxy;
  std::thread entry;
  std::atomic<bool> ended{false};
  std::atomic<int> exit_code{-1};
};

}  // namespace kx::device::xmlrpc::sim
