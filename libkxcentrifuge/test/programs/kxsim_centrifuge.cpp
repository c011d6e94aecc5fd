// Test-only programs: a legacy centrifuge (kxsim-centrifuge-legacy) or a direct-USB one
// (kxsim-centrifuge-usb) on a pseudo-terminal. Options: --link PATH, --control FIFO (one
// "name value" line each), --wire FILE (requests in hex); legacy: --model, --serial, --swrev;
// direct USB: --pool FILE (object-pool XML), --serial, --name, --model (texts of the pool);
// legacy control line "errors 12,3,7,5,1,0" sets the error list. Prints "READY <port>" and runs until SIGTERM,
// SIGINT or the death of its parent, then removes what it made.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kx/device/centrifuge/direct_usb_protocol.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "legacy_simulator.hpp"
#include "usb_simulator.hpp"

using namespace kx::device::centrifuge;

namespace {

bool legacy_control(sim::LegacySimulator& device, const std::string& name, long value) {
  auto guard = device.lock();
  auto& s = device.state();
  static const std::map<std::string, std::function<void(sim::LegacySimulator::State&, long)>> setters = {
      {"running", [](auto& s, long v) { s.running = v != 0; }},
      {"error", [](auto& s, long v) { s.error = v != 0; }},
      {"rpm", [](auto& s, long v) { s.rpm = static_cast<std::uint16_t>(v); }},
      {"rcf", [](auto& s, long v) { s.rcf = static_cast<std::uint16_t>(v); }},
      {"target_rpm", [](auto& s, long v) { s.target_rpm = static_cast<std::uint16_t>(v); }},
      {"target_rcf", [](auto& s, long v) { s.target_rcf = static_cast<std::uint16_t>(v); }},
      {"runtime", [](auto& s, long v) { s.runtime = static_cast<std::uint32_t>(v); }},
      {"target_runtime", [](auto& s, long v) { s.target_runtime = static_cast<std::uint32_t>(v); }},
      {"operation_time", [](auto& s, long v) { s.operation_time = static_cast<std::uint32_t>(v); }},
      {"cycles", [](auto& s, long v) { s.cycles = static_cast<std::uint32_t>(v); }},
      {"temp", [](auto& s, long v) { s.temp = static_cast<std::int16_t>(v); }},
      {"target_temp", [](auto& s, long v) { s.target_temp = static_cast<std::int16_t>(v); }},
      {"lid", [](auto& s, long v) { s.lid_open = v != 0; }},
      {"fastcool", [](auto& s, long v) { s.fast_cool = v != 0; }},
      {"rcf_mode", [](auto& s, long v) { s.rcf_mode = v != 0; }},
      {"state", [](auto& s, long v) { s.state_code = static_cast<std::uint8_t>(v); }},
      {"unlimited", [](auto& s, long v) { s.unlimited = v != 0; }},
      {"silent", [](auto& s, long v) { s.silent = v != 0; }},
      {"rpm_min", [](auto& s, long v) { s.ranges[0] = static_cast<std::uint16_t>(v); }},
      {"rpm_max", [](auto& s, long v) { s.ranges[1] = static_cast<std::uint16_t>(v); }},
      {"rcf_min", [](auto& s, long v) { s.ranges[2] = static_cast<std::uint16_t>(v); }},
      {"rcf_max", [](auto& s, long v) { s.ranges[3] = static_cast<std::uint16_t>(v); }},
      {"temp_min", [](auto& s, long v) { s.temp_range[0] = static_cast<std::int16_t>(v); }},
      {"temp_max", [](auto& s, long v) { s.temp_range[1] = static_cast<std::int16_t>(v); }},
  };
  const auto found = setters.find(name);
  if (found == setters.end()) return false;
  found->second(s, value);
  return true;
}

struct UsbName {
  DirectUSBPath path;
  std::size_t width;
};

bool usb_control(sim::UsbSimulator& device, const direct_usb::ObjectPool& pool, const std::string& name, long value) {
  static const std::map<std::string, UsbName> names = {
      {"running", {{"DeviceState", "bState", "", "Running"}, 1}},
      {"finished", {{"DeviceState", "bState", "", "Finished"}, 1}},
      {"error", {{"DeviceState", "bState", "", "GlobalErr"}, 1}},
      {"rpm", {{"ActualData", "Rpm"}, 2}},
      {"rcf", {{"ActualData", "Rcf"}, 2}},
      {"runtime", {{"ActualData", "Time"}, 4}},
      {"target_rpm", {{"TargetData", "Rpm"}, 2}},
      {"target_rcf", {{"TargetData", "Rcf"}, 2}},
      {"target_runtime", {{"TargetData", "Time"}, 4}},
      {"operation_hours", {{"DeviceInfo", "OperationHours"}, 4}},
      {"lid", {{"Lid", "Struct", "bStates", "Open"}, 1}},
      {"lid_error", {{"Lid", "Struct", "bStates", "Err"}, 1}},
      {"bit_settings", {{"DeviceSettings", "Struct", "", "BitSettings"}, 1}},
      {"rpm_min", {{"Limits", "Rpm_Min"}, 2}},
      {"rpm_max", {{"Limits", "Rpm_Max"}, 2}},
      {"rcf_min", {{"Limits", "Rcf_Min"}, 2}},
      {"rcf_max", {{"Limits", "Rcf_Max"}, 2}},
  };
  const auto found = names.find(name);
  if (found == names.end()) return false;
  try {
    const auto p = pool.lookup(found->second.path);
    device.set_number(p.index, p.offset, static_cast<std::uint64_t>(value), found->second.width);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  const bool usb = std::string(argv[0]).find("usb") != std::string::npos;
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const auto& [name, value] : options) {
    if (name != "--link" && name != "--control" && name != "--wire" && name != "--model" && name != "--serial" &&
        name != "--swrev" && name != "--pool" && name != "--name")
      return std::cerr << "unknown option " << name << "\n", 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<sim::LegacySimulator> legacy_device;
  std::unique_ptr<sim::UsbSimulator> usb_device;
  std::unique_ptr<direct_usb::ObjectPool> pool;
  kx::testsupport::PtyPeer* peer = nullptr;
  std::string where;
  if (usb) {
    std::string xml = sim::kObjectPool;
    if (options.count("--pool")) xml = kx::testsupport::read_file(options["--pool"]);
    pool = std::make_unique<direct_usb::ObjectPool>(xml);
    usb_device = std::make_unique<sim::UsbSimulator>(xml);
    // Text variables: --serial (SerialNo), --name (CefuName), --model (CefuType).
    for (const auto& [option, variable] : {std::pair<std::string, std::string>{"--serial", "SerialNo"},
                                           {"--name", "CefuName"}, {"--model", "CefuType"}}) {
      if (!options.count(option)) continue;
      const auto p = pool->lookup(DirectUSBPath{"DeviceInfo", variable});
      usb_device->set(p.index, p.offset, std::vector<std::uint8_t>(options[option].begin(), options[option].end()));
    }
    peer = &usb_device->peer();
    where = usb_device->port();
  } else {
    legacy_device = std::make_unique<sim::LegacySimulator>(options.count("--model") ? options["--model"] : "009272",
                                                           options.count("--swrev") ? options["--swrev"] : "01.5");
    if (options.count("--serial")) legacy_device->lock(), legacy_device->state().serial = options["--serial"];
    peer = &legacy_device->peer();
    where = legacy_device->port();
  }
  if (options.count("--link")) {
    // The direct-USB simulator has a link of its own already: the new one points at its pty too.
    const bool linked = usb ? ::symlink(std::filesystem::read_symlink(where).c_str(), options["--link"].c_str()) == 0
                            : peer->claim_link(options["--link"]);
    if (!linked) return std::cerr << "cannot link " << options["--link"] << "\n", 1;
    where = options["--link"];
  }
  std::atomic<bool> done{false};
  std::thread control;
  if (options.count("--control")) {
    control = std::thread([&, path = options["--control"]] {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return;
      std::string pending;
      char chunk[256];
      while (!done) {
        // Woken now and then to see whether the program ends.
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::istringstream line(pending.substr(0, end));
          pending.erase(0, end + 1);
          std::string name;
          long value = 0;
          line >> name;
          if (!usb && name == "errors") {
            std::vector<std::uint8_t> bytes;
            std::string item;
            while (std::getline(line >> std::ws, item, ',')) bytes.push_back(static_cast<std::uint8_t>(std::stol(item)));
            auto guard = legacy_device->lock();
            legacy_device->state().errors = bytes;
            continue;
          }
          line >> value;
          const bool known = usb ? usb_control(*usb_device, *pool, name, value)
                                 : legacy_control(*legacy_device, name, value);
          if (!known) std::cerr << "unknown control line: " << name << std::endl;
        }
      }
      ::close(fd);
    });
  }
  std::thread wire;
  if (options.count("--wire")) {
    wire = std::thread([&, path = options["--wire"]] {
      std::ofstream out(path, std::ios::app);
      std::size_t logged = 0;
      while (!done) {
        const auto seen = usb ? usb_device->requests() : legacy_device->requests();
        for (; logged < seen.size(); ++logged) out << seen[logged] << '\n';
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::cout << "READY " << where << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  done = true;
  if (wire.joinable()) wire.join();
  if (control.joinable()) control.join();
  if (options.count("--link")) ::unlink(options["--link"].c_str());
  // The simulators' destructors remove their own links and directories.
  usb_device.reset();
  legacy_device.reset();
  std::_Exit(0);
}
