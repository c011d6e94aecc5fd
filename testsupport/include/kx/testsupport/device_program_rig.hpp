#pragma once

// Header-only: include it only from tests that link the paho MQTT client library and GoogleTest.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/process_state.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/heartbeat_watch.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

/// One request with curl (5 s at most); the body.
inline std::string curl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "5"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess process(argv);
  process.wait(std::chrono::seconds(10));
  return process.output();
}

/// A device program as a child of the test (or its entry point on a thread of the test), against
/// a private broker and a client that records everything under the topic root and "korvalune/":
/// its process records, its log lines, its commands and its model read over its JSON server.
class DeviceProgramRig : public ::testing::Test {
 protected:
  using Json = nlohmann::json;
  static inline const std::string ROOT = "com/korvalune/gateway";

  /// Before the broker: whether the cloud records of a registered, connected gateway (tenant
  /// "T1") are there, retained, when a program starts.
  explicit DeviceProgramRig(bool registered_cloud = true) : registered(registered_cloud) {}

  void SetUp() override {
    broker = std::make_unique<MosquittoBroker>();
    probe = std::make_unique<MqttProbe>(*broker, std::vector<std::string>{ROOT + "/#", "korvalune/#"});
    if (registered) {
      probe->publish(ROOT + "/cloud/registration_state", R"({"registered":true})", true);
      probe->publish(ROOT + "/cloud/tenant_id", R"({"tenant_id":"T1"})", true);
      probe->publish(ROOT + "/cloud/connection_state", R"({"connected":true})", true);
    }
  }

  /// Starts the program (argv[0] its path) with KX_ROOT the broker's root; logger_id names its
  /// log topics.
  void start(const std::vector<std::string>& argv, const std::string& logger, ChildProcess::Environment environment = {}) {
    environment.emplace_back("KX_ROOT", broker->root());
    program = std::make_unique<ChildProcess>(argv, environment);
    logger_id = logger;
  }

  /// Longest wait for an entry point on a thread to return after its shutdown command.
  static constexpr std::chrono::seconds ENTRY_POINT_END{30};

  /// The program's entry point on a thread of this process, with argv[0] "program" before the
  /// arguments and KX_ROOT the broker's root; logger_id names its log topics. TearDown ends it.
  void start_here(std::function<int(int, char**)> entry_point, std::vector<std::string> arguments,
                  const std::string& logger) {
    ASSERT_FALSE(entry.joinable()) << "an entry point already runs";
    broker->use_as_root();
    logger_id = logger;
    entry_ended = false;
    exit_code = -1;
    arguments.insert(arguments.begin(), "program");
    entry = std::thread([this, entry_point = std::move(entry_point), arguments = std::move(arguments)]() mutable {
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      exit_code = entry_point(static_cast<int>(arguments.size()), argv.data());
      entry_ended = true;
    });
  }

  /// The exit code of the entry point once it returned within the deadline.
  std::optional<int> wait_here(std::chrono::milliseconds deadline) const {
    if (!wait_for([&] { return entry_ended.load(); }, deadline)) {
      return std::nullopt;
    }
    return exit_code.load();
  }

  /// Sends the shutdown command to an entry point still running and waits for it to return; then
  /// ends the process-wide objects it built (the process logger and connection), while the broker
  /// is still there to take what they flush, so that the next program in this process builds its
  /// own. An entry point that does not return in ENTRY_POINT_END ends this process with a failure:
  /// its thread still uses the fixture, so the test can neither wait on nor go on.
  void end_here() {
    if (!entry.joinable()) {
      return;
    }
    if (!entry_ended.load()) {
      command({{"command", "shutdown"}});
    }
    if (!wait_here(ENTRY_POINT_END)) {
      ADD_FAILURE() << "the program's entry point did not return within " << ENTRY_POINT_END.count()
                    << " s of its shutdown command; ending the test process";
      std::fflush(stdout);
      std::_Exit(1);
    }
    entry.join();
    kx::gateway::reset_process_state();
  }

  void TearDown() override { end_here(); }

  /// The process topic of the program, or of this process while no child program runs (a
  /// program's entry point run on a thread of the test).
  std::string proc() const { return ROOT + "/proc/" + std::to_string(program ? program->pid() : ::getpid()); }

  static Json parse(const std::string& payload) {
    return payload.empty() ? Json() : Json::parse(payload, nullptr, false);
  }

  /// The payloads received on the topic, an empty one as null.
  std::vector<Json> payloads(const std::string& topic) const {
    std::vector<Json> result;
    for (const auto& message : probe->on(topic)) {
      result.push_back(parse(message.payload));
    }
    return result;
  }

  /// The program's own stamps (steady clock, ms) of the heartbeats received, in order: periods
  /// are checked on these, not on arrival at the probe.
  std::vector<std::int64_t> heartbeat_stamps() const {
    std::vector<std::int64_t> stamps;
    for (const auto& payload : payloads(proc() + "/heartbeat")) {
      stamps.push_back(payload.at("last_seen").get<std::int64_t>());
    }
    return stamps;
  }

  /// The program's heartbeat from now on, against real time.
  HeartbeatWatch watch_heartbeat() const { return HeartbeatWatch(*probe, proc() + "/heartbeat"); }

  /// The last data record of the program (null before the first).
  Json metadata() const {
    const auto data = payloads(proc() + "/data");
    return data.empty() ? Json() : data.back();
  }

  bool wait_for_state(const std::string& state, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    return wait_for(
        [&] {
          const Json data = metadata();
          return data.is_object() && data.value("state", "") == state;
        },
        deadline);
  }

  bool log_has(const std::string& level, const std::string& text) const {
    for (const auto& payload : payloads(ROOT + "/log/live/" + level + "/" + logger_id)) {
      if (payload.is_object() && payload.value("message", "") == text) {
        return true;
      }
    }
    return false;
  }

  /// The program's log lines so far, "<level> <message>" each, for a failure's message.
  std::string log_lines() const {
    const std::string prefix = ROOT + "/log/live/";
    const std::string suffix = "/" + logger_id;
    std::string text;
    for (const auto& message : probe->messages()) {
      const auto& topic = message.topic;
      if (topic.rfind(prefix, 0) != 0 || topic.size() < prefix.size() + suffix.size() ||
          topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      const Json payload = parse(message.payload);
      text += topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size()) + " " +
              (payload.is_object() && payload.contains("message") && payload.at("message").is_string()
                  ? payload.at("message").get<std::string>()
                  : message.payload) +
              "\n";
    }
    return text;
  }

  bool wait_for_log(const std::string& level, const std::string& text,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for([&] { return log_has(level, text); }, deadline);
  }

  void command(const Json& payload) { probe->publish(proc() + "/cmd", payload.dump()); }

  /// Writes the lines, each ended by a newline, into a simulator's control FIFO in one write.
  static void write_control(const std::string& fifo, const std::vector<std::string>& lines) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo;
    std::string text;
    for (const auto& line : lines) {
      text += line + "\n";
    }
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  /// The last value of the telemetry id that the program sent for the device (null before one).
  Json last_real_time_value(const std::string& serial, const std::string& id) const {
    Json last;
    for (const auto& document : payloads("korvalune/ltbox/telemetry/" + serial + "/realtimeData")) {
      for (const auto& entry : document.value("values", Json::array())) {
        if (entry.value("telemetryId", "") == id) {
          last = entry.at("value");
        }
      }
    }
    return last;
  }

  /// "start" with a JSON server on a free port (and the OPC server on opc_port); waits until the
  /// program runs and its JSON server answers; returns the JSON server's port.
  std::uint16_t start_running(std::uint16_t opc_port = 0) {
    const std::uint16_t rest = free_port();
    command({{"command", "start"}, {"parameter", {{"opc_port", opc_port}, {"rest_port", rest}}}});
    EXPECT_TRUE(wait_for_state("running")) << "state " << metadata().dump() << ", log:\n" << log_lines();
    EXPECT_TRUE(wait_for([&] { return item(rest, "").is_object(); }));
    return rest;
  }

  /// The item at the model path over the JSON server (discarded when it does not parse).
  static Json item(std::uint16_t port, const std::string& path, int depth = 0) {
    return Json::parse(curl({"http://127.0.0.1:" + std::to_string(port) + "/v1/items" +
                             (path.empty() ? "" : "/" + path) + "?maxDepth=" + std::to_string(depth)}),
                       nullptr, false);
  }

  /// The value of a variable over the JSON server; null when there is none.
  static Json value(std::uint16_t port, const std::string& path) {
    const Json found = item(port, path);
    return found.is_object() && found.contains("value") ? found.at("value").value("value", Json()) : Json();
  }

  /// The last record of the process is its cleared confirmation (an empty payload).
  bool records_cleared(const std::string& process) const {
    return wait_for([&] { return !probe->on(process).empty() && probe->on(process).back().payload.empty(); });
  }

  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MqttProbe> probe;
  std::unique_ptr<ChildProcess> program;
  std::string logger_id;
  /// The entry point on a thread (start_here).
  std::thread entry;
  std::atomic<bool> entry_ended{false};
  std::atomic<int> exit_code{-1};

 private:
  bool registered;
};

/// The rig of a program that talks to a simulator program over a pty: the simulator behind a link
/// in a temporary directory, steered by lines written into its control FIFO, and the running
/// program's model read over its JSON server.
class SimulatedDeviceRig : public DeviceProgramRig {
 protected:
  void SetUp() override {
    DeviceProgramRig::SetUp();
    ASSERT_EQ(::mkfifo(control_path().c_str(), 0600), 0);
  }
  // The program goes before its simulator and the files it uses.
  void TearDown() override {
    program.reset();
    DeviceProgramRig::TearDown();
  }

  std::string control_path() const { return files.file("control"); }

  /// The simulator (argv[0] its path) behind a link of that name, with its link and control
  /// options after the given options; returns when it is ready.
  void start_simulator(const std::string& simulator_program, const std::string& link_name,
                       const std::vector<std::string>& options = {}) {
    simulator.reset();
    link = files.file(link_name);
    // The link of a simulator stopped before.
    std::filesystem::remove(link);
    std::vector<std::string> argv = {simulator_program};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--link", link, "--control", control_path()});
    // Its own temporary files inside the rig's, so that one killed leaves nothing behind.
    simulator = std::make_unique<ChildProcess>(argv, ChildProcess::Environment{{"TMPDIR", files.path()}});
    ASSERT_TRUE(wait_for([&] { return simulator->output().find("READY") != std::string::npos; }))
        << simulator->output();
  }

  /// One control line each, in one write.
  void control(const std::vector<std::string>& lines) { write_control(control_path(), lines); }

  void start_running() { rest = DeviceProgramRig::start_running(); }
  Json value(const std::string& path) const { return DeviceProgramRig::value(rest, path); }
  bool wait_for_value(const std::string& path, const Json& expected) const {
    return wait_for([&] { return value(path) == expected; });
  }

  TempDir files;
  std::unique_ptr<ChildProcess> simulator;
  std::string link;
  std::uint16_t rest = 0;
};

}  // namespace kx::testsupport
