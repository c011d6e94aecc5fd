/*
 * Chooses and owns the centrifuge implementation behind one port, and passes every ICentrifuge
 * call through to it. open_centrifuge decides by the port name alone: a name containing "ttyACM"
 * gets the direct USB device, and any other name gets the legacy telegram device. Both device
 * constructors open the line at once, so a port that cannot be opened or answered makes
 * construction throw and leaves no CentrifugeDevice behind. The init_ methods replace the
 * implementation later. The forwarders keep no state, add no checks and let the implementation's
 * exceptions reach the caller unchanged.
 */
#include "kx/device/centrifuge/centrifuge_device.hpp"

#include "kx/device/centrifuge/direct_usb_device.hpp"
#include "kx/device/centrifuge/legacy_device.hpp"

namespace kx::device::centrifuge {

// Tests for the substring anywhere in the path, not only in its last part. "/dev/ttyACM0" gives
// true; "/dev/ttyUSB0" gives false and opens as a legacy device.
bool CentrifugeDevice::is_direct_usb_port(const std::string& port) {
  return port.find("ttyACM") != std::string::npos;
}

// The device is returned through its interface. A failure to open it surfaces here as that
// constructor's exception; for the direct device this includes failing to load its object pool.
std::unique_ptr<ICentrifuge> open_centrifuge(const std::string& port) {
  if (CentrifugeDevice::is_direct_usb_port(port)) {
    return std::make_unique<DirectUSBCentrifugeDevice>(port);
  }
  return std::make_unique<LegacyCentrifugeDevice>(port);
}

// Hands the choice to open_centrifuge, so both ways of building by port follow the same name rule.
CentrifugeDevice::CentrifugeDevice(const std::string& port) : implementation(open_centrifuge(port)) {}

// Takes ownership of an implementation that is already opened. The forwarders dereference it
// without a check, so it must not be null.
CentrifugeDevice::CentrifugeDevice(std::unique_ptr<ICentrifuge> opened) : implementation(std::move(opened)) {}

CentrifugeDevice::~CentrifugeDevice() = default;

// In these two methods the new device is built, and its port opened, before the assignment
// destroys the old one. When building throws, the old implementation stays in place. Unlike the
// port constructor, they ignore the ttyACM name rule.
void CentrifugeDevice::init_legacy_device(const std::string& port) {
  implementation = std::make_unique<LegacyCentrifugeDevice>(port);
}

void CentrifugeDevice::init_direct_usb_device(const std::string& port) {
  implementation = std::make_unique<DirectUSBCentrifugeDevice>(port);
}

// clang-format off
std::string CentrifugeDevice::getType() { return implementation->getType(); }
std::string CentrifugeDevice::getDeviceClass() { return implementation->getDeviceClass(); }
std::string CentrifugeDevice::getTypename() { return implementation->getTypename(); }
std::string CentrifugeDevice::getSerial() { return implementation->getSerial(); }
bool CentrifugeDevice::setSerial(const std::string& serial) { return implementation->setSerial(serial); }
std::string CentrifugeDevice::getHwRevision() { return implementation->getHwRevision(); }
std::string CentrifugeDevice::getSwRevision() { return implementation->getSwRevision(); }
bool CentrifugeDevice::isMachineRunning() { return implementation->isMachineRunning(); }
bool CentrifugeDevice::getErrorStatus() { return implementation->getErrorStatus(); }
SpeedPair CentrifugeDevice::getSpeed() { return implementation->getSpeed(); }
std::int32_t CentrifugeDevice::getSpeedMode() { return implementation->getSpeedMode(); }
SpeedPair CentrifugeDevice::getSpeedTarget() { return implementation->getSpeedTarget(); }
std::int32_t CentrifugeDevice::getLidStatus() { return implementation->getLidStatus(); }
bool CentrifugeDevice::featureTemperatureEnabled() { return implementation->featureTemperatureEnabled(); }
double CentrifugeDevice::getTemp() { return implementation->getTemp(); }
double CentrifugeDevice::getTempTarget() { return implementation->getTempTarget(); }
std::chrono::seconds CentrifugeDevice::getRuntime() { return implementation->getRuntime(); }
std::chrono::seconds CentrifugeDevice::getRuntimeTarget() { return implementation->getRuntimeTarget(); }
std::chrono::seconds CentrifugeDevice::getTotalOperationTime() { return implementation->getTotalOperationTime(); }
bool CentrifugeDevice::setRpm(std::int32_t rpm) { return implementation->setRpm(rpm); }
bool CentrifugeDevice::setRcf(std::int32_t rcf) { return implementation->setRcf(rcf); }
bool CentrifugeDevice::setRuntime(const std::chrono::seconds& time) { return implementation->setRuntime(time); }
bool CentrifugeDevice::setTemp(double temperature) { return implementation->setTemp(temperature); }
std::int32_t CentrifugeDevice::closeLid() { return implementation->closeLid(); }
std::int32_t CentrifugeDevice::openLid() { return implementation->openLid(); }
bool CentrifugeDevice::startExecution() { return implementation->startExecution(); }
bool CentrifugeDevice::stopExecution() { return implementation->stopExecution(); }
std::uint32_t CentrifugeDevice::getTotalOperationCycles() { return implementation->getTotalOperationCycles(); }
std::vector<ErrorEntry> CentrifugeDevice::getLastErrors() { return implementation->getLastErrors(); }
RangeU16 CentrifugeDevice::getRPMRange() { return implementation->getRPMRange(); }
RangeU16 CentrifugeDevice::getRCFRange() { return implementation->getRCFRange(); }
RuntimeRange CentrifugeDevice::getRuntimeRange() { return implementation->getRuntimeRange(); }
RangeS16 CentrifugeDevice::getTemperatureRange() { return implementation->getTemperatureRange(); }
RangeU16 CentrifugeDevice::getRadiusRange() { return implementation->getRadiusRange(); }
bool CentrifugeDevice::isFastCoolActive() { return implementation->isFastCoolActive(); }
bool CentrifugeDevice::getOpenLedState() { return implementation->getOpenLedState(); }
std::int32_t CentrifugeDevice::getMachineState() { return implementation->getMachineState(); }
// clang-format on

}  // namespace kx::device::centrifuge
