#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <spdlog/sinks/sink.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxsettingsmanager/settings_manager.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway::test {

inline const std::string ROOT = "com/korvalune/gateway";
inline const std::string LOG = ROOT + "/log/live/";
inline const std::string GATEWAY = "QX3R7TZ5KW2M";
/// The deregistration request of a factory reset and the cloud's record that confirms it.
inline const std::string TENANT = ROOT + "/cloud/tenant_id";
inline const std::string REGISTRATION = "korvalune/registration/" + GATEWAY + "/registrationState";

/// The static Ethernet record, the file it writes and the units restarted after a network change.
inline const std::string STATIC_RECORD =
    R"({"dhcp_ip":false,"ip_address":"192.168.1.10","subnet_mask":"255.255.255.0","default_gateway":"192.168.1.1",)"
    R"("dhcp_dns":false,"primary_dns":"192.168.1.1","dhcp_ntp":false,"ntp_server":"192.168.1.1"})";

inline const std::string STATIC_FILE =
    "[Match]\nName=eth0\n\n[Network]\nDHCP=no\nAddress=192.168.1.10/24\nGateway=192.168.1.1\nDNS=192.168.1.1\n"
    "DNS=\nNTP=192.168.1.1\nLinkLocalAddressing=ipv6\nLLMNR=true\n\n[DHCP]\nClientIdentifier=mac\nUseDNS=no\n"
    "UseNTP=no\n\n";

inline const std::vector<std::string> NETWORK_RESTARTS = {
    "systemd-networkd.service replace", "systemd-resolved.service replace", "systemd-timesyncd.service replace"};

/// The supplicant file of a network name and a key.
inline std::string supplicant_file(const std::string& ssid, const std::string& psk) {
  return "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=0\nupdate_config=1\n\nnetwork={\n\tssid=\"" +
         ssid + "\"\n\tpsk=" + psk + "\n}\n";
}

inline std::string info_record(const std::string& serial) {
  return R"([{"device_model":"Solvanta box 2"},{"serial_number":")" + serial +
         R"("},{"software_version":"1.2.0.0"},{"mac_address_ethernet":"00:11:22:33:44:55"}])";
}

/// The clock seam: records what the service would set and never touches the machine clock.
class RecordingPlatform : public SettingsPlatform {
 public:
  struct State {
    std::mutex mutex;
    std::vector<std::time_t> clock_settings;
    bool clock_result = true;
    std::vector<std::string> restarts;  // "<unit> replace"
    std::string bus_failure;            // when set, the bus cannot be reached
  };
  explicit RecordingPlatform(std::shared_ptr<State> shared) : state(std::move(shared)) {}
  bool set_system_clock(std::time_t seconds) override {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->clock_settings.push_back(seconds);
    return state->clock_result;
  }
  void restart_units(const std::vector<std::string>& units) override {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->bus_failure.empty()) {
      throw std::runtime_error("Failed to connect to system bus: " + state->bus_failure);
    }
    for (const auto& unit : units) {
      state->restarts.push_back(unit + " replace");
    }
  }

 private:
  std::shared_ptr<State> state;
};

/// A broker at KX_ROOT, recording stand-ins for <root>/sbin/hwclock and "reboot" (first on PATH),
/// and the settings manager with its service loop on a thread.
class SettingsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.use_as_root();
    for (const char* directory : {"/run/systemd/resolve", "/run/mosquitto", "/data", "/sbin", "/bin"}) {
      std::filesystem::create_directories(root() + directory);
    }
    script("/sbin/hwclock",
           "echo \"hwclock $*\" >> \"" + calls_file() + "\"\n"
           "[ -f \"" + root() + "/hwclock.rc\" ] && exit $(cat \"" + root() + "/hwclock.rc\")\nexit 0\n");
    script("/bin/reboot", "echo reboot >> \"" + calls_file() + "\"\n");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (root() + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    auto logger = kx::testsupport::connect_beside(probe, [] { return MqttLogger::create("settings_manager"); });
    logger->set_level(spdlog::level::trace);
    for (auto& sink : logger->sinks()) {
      sink->set_level(spdlog::level::trace);
    }
  }

  void TearDown() override {
    if (service) {
      stop_service();
    }
  }

  /// Ends the service's loop and destroys it. Its resolver monitor notices the stop only when its
  /// 1 s wait for the directory ends; files moved into the directory meanwhile, under a name the
  /// service ignores, end that wait at once.
  void stop_service() {
    service->stop();
    worker.join();
    std::atomic<bool> destroyed{false};
    std::thread mover([&] {
      const std::string directory = root() + "/run/systemd/resolve/";
      while (!destroyed) {
        std::ofstream(directory + ".wake.tmp") << "x";
        std::rename((directory + ".wake.tmp").c_str(), (directory + "wake").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    service.reset();
    destroyed = true;
    mover.join();
  }

  const std::string& root() const { return broker.root(); }
  std::string calls_file() const { return root() + "/calls.log"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> result;
    std::ifstream file(calls_file());
    for (std::string line; std::getline(file, line);) {
      result.push_back(line);
    }
    return result;
  }
  std::size_t reboots() const {
    std::size_t count = 0;
    for (const auto& call : calls()) {
      count += call == "reboot";
    }
    return count;
  }
  void script(const std::string& relative, const std::string& body) const {
    const std::string path = root() + relative;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

  void start() {
    service = std::make_unique<SettingsManager>(std::make_unique<RecordingPlatform>(platform));
    worker = std::thread([this] { service->run(); });
  }

  /// Publishes the commands, which together publish the given number of date-and-time records,
  /// and waits until a get_datetime after them is answered: every command before it has then been
  /// executed. The records are counted from before the first command: the replies to the first
  /// ones may arrive while the later ones are still being published.
  void command_and_settle(const std::vector<std::string>& payloads, std::size_t records) {
    const std::size_t before = probe.on(ROOT + "/settings/datetime").size();
    for (const auto& payload : payloads) {
      probe.publish(ROOT + "/settings/cmd", payload);
    }
    probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
    ASSERT_TRUE(kx::testsupport::wait_for(
        [&] { return probe.on(ROOT + "/settings/datetime").size() >= before + records + 1; },
        std::chrono::seconds(15)));
  }
  void command_and_settle(const std::string& payload, std::size_t records = 0) {
    command_and_settle(std::vector<std::string>{payload}, records);
  }

  bool logged(const std::string& level, const std::string& text,
              std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return probe.wait_for_text(LOG + level + "/settings_manager", text, deadline);
  }
  std::size_t count_logged(const std::string& level, const std::string& text) const {
    std::size_t count = 0;
    for (const auto& message : probe.on(LOG + level + "/settings_manager")) {
      count += message.payload.find(text) != std::string::npos;
    }
    return count;
  }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe probe{broker, {ROOT + "/#", "korvalune/#"}};
  std::shared_ptr<RecordingPlatform::State> platform = std::make_shared<RecordingPlatform::State>();
  std::unique_ptr<SettingsManager> service;
  std::thread worker;
};

}  // namespace kx::gateway::test
