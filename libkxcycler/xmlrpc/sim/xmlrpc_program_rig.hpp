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

  /// Every heartbeat came within the interval (ms) plus slack after the one before; while the
  /// program runs, the last one within it before now.
  void expect_heartbeats_within(std::int64_t interval, std::int64_t slack) const {
    // The process records are cleared (empty payloads) when the service ends.
    std::vector<std::int64_t> stamps;
    for (const auto& payload : payloads(proc() + "/heartbeat")) {
      if (payload.is_object()) stamps.push_back(payload.at("last_seen").get<std::int64_t>());
    }
    ASSERT_FALSE(stamps.empty());
    for (std::size_t i = 1; i < stamps.size(); ++i) {
      EXPECT_LE(stamps[i] - stamps[i - 1], interval + slack);
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (!ended.load()) {
      EXPECT_LE(now - stamps.back(), interval + slack);
    }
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
