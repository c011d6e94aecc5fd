/*
 * Implements the centrifuge interface for a direct USB device by reading and writing named
 * variables of its object pool through one DirectUSBConnection. Each getter or setter makes one or
 * more separate exchanges, so two values returned together may come from different moments.
 * Starting, stopping, opening the lid and switching the speed mode are done by writing true to an
 * event flag. Features the device lacks, such as temperature, closing the lid, setting the serial
 * and error history, answer with fixed values and no I/O.
 */
#include "kx/device/centrifuge/direct_usb_device.hpp"

#include "kx/device/centrifuge/direct_usb_connection.hpp"

namespace kx::device::centrifuge {
namespace {

using Path = DirectUSBConnection::Path;

const Path kType("DeviceInfo", "CefuType");
const Path kName("DeviceInfo", "CefuName");
const Path kSerialNo("DeviceInfo", "SerialNo");
const Path kOperationHours("DeviceInfo", "OperationHours");
const Path kCycles("DeviceInfo", "Cycles", "", "Cycles");
const Path kFirmware("DispInfo", "Version_FW_Str");
const Path kHardware("DispInfo", "Version_HW");
const Path kRunning("DeviceState", "bState", "", "Running");
const Path kFinished("DeviceState", "bState", "", "Finished");
const Path kGlobalError("DeviceState", "bState", "", "GlobalErr");
const Path kBitSettings("DeviceSettings", "Struct", "", "BitSettings");
const Path kLidError("Lid", "Struct", "bStates", "Err");
const Path kLidOpenFlag("Lid", "Struct", "bStates", "Open");
const Path kStartRun("DeviceEvents", "Control", "Event", "StartRun");
const Path kStopRun("DeviceEvents", "Control", "Event", "StopRun");
const Path kOpenLid("DeviceEvents", "Control", "Event", "OpenLid");
const Path kModeSwitch("DeviceEvents", "Control", "Event", "RpmRcfSwitch");

}  // namespace

// Building the connection opens the port and loads the object pool, so a device that cannot be
// reached throws here.
DirectUSBCentrifugeDevice::DirectUSBCentrifugeDevice(const std::string& port, std::chrono::milliseconds read_deadline)
    : connection(std::make_unique<DirectUSBConnection>(std::string(port), read_deadline)) {}

DirectUSBCentrifugeDevice::~DirectUSBCentrifugeDevice() = default;

std::string DirectUSBCentrifugeDevice::getType() { return connection->get_string(kType); }
std::string DirectUSBCentrifugeDevice::getDeviceClass() { return "micro"; }
std::string DirectUSBCentrifugeDevice::getTypename() { return "Centrifuge " + connection->get_string(kName); }
std::string DirectUSBCentrifugeDevice::getSerial() { return connection->get_string(kSerialNo); }
bool DirectUSBCentrifugeDevice::setSerial(const std::string&) { return false; }

// The revision is one byte shown in decimal: 3 gives "3".
std::string DirectUSBCentrifugeDevice::getHwRevision() {
  return std::to_string(connection->get_variable<unsigned char>(kHardware));
}

std::string DirectUSBCentrifugeDevice::getSwRevision() { return connection->get_string(kFirmware); }
bool DirectUSBCentrifugeDevice::isMachineRunning() { return connection->get_variable<bool>(kRunning); }
bool DirectUSBCentrifugeDevice::getErrorStatus() { return connection->get_variable<bool>(kGlobalError); }

SpeedPair DirectUSBCentrifugeDevice::getSpeed() {
  const std::int32_t rpm = connection->get_variable<short>(Path("ActualData", "Rpm"));
  const std::int32_t rcf = connection->get_variable<short>(Path("ActualData", "Rcf"));
  return {rpm, rcf};
}

// Bit 0 of the settings byte selects the mode: 0x05 has it set and gives kModeRpm, while 0x04
// gives kModeRcf.
std::int32_t DirectUSBCentrifugeDevice::getSpeedMode() {
  return (connection->get_variable<unsigned char>(kBitSettings) & 0x01) == 0 ? kModeRcf : kModeRpm;
}

SpeedPair DirectUSBCentrifugeDevice::getSpeedTarget() {
  const std::int32_t rpm = connection->get_variable<short>(Path("TargetData", "Rpm"));
  const std::int32_t rcf = connection->get_variable<short>(Path("TargetData", "Rcf"));
  return {rpm, rcf};
}

// A lid error yields kLidUnknown whatever the open flag says; the flag is read only when there is
// no error.
std::int32_t DirectUSBCentrifugeDevice::getLidStatus() {
  if (connection->get_variable<bool>(kLidError)) return kLidUnknown;
  return connection->get_variable<bool>(kLidOpenFlag) ? kLidOpen : kLidClosed;
}

bool DirectUSBCentrifugeDevice::featureTemperatureEnabled() { return false; }
double DirectUSBCentrifugeDevice::getTemp() { return kNoTemperature; }
double DirectUSBCentrifugeDevice::getTempTarget() { return kNoTemperature; }

// When stopped, it answers 0 without reading the times. With a target it returns the time left,
// else the time elapsed: a target of 600 and an actual of 150 give 450. Both are widened to 64
// bits first, so an actual past the target gives a negative count.
std::chrono::seconds DirectUSBCentrifugeDevice::getRuntime() {
  if (!isMachineRunning()) return std::chrono::seconds(0);
  const std::int64_t actual = connection->get_variable<unsigned int>(Path("ActualData", "Time"));
  const std::int64_t target = connection->get_variable<unsigned int>(Path("TargetData", "Time"));
  return std::chrono::seconds(target != 0 ? target - actual : actual);
}

std::chrono::seconds DirectUSBCentrifugeDevice::getRuntimeTarget() {
  const auto target = connection->get_variable<unsigned int>(Path("TargetData", "Time"));
  // A target of 0 is reported as kNoTimeLimit.
  return target == 0 ? kNoTimeLimit : std::chrono::seconds(target);
}

std::chrono::seconds DirectUSBCentrifugeDevice::getTotalOperationTime() {
  // Hours are widened before multiplying, so 5000 hours give 18,000,000 seconds without 32-bit
  // overflow.
  return std::chrono::seconds(std::int64_t{connection->get_variable<unsigned int>(kOperationHours)} * 3600);
}

bool DirectUSBCentrifugeDevice::set_speed(std::int32_t value, std::int32_t own_mode, const std::string& variable) {
  // Range first: a refused value leaves the device's speed mode untouched.
  if (value < -32768 || value > 32767) return false;
  // When the device is in the other mode, the switch event is written before and after the value,
  // so the device ends in the mode it had. An exception from the value write leaves the mode
  // switched. In RCF mode, for example, setRpm(3000) switches, writes InputData/Rpm and switches
  // back.
  const bool switched = getSpeedMode() != own_mode;
  if (switched) connection->set_variable<bool>(kModeSwitch, true);
  connection->set_variable<short>(Path("InputData", variable), static_cast<short>(value));
  if (switched) connection->set_variable<bool>(kModeSwitch, true);
  return true;
}

bool DirectUSBCentrifugeDevice::setRpm(std::int32_t rpm) { return set_speed(rpm, kModeRpm, "Rpm"); }
bool DirectUSBCentrifugeDevice::setRcf(std::int32_t rcf) { return set_speed(rcf, kModeRcf, "Rcf"); }

bool DirectUSBCentrifugeDevice::setRuntime(const std::chrono::seconds& time) {
  // The count is written as a 32-bit unsigned value with no check against the runtime range.
  connection->set_variable<unsigned int>(Path("InputData", "Time"), static_cast<unsigned int>(time.count()));
  return true;
}

bool DirectUSBCentrifugeDevice::setTemp(double) { return false; }
std::int32_t DirectUSBCentrifugeDevice::closeLid() { return kLidRefused; }

// The checks run in order: a lid error gives kLidFailed, an open lid kLidAlready and a running
// machine kLidRefused. kLidDone means only that the event was written; the lid state is not read
// back.
std::int32_t DirectUSBCentrifugeDevice::openLid() {
  if (connection->get_variable<bool>(kLidError)) return kLidFailed;
  if (connection->get_variable<bool>(kLidOpenFlag)) return kLidAlready;
  if (connection->get_variable<bool>(kRunning)) return kLidRefused;
  connection->set_variable<bool>(kOpenLid, true);
  return kLidDone;
}

bool DirectUSBCentrifugeDevice::startExecution() {
  // A start is refused while an error is flagged or a run is on; the two checks are separate
  // reads.
  if (getErrorStatus() || isMachineRunning()) return false;
  connection->set_variable<bool>(kStartRun, true);
  return true;
}

bool DirectUSBCentrifugeDevice::stopExecution() {
  if (!isMachineRunning()) return false;
  connection->set_variable<bool>(kStopRun, true);
  return true;
}

std::uint32_t DirectUSBCentrifugeDevice::getTotalOperationCycles() {
  // get_vector refuses an empty array, so at(0) always has an element to return.
  return connection->get_vector<unsigned int>(kCycles).at(0);
}

std::vector<ErrorEntry> DirectUSBCentrifugeDevice::getLastErrors() { return {}; }

// Each range takes two reads, the minimum and then the maximum.
RangeU16 DirectUSBCentrifugeDevice::getRPMRange() {
  const auto low = connection->get_variable<unsigned short>(Path("Limits", "Rpm_Min"));
  return {low, connection->get_variable<unsigned short>(Path("Limits", "Rpm_Max"))};
}

RangeU16 DirectUSBCentrifugeDevice::getRCFRange() {
  const auto low = connection->get_variable<unsigned short>(Path("Limits", "Rcf_Min"));
  return {low, connection->get_variable<unsigned short>(Path("Limits", "Rcf_Max"))};
}

RuntimeRange DirectUSBCentrifugeDevice::getRuntimeRange() {
  const std::chrono::seconds low(connection->get_variable<unsigned int>(Path("Limits", "Time_Min")));
  return {low, std::chrono::seconds(connection->get_variable<unsigned int>(Path("Limits", "Time_Max")))};
}

// With no temperature control, the range is fixed at -274 for both ends and no I/O is done.
RangeS16 DirectUSBCentrifugeDevice::getTemperatureRange() { return {-274, -274}; }

RangeU16 DirectUSBCentrifugeDevice::getRadiusRange() {
  const auto low = connection->get_variable<unsigned short>(Path("Limits", "Radius_Min"));
  return {low, connection->get_variable<unsigned short>(Path("Limits", "Radius_Max"))};
}

bool DirectUSBCentrifugeDevice::isFastCoolActive() { return false; }
bool DirectUSBCentrifugeDevice::getOpenLedState() { return false; }

// Running takes precedence; the finished flag is read only when the machine is not running.
std::int32_t DirectUSBCentrifugeDevice::getMachineState() {
  if (connection->get_variable<bool>(kRunning)) return kStateRunning;
  return connection->get_variable<bool>(kFinished) ? kStateFinished : kStateIdle;
}

}  // namespace kx::device::centrifuge
