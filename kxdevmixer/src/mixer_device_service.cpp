/*
 * Turns the command line's bus and address into an opened mixer connection, checks the mixer's
 * serial number, and answers the framework's identity, idle and running calls. The constructor
 * stacks three layers in order: the mixer front, the readings over that front, and the mapping
 * over the readings. pre_running_task has the mapping build the model, and periodic_running_task
 * has it run one polling pass. Idle liveness is only a version read, so a failing exchange reaches
 * the caller as the front's exception.
 */
#include "kx/kxdevmixer/mixer_device_service.hpp"

#include <stdexcept>

#include "kx/gateway/mqtt_logger.hpp"
#include "mixer_mapping.hpp"

namespace kx::gateway {

const std::string MIXER_SERVICE_NAME = "mixer_device";

const char* MixerSerialNumberException::what() const noexcept { return "no proper serial number received from mixer"; }

unsigned char parse_usb_number(const std::string& text) {
  // The three-digit limit keeps std::stoi in range. For example, "007" gives 7; "0", "256", "1000"
  // (too long) and "+5" (not all digits) all end at the throw.
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  const int number = digits ? std::stoi(text) : 0;
  if (number < 1 || number > 255) {
    throw std::invalid_argument("invalid USB bus or address '" + text + "'");
  }
  return static_cast<unsigned char>(number);
}

namespace {

const std::vector<std::string>& bus_and_address(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    throw std::invalid_argument("USB bus and address expected");
  }
  return args;
}

}  // namespace

// bus_and_address runs first, inside the base's braced list, which is evaluated left to right, so
// args[1] is never indexed on a short vector. The members are then built in declaration order
// (mixer, readings, mapping), and each layer refers to the one before it.
MixerDeviceService::MixerDeviceService(const std::vector<std::string>& args,
                                       std::shared_ptr<device::mixer::IUsbHidPort> port,
                                       std::chrono::milliseconds exchange_timeout, const DeviceTimings& timings)
    : DeviceService(MIXER_SERVICE_NAME, {bus_and_address(args)[0], args[1]}, timings),
      mixer(std::move(port), parse_usb_number(args[0]), parse_usb_number(args[1]), exchange_timeout),
      readings(std::make_unique<MixerFrontReadings>(mixer)),
      mapping(std::make_unique<MixerMapping>(*readings)) {
  // Front warnings go to the MQTT logger, not to the caller.
  mixer.setWarningSink([](const std::string& text) { MqttLogger::get()->warn("{}", text); });
  // Switched on before the serial read below, so that read already uses safe communication.
  mixer.enableSafeCommuncation(true);
  // A throw here leaves the service unconstructed, and the members already built are destroyed.
  require_proper_serial_number<MixerSerialNumberException>(mixer.getSerial());
}

// Defined here, where MixerFrontReadings and MixerMapping are complete types, so the unique_ptr
// members can delete them.
MixerDeviceService::~MixerDeviceService() = default;

DeviceService::DeviceInfo MixerDeviceService::get_device_info() {
  DeviceInfo info;
  info.device_class = "mixer";
  info.type = mixer.getType();
  info.name = mixer.getTypename();
  info.serial_number = mixer.getSerial();
  return info;
}

DeviceInformation MixerDeviceService::get_device_information() {
  DeviceInformation information(mixer.getSerial());
  information.set_device_type(mixer.getType());
  information.set_software_platform("oxa");
  const std::string type_name = mixer.getTypename();
  information.set_device_name(type_name);
  information.set_device_model(type_name);
  information.set_software_revision(mixer.getSwRevision());
  information.set_hardware_revision(mixer.getHwRevision());
  return information;
}

// The version itself is discarded; only the exchange matters, as a liveness probe.
void MixerDeviceService::periodic_idle_task() { (void)mixer.getVersion(); }

void MixerDeviceService::pre_running_task(information_model::pattern::System& system,
                                          information_model::event::IEventDAO& event_dao) {
  mapping->build(system, event_dao, *real_time_data, persistence_activations(*this));
}

void MixerDeviceService::periodic_running_task(information_model::pattern::System& system,
                                               information_model::event::IEventDAO& event_dao) {
  mapping->pass(system, event_dao, *real_time_data);
}

DeviceProgramTexts mixer_program_texts() {
  DeviceProgramTexts texts{MIXER_SERVICE_NAME, "bus address", "starting mixer device service",
                           "mixer disconnected. Exiting..."};
  // Both arguments are required, and both go into the logger id.
  texts.arguments = 2;
  texts.id_arguments = 2;
  return texts;
}

}  // namespace kx::gateway
