#pragma once

// Pieces of the network discovery's tests: a network namespace of the test, the device simulators
// as programs, a simulator behind a veth link in a namespace of its own, and the broker with a
// client that records the discovery's topics.

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/network_namespace.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::disnetwork_test {

inline const std::string ROOT = "com/korvalune/gateway";
inline const std::string COMMANDS = ROOT + "/resources/cmd";
inline const std::string CYCLERS = ROOT + "/resources/cycler";
inline const std::string SPECTROMETERS = ROOT + "/resources/spectrometer";
inline const std::string INCUBATORS = ROOT + "/resources/incubator";
inline const std::string STATUS = ROOT + "/system/status";
inline const std::string LOGS = ROOT + "/log/live/+/network_discovery";

/// Entered first by every fixture: a network namespace of the test's own, so that 127.0.0.x
/// and fixed ports such as 8080 and 1001 are the test's, and links can be made and taken down.
using OwnNetwork = kx::testsupport::FreshNetworkNamespace;

/// Runs a command line of the test (ip, nsenter) from an argument vector; true when it exited 0.
inline bool run_tool(const std::vector<std::string>& argv) {
  kx::utils::ProcessOptions options(argv);
  options.timeout = std::chrono::seconds(10);
  const auto result = kx::utils::run_process(options);
  return result.end == kx::utils::ProcessEnd::exited && result.exit_code == 0;
}

/// A device simulator program (kxsim-*) with its control FIFO and its wire log.
class Simulator {
 public:
  /// prefix: what runs the simulator (for example unshare); bind: "ADDRESS:PORT".
  Simulator(const std::string& program, const std::string& bind, std::vector<std::string> options,
            std::vector<std::string> prefix = {}) {
    EXPECT_EQ(::mkfifo(control.c_str(), 0600), 0);
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {program, "--bind", bind, "--control", control, "--wire", wire});
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<kx::testsupport::ChildProcess>(argv);
    EXPECT_TRUE(kx::testsupport::wait_for([&] { return child->output().find("READY ") != std::string::npos; }))
        << child->output();
  }
  void send(const std::string& line) const { std::ofstream(control) << line << std::endl; }
  /// The calls it received so far, one line each.
  std::string calls() const { return kx::testsupport::read_file(wire); }
  pid_t pid() const { return child->pid(); }

 private:
  kx::testsupport::TempDir dir;
  std::string control = dir.file("control");
  std::string wire = dir.file("wire");
  std::unique_ptr<kx::testsupport::ChildProcess> child;
};

/// A spectrometer at 192.0.2.2 in a network namespace of its own, reached from the test's
/// namespace (192.0.2.1) over a veth pair whose far end the test can take down and up.
class RemoteSpectrometer {
 public:
  static constexpr const char* ADDRESS = "192.0.2.2";
  static constexpr const char* PORT = "4712";

  RemoteSpectrometer()
      : simulator(KXSIM_SPECTROMETER, std::string("0.0.0.0:") + PORT, {"--serial", "SPM000000077"},
                  {"unshare", "--net", "--"}) {
    const std::string pid = std::to_string(simulator.pid());
    ready = run_tool({"ip", "link", "add", "kxdn0", "type", "veth", "peer", "name", "kxdn1", "netns", pid}) &&
            run_tool({"ip", "address", "add", "192.0.2.1/24", "dev", "kxdn0"}) &&
            run_tool({"ip", "link", "set", "kxdn0", "up"}) &&
            run_tool({"nsenter", "-t", pid, "-n", "ip", "address", "add", std::string(ADDRESS) + "/24", "dev",
                      "kxdn1"}) &&
            far_link(true);
  }
  /// Takes the far end of the link up or down.
  bool far_link(bool up) const {
    return run_tool({"nsenter", "-t", std::to_string(simulator.pid()), "-n", "ip", "link", "set", "kxdn1",
                     up ? "up" : "down"});
  }

  Simulator simulator;
  bool ready = false;
};

/// The broker of a test and a client on the discovery's topics.
struct Broker {
  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe probe{broker, {ROOT + "/resources/#", STATUS, LOGS}};

  void command(const std::string& payload) { probe.publish(COMMANDS, payload); }
  /// The payloads on the topic, each without its final line feed.
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> texts;
    for (const auto& message : probe.on(topic)) {
      std::string text = message.payload;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      texts.push_back(text);
    }
    return texts;
  }
  /// The messages logged at the level.
  std::vector<std::string> logged(const std::string& level) const {
    std::vector<std::string> texts;
    for (const auto& message : probe.on(ROOT + "/log/live/" + level + "/network_discovery")) {
      texts.push_back(nlohmann::json::parse(message.payload).at("message").get<std::string>());
    }
    return texts;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> texts;
    for (const auto& message : probe.on(STATUS)) {
      texts.push_back(nlohmann::json::parse(message.payload).at("status").get<std::string>());
    }
    return texts;
  }
};

/// The list text of one entry.
inline std::string entry_list(const std::string& host, const std::string& port, const std::string& serial) {
  return R"([{"resource":[")" + host + R"(",")" + port + R"("],"serial_number":")" + serial + R"("}])";
}

}  // namespace kx::disnetwork_test
