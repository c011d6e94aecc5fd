// Test-only programs: a legacy centrifuge (kxsim-centrifuge-legacy) or a direct-USB one
// (kxsim-centrifuge-usb) on a pseudo-terminal. Options: --link PATH, --control FIFO (one
// "name value" line each), --wire FILE (requests in hex); legacy: --model, --serial, --swrev;
// direct USB: --pool FILE (object-pool XML), --serial, --name, --model (texts of the pool);
// legacy control line "errors 12,3,7,5,1,0" sets the error list, "corrupt_command 128" gives every
// reply to that command (decimal) a wrong checksum. Prints "READY <port>" and runs until SIGTERM,
// SIGINT or the death of its parent, then removes what it made (the frame of testsupport's
// run_program).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "kx/device/centrifuge/direct_usb_protocol.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "legacy_simulator.hpp"
#include "usb_simulator.hpp"

using namespace kx::device::centrifuge;
using kx::testsupport::whole_number;

namespace {

/// A setter of the legacy state and the values it takes.
struct LegacyField {
  long long min;
  long long max;
  std::function<void(sim::LegacySimulator::State&, long long)> set;
};

template <typename T>
LegacyField number_field(std::function<T&(sim::LegacySimulator::State&)> field) {
  return {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
          [field](auto& s, long long v) { field(s) = static_cast<T>(v); }};
}

LegacyField flag_field(std::function<bool&(sim::LegacySimulator::State&)> field) {
  return {0, 1, [field](auto& s, long long v) { field(s) = v != 0; }};
}

/// "name value" (value a whole number in the field's range) or "errors b,b,…" (bytes); false for
/// an unknown name, std::invalid_argument for a value that does not fit.
bool legacy_control(sim::LegacySimulator& device, const std::string& name, const std::string& value) {
  using State = sim::LegacySimulator::State;
  static const std::map<std::string, LegacyField> fields = {
      {"running", flag_field([](State& s) -> bool& { return s.running; })},
      {"error", flag_field([](State& s) -> bool& { return s.error; })},
      {"rpm", number_field<std::uint16_t>([](State& s) -> std::uint16_t& { return s.rpm; })},
      {"rcf", number_field<std::uint16_t>([](State& s) -> std::uint16_t& { return s.rcf; })},
      {"target_rpm", number_field<std::uint16_t>([](State& s) -> std::uint16_t& { return s.target_rpm; })},
      {"target_rcf", number_field<std::uint16_t>([](State& s) -> std::uint16_t& { return s.target_rcf; })},
      {"runtime", number_field<std::uint32_t>([](State& s) -> std::uint32_t& { return s.runtime; })},
      {"target_runtime", number_field<std::uint32_t>([](State& s) -> std::uint32_t& { return s.target_runtime; })},
      {"operation_time", number_field<std::uint32_t>([](State& s) -> std::uint32_t& { return s.operation_time; })},
      {"cycles", number_field<std::uint32_t>([](State& s) -> std::uint32_t& { return s.cycles; })},
      {"temp", number_field<std::int16_t>([](State& s) -> std::int16_t& { return s.temp; })},
      {"target_temp", number_field<std::int16_t>([](State& s) -> std::int16_t& { return s.target_temp; })},
      {"lid", flag_field([](State& s) -> bool& { return s.lid_open; })},
      {"fastcool", flag_field([](State& s) -> bool& { return s.fast_cool; })},
      {"rcf_mode", flag_field([](State& s) -> bool& { return s.rcf_mode; })},
      {"state", number_field<std::uint8_t>([](State& s) -> std::uint8_t& { return s.state_code; })},
      {"unlimited", flag_field([](State& s) -> bool& { return s.unlimited; })},
      {"silent", flag_field([](State& s) -> bool& { return s.silent; })},
      {"corrupt_command", number_field<std::uint8_t>([](State& s) -> std::uint8_t& { return s.corrupt_command; })},
      {"rpm_min", number_field<std::uint16_t>([](State& s) -> std::uint16_t& { return s.ranges[0]; })},
      {"rpm_max", number_field<std::uint16_t>([](State& s) -> std::uint16_t& { return s.ranges[1]; })},
      {"rcf_min", number_field<std::uint16_t>([](State& s) -> std::uint16_t& { return s.ranges[2]; })},
      {"rcf_max", number_field<std::uint16_t>([](State& s) -> std::uint16_t& { return s.ranges[3]; })},
      {"temp_min", number_field<std::int16_t>([](State& s) -> std::int16_t& { return s.temp_range[0]; })},
      {"temp_max", number_field<std::int16_t>([](State& s) -> std::int16_t& { return s.temp_range[1]; })},
  };
  if (name == "errors") {
    std::vector<std::uint8_t> bytes;
    std::istringstream items(value);
    for (std::string item; std::getline(items, item, ',');)
      bytes.push_back(static_cast<std::uint8_t>(whole_number(item, 0, 255)));
    auto guard = device.lock();
    device.state().errors = bytes;
    return true;
  }
  const auto found = fields.find(name);
  if (found == fields.end()) return false;
  const long long number = whole_number(value, found->second.min, found->second.max);
  auto guard = device.lock();
  found->second.set(device.state(), number);
  return true;
}

struct UsbName {
  DirectUSBPath path;
  std::size_t width;
};

/// "name value" (value a whole number that fits the variable); false for an unknown name,
/// std::invalid_argument for a value that does not fit.
bool usb_control(sim::UsbSimulator& device, const direct_usb::ObjectPool& pool, const std::string& name,
                 const std::string& value) {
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
  const long long number = whole_number(value, 0, (1LL << (8 * found->second.width)) - 1);
  try {
    const auto p = pool.lookup(found->second.path);
    device.set_number(p.index, p.offset, static_cast<std::uint64_t>(number), found->second.width);
  } catch (const std::exception&) {
    // A pool of --pool without this variable.
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // By the program's own name: the directory it lies in may hold "usb" as well.
  const bool usb = argc > 0 && std::filesystem::path(argv[0]).filename().string().find("usb") != std::string::npos;
  std::unique_ptr<sim::LegacySimulator> legacy_device;
  std::unique_ptr<sim::UsbSimulator> usb_device;
  std::unique_ptr<direct_usb::ObjectPool> pool;
  return kx::testsupport::run_program(
      argc, argv,
      [&](const kx::testsupport::ProgramOptions& options) {
        const auto option = [&](const std::string& name) -> const std::string* {
          const auto found = options.more.find(name);
          return found == options.more.end() ? nullptr : &found->second;
        };
        kx::testsupport::PtyPeer* peer = nullptr;
        std::string where;
        if (usb) {
          const std::string xml = option("--pool") ? kx::testsupport::read_file(*option("--pool")) : sim::kObjectPool;
          pool = std::make_unique<direct_usb::ObjectPool>(xml);
          usb_device = std::make_unique<sim::UsbSimulator>(xml);
          // Text variables: --serial (SerialNo), --name (CefuName), --model (CefuType).
          for (const auto& [text, variable] :
               {std::pair<const std::string*, std::string>{option("--serial"), "SerialNo"},
                {option("--name"), "CefuName"},
                {option("--model"), "CefuType"}}) {
            if (text == nullptr) continue;
            const auto p = pool->lookup(DirectUSBPath{"DeviceInfo", variable});
            usb_device->set(p.index, p.offset, std::vector<std::uint8_t>(text->begin(), text->end()));
          }
          // Nothing but the wire log reads the requests, which takes them out.
          usb_device->keep_records(!options.wire.empty());
          peer = &usb_device->peer();
          where = usb_device->port();
        } else {
          legacy_device = std::make_unique<sim::LegacySimulator>(option("--model") ? *option("--model") : "009272",
                                                                 option("--swrev") ? *option("--swrev") : "01.5");
          if (option("--serial")) legacy_device->lock(), legacy_device->state().serial = *option("--serial");
          legacy_device->keep_records(!options.wire.empty());
          peer = &legacy_device->peer();
          where = legacy_device->port();
        }
        if (!options.link.empty()) {
          // The direct-USB simulator has a link of its own already: the new one points at its pty too.
          const bool linked =
              usb ? ::symlink(std::filesystem::read_symlink(where).c_str(), options.link.c_str()) == 0
                  : peer->claim_link(options.link);
          if (!linked) throw std::runtime_error("cannot link " + options.link);
          where = options.link;
        }
        kx::testsupport::Program program;
        program.where = [where] { return where; };
        program.control = [&](const std::string& line) {
          std::istringstream words(line);
          std::string name;
          std::string value;
          words >> name;
          std::getline(words >> std::ws, value);
          return usb ? usb_control(*usb_device, *pool, name, value) : legacy_control(*legacy_device, name, value);
        };
        program.new_frames = [&] { return usb ? usb_device->take_requests() : legacy_device->take_requests(); };
        // The simulators' destructors remove their own links and directories.
        program.finish = [&] {
          usb_device.reset();
          legacy_device.reset();
        };
        return program;
      },
      // --serial of its own: an empty one stands for a device without a serial number.
      {"--serial", "--model", "--swrev", "--pool", "--name"});
}
