/*
 * Service for one freezer. It opens the device, reads its serial number and rejects one that
 * cannot name the device, then hands model building and polling to a FreezerMapping. The idle task
 * checks that the same serial number still answers. The pre-running task builds the model,
 * retrying a limited number of times, and the running task performs one mapping pass. Both the
 * idle and running tasks refresh last_contact on success, and tolerate() swallows connection
 * errors until contact_lost reports the 30 s tolerance exceeded.
 */
#include "kx/kxdevfreezer/freezer_device_service.hpp"

#include <utility>

#include "freezer_mapping.hpp"
#include "kx/device/freezer/exceptions.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/mqtt_logger.hpp"

namespace kx::gateway {

namespace freezer = device::freezer;

const std::string FREEZER_SERVICE_NAME = "freezer_device";

const DeviceTimings FREEZER_TIMINGS{std::chrono::duration<double>(10.0), std::chrono::duration<double>(2.0),
                                    std::chrono::duration<double>(2.0), true};

const DeviceProgramTexts FREEZER_PROGRAM_TEXTS{FREEZER_SERVICE_NAME, "device_file", "starting freezer device service",
                                               "freezer disconnected. Exiting..."};

const char* FreezerSerialNumberException::what() const noexcept { return "serial number of freezer not set properly"; }

// The initializer order follows the member order. The device uses the clock set up by
// DeviceService, the serial is read from that device, and last_contact starts at construction, so
// the tolerance counts from opening.
FreezerDeviceService::FreezerDeviceService(const std::string& device_file, std::shared_ptr<utils::Clock> time)
    : DeviceService(FREEZER_SERVICE_NAME, {device_file}, FREEZER_TIMINGS, std::move(time)),
      device(device_file, clock),
      serial_number(read_serial_number(device)),
      last_contact(clock->steady_now()) {
  // Runs before the mapping exists, so an unusable serial number throws before any mapping is
  // built.
  require_proper_serial_number<FreezerSerialNumberException>(serial_number);
  // The build's pauses between discarded events go through the service's clock.
  mapping = std::make_unique<FreezerMapping>(device, serial_number, MqttLogger::get(),
                                             [this](std::chrono::milliseconds pause) { clock->sleep_for(pause); });
}

FreezerDeviceService::~FreezerDeviceService() = default;

DeviceService::DeviceInfo FreezerDeviceService::get_device_info() {
  DeviceInfo info;
  info.device_class = "freezer";
  info.type = device.get_type();
  info.name = device.get_typename();
  info.serial_number = serial_number;
  return info;
}

DeviceInformation FreezerDeviceService::get_device_information() {
  DeviceInformation information(serial_number);
  information.set_device_type(device.get_type());
  const std::string type_name = device.get_typename();
  information.set_device_name(type_name);
  information.set_device_model(type_name);
  information.set_software_revision(device.get_sw_version());
  return information;
}

// Example: after an error 30.9 s past the last contact, 30 whole seconds do not exceed the
// tolerance and the error is swallowed. At 31 s the error is rethrown as DeviceConnectionClosed.
void FreezerDeviceService::tolerate(const std::exception& error) {
  if (contact_lost(last_contact, clock->steady_now())) {
    throw freezer::DeviceConnectionClosed(error.what());
  }
}

void FreezerDeviceService::periodic_idle_task() {
  try {
    // A different serial number means another device answers. last_contact is refreshed only when
    // the serial number matches.
    if (read_serial_number(device) != serial_number) {
      throw freezer::DeviceConnectionClosed("Device disconnected or couldn't be opened.");
    }
    last_contact = clock->steady_now();
  } catch (const freezer::DeviceConnectionError& e) {
    tolerate(e);
  }
}

void FreezerDeviceService::pre_running_task(information_model::pattern::System& system,
                                            information_model::event::IEventDAO& event_dao) {
  // Attempts run from 1 to MODEL_BUILD_ATTEMPTS. The sixth DeviceConnectionError becomes
  // DeviceConnectionClosed, and any other exception leaves at once.
  for (int attempt = 1;; ++attempt) {
    try {
      // The first poll goes through periodic_running_task, so it gets the same tolerance and
      // refreshes last_contact.
      mapping->build(system, event_dao, *real_time_data, persistence_activations(*this),
                     [&] { periodic_running_task(system, event_dao); });
      return;
    } catch (const freezer::DeviceConnectionError& e) {
      if (attempt == MODEL_BUILD_ATTEMPTS) {
        throw freezer::DeviceConnectionClosed(e.what());
      }
    }
  }
}

void FreezerDeviceService::periodic_running_task(information_model::pattern::System& system,
                                                 information_model::event::IEventDAO& event_dao) {
  try {
    // last_contact moves only when the whole pass succeeds, because pass() throws at the first
    // failed exchange.
    mapping->pass(system, event_dao, *real_time_data);
    last_contact = clock->steady_now();
  } catch (const freezer::DeviceConnectionError& e) {
    tolerate(e);
  }
}

}  // namespace kx::gateway
