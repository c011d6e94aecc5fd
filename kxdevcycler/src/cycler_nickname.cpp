// Nicknames from the framework and from the model's Name variables to the cyclers.
#include <chrono>
#include <string>

#include "cycler_mapping.hpp"
#include "kx/device/cycler/exceptions.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/units.hpp"

namespace kx::gateway {

namespace im = information_model;

namespace {

constexpr int NICKNAME_ATTEMPTS = 5;
constexpr std::chrono::milliseconds NICKNAME_PAUSE{33};

}  // namespace

void CyclerMapping::write_nickname(const std::string& cycler, const std::string& nickname) {
  for (int attempt = 1;; ++attempt) {
    try {
      if (device.get_nickname(cycler) == nickname) {
        log->trace("nickname {} was already stored on device", nickname);
        return;
      }
      if (device.set_nickname(cycler, nickname)) {
        log->debug("nickname {} successfully stored on device {}", nickname, cycler);
        return;
      }
    } catch (const device::cycler::CyclerSilentException&) {
      // A master that let the call run out of time is lost: asking it again would hold the
      // model for another time-out each.
      throw;
    } catch (const device::cycler::CyclerConnectionException&) {
      // A failed attempt like a refusal.
    } catch (const device::cycler::CyclerResponseException&) {
      // An answer of the wrong kind too.
    }
    clock->sleep_for(NICKNAME_PAUSE);
    if (attempt == NICKNAME_ATTEMPTS) {
      log->warn(
          "writing nickname {} to device {} not possible. Please make sure you are using the latest firmware for "
          "your device.",
          nickname, cycler);
      return;
    }
  }
}

void CyclerMapping::set_nickname_in_uvo(im::pattern::System& system, const std::string& nickname) {
  for (const auto& [cycler, blocks] : remembered) {
    write_nickname(cycler, nickname);
    if (!system.is_available() || !system.get_devices().has_value()) {
      log->debug("list of devices not valid");
      return;
    }
    im::pattern::component::Devices devices = *system.get_devices();
    if (!devices.has_device(im::Name(cycler))) {
      log->debug("device is not valid");
      return;
    }
    devices.get_device(im::Name(cycler)).set_name(nickname);
    im::pattern::unit::Units units = system.get_units().get_or_create();
    for (const int block : blocks) {
      const std::string suffix = blocks.size() != 2 ? "" : block == 0 ? " Block 64" : " Block 32";
      units.get_unit(im::Name(cycler + "_" + std::to_string(block))).set_name(nickname + suffix);
    }
  }
}

void CyclerMapping::on_update_device_nickname(const std::string& cycler, const std::string& name,
                                              const std::string& previous) {
  if (name != previous) {
    write_nickname(cycler, name);
  }
}

void CyclerMapping::on_update_unit_nickname(im::pattern::System system, const std::string& key,
                                            const std::string& name, const std::string& previous) {
  if (name == previous) {
    return;
  }
  std::string plain = name;
  for (const char* suffix : {" Block 32", " Block 64"}) {
    const std::string ending(suffix);
    if (plain.size() >= ending.size() && plain.compare(plain.size() - ending.size(), ending.size(), ending) == 0) {
      plain.erase(plain.size() - ending.size());
      break;
    }
  }
  for (const im::AbsolutePath& path :
       system.get_units().get_or_create().get_unit(im::Name(key)).get_associated_devices().get()) {
    // The path's text ends in the device's pattern type, not its name: the device it addresses
    // is looked up.
    write_nickname(system.get_item(path.get_identity()).get_name().as_string(), plain);
  }
}

}  // namespace kx::gateway
