/*
 * Declares openShaker, which opens and probes a shaker on a serial port, and ShakerDevice, the
 * owning front the device service calls. ShakerDevice holds one IShaker through a unique_ptr and
 * hands almost every call straight to it, so argument checks, the command sent, reply parsing and
 * any exception are the device's own. Only isRunning, getType and getTypename add logic, and they
 * are defined out of line. A front is built either from a port and a time-out, which opens and
 * probes the device first, or from a device that already answers.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kx/device/shaker/exceptions.hpp"
#include "kx/device/shaker/shaker.hpp"

namespace kx::device::shaker {

/// Opens the shaker on a serial port (9600 baud, 8N1, XON/XOFF, the time-out for every whole
/// exchange) and proves with one "RI" that it answers. A port that cannot be opened throws the
/// serial layer's boost::system::system_error; a silent device DeviceConnectionClosed.
std::unique_ptr<IShaker> openShaker(const std::string& port, std::chrono::milliseconds timeout);

/// The shaker the device service uses: forwards every operation to its one device and derives
/// the running state and the identity texts. Each exchange is atomic, so one front may be
/// shared between threads.
class ShakerDevice {
 public:
  /// openShaker(port, timeout).
  ShakerDevice(const std::string& port, std::chrono::milliseconds timeout);
  /// Takes a device that is known to answer; throws std::invalid_argument for an empty one.
  explicit ShakerDevice(std::unique_ptr<IShaker> device);
  // Moving leaves the source with an empty device pointer, so a moved-from front may only be
  // assigned to or destroyed, since every forwarder dereferences it.
  ShakerDevice(ShakerDevice&&) noexcept = default;
  ShakerDevice& operator=(ShakerDevice&&) noexcept = default;
  ~ShakerDevice();

  /// One "RV": true when the measured speed is not 0, a bad field with the speed's text when it
  /// does not convert; throws on failure.
  Field<bool> isRunning();
  /// The type of the serial number read now (typeOfSerialNumber); throws on failure.
  std::string getType();
  /// The type name of the serial number read now (typenameOfSerialNumber); throws on failure.
  std::string getTypename();

  // Each forwarder passes its arguments unchanged and returns the device's result. With
  // SerialShaker a setter returns once the echo is read, and a getter throws when its reply field
  // does not convert.
  void setTemperatureSetpoint(float value) { device->setTemperatureSetpoint(value); }
  void setSpeedSetpoint(std::uint32_t value) { device->setSpeedSetpoint(value); }
  void setCO2Setpoint(float value) { device->setCO2Setpoint(value); }
  void setRelativeHumidity(float value) { device->setRelativeHumidity(value); }
  void setGrowLampState(bool on) { device->setGrowLampState(on); }
  void setUVLampState(bool on) { device->setUVLampState(on); }
  // With SerialShaker the temperature-control and cool-test flags are sent inverted, while the
  // agitation-motor-control flag goes out as given.
  void enableTemperatureControlMode(bool enable) { device->enableTemperatureControlMode(enable); }
  void enableCoolTestMode(bool enable) { device->enableCoolTestMode(enable); }
  void enableAgitationMotorControl(bool enable) { device->enableAgitationMotorControl(enable); }
  void setTemperatureRTDCalibration(std::uint32_t value) { device->setTemperatureRTDCalibration(value); }
  void setCondenserValveRange(std::uint32_t value) { device->setCondenserValveRange(value); }
  void setCondenserValveMin(std::uint32_t value) { device->setCondenserValveMin(value); }
  void setTemperatureIGain(std::uint32_t value) { device->setTemperatureIGain(value); }
  void setCompressorOnOffsetValue(std::uint32_t value) { device->setCompressorOnOffsetValue(value); }
  void setCompressorOffOffsetValue(std::uint32_t value) { device->setCompressorOffOffsetValue(value); }
  void setTalkInterval(std::uint32_t value) { device->setTalkInterval(value); }
  void setCompressorOffTimer(std::uint32_t value) { device->setCompressorOffTimer(value); }
  void setTemperaturePGain(std::uint32_t value) { device->setTemperaturePGain(value); }
  void setHeatOutputDutyCycleTime(std::uint32_t value) { device->setHeatOutputDutyCycleTime(value); }
  void setTachometerCalibrationValue(std::uint32_t value) { device->setTachometerCalibrationValue(value); }
  void setTipSwitchCount(std::uint32_t value) { device->setTipSwitchCount(value); }
  void setTipSwitchSampleTime(std::uint32_t value) { device->setTipSwitchSampleTime(value); }
  void setValvePositionStepperMotor(std::uint16_t value) { device->setValvePositionStepperMotor(value); }
  // SerialShaker sends the enumeration's numeric value.
  void setShakerMotorDirection(MOTOR_DIRECTION direction) { device->setShakerMotorDirection(direction); }
  // With SerialShaker these four carry fixed arguments: "=2 1", "=E 1", TW alone to save and "TW
  // 1" to clear.
  void clearE2InitParameter() { device->clearE2InitParameter(); }
  void clearFirst256BytesOfE2Memory() { device->clearFirst256BytesOfE2Memory(); }
  void saveTemperatureCalibrationValue() { device->saveTemperatureCalibrationValue(); }
  void clearTemperatureCalibrationValue() { device->clearTemperatureCalibrationValue(); }
  // SerialShaker rejects a text holding CR, LF or NUL with std::invalid_argument before anything
  // is sent.
  void setSerialNumber(const std::string& serial) { device->setSerialNumber(serial); }
  void setDateAndTime(const DateAndTime& value) { device->setDateAndTime(value); }
  // With SerialShaker a value of 255 means omitted: a step of 255 is left off the command, and for
  // startStopProfile a profile of 255 sends PS with no arguments at all.
  void clearProfile(std::uint8_t profile, std::uint8_t step) { device->clearProfile(profile, step); }
  void startStopProfile(std::uint8_t profile, std::uint8_t step) { device->startStopProfile(profile, step); }
  // The arguments go out in this order, floats with one decimal; getProfileStep reads a step back
  // in the same order.
  void writeProfileStep(std::uint8_t profile, std::uint8_t step, float firstValue, std::uint32_t unsignedValue,
                        float secondValue, std::uint8_t hours, std::uint8_t minutes, bool firstFlag,
                        bool secondFlag) {
    device->writeProfileStep(profile, step, firstValue, unsignedValue, secondValue, hours, minutes, firstFlag,
                             secondFlag);
  }
  // With SerialShaker these throw when the reply field is not a number of the type's range; no
  // default value is returned instead.
  std::uint32_t getAgitationSpeed() { return device->getAgitationSpeed(); }
  std::uint32_t getTemperatureCalibrationValue() { return device->getTemperatureCalibrationValue(); }
  std::uint32_t getTemperatureRTDCalibration() { return device->getTemperatureRTDCalibration(); }
  std::uint32_t getCondenserValveRange() { return device->getCondenserValveRange(); }
  std::uint32_t getCondenserValveMin() { return device->getCondenserValveMin(); }
  std::uint32_t getTemperatureIGain() { return device->getTemperatureIGain(); }
  std::uint32_t getCompressorOnOffsetValue() { return device->getCompressorOnOffsetValue(); }
  std::uint32_t getCompressorOffOffsetValue() { return device->getCompressorOffOffsetValue(); }
  std::uint32_t getCompressorOffTimer() { return device->getCompressorOffTimer(); }
  std::uint32_t getTemperaturePGain() { return device->getTemperaturePGain(); }
  std::uint32_t getHeatOutputDutyCycleTime() { return device->getHeatOutputDutyCycleTime(); }
  std::uint32_t getThermocoupleTemperature() { return device->getThermocoupleTemperature(); }
  std::uint32_t getThermocoupleRawCount() { return device->getThermocoupleRawCount(); }
  std::uint32_t getTachometerCalibrationValue() { return device->getTachometerCalibrationValue(); }
  std::uint32_t getValvePositionStepperMotor() { return device->getValvePositionStepperMotor(); }
  std::uint32_t getTipSwitchCount() { return device->getTipSwitchCount(); }
  std::uint32_t getTipSwitchSampleTime() { return device->getTipSwitchSampleTime(); }
  std::uint8_t getDipswitchSettings() { return device->getDipswitchSettings(); }
  bool getTemperatureControlMode() { return device->getTemperatureControlMode(); }
  std::uint32_t getAnalogInputs(ANALOG_INPUT_CHANNEL channel) { return device->getAnalogInputs(channel); }
  std::uint32_t getTemperatureAD(CHANNEL channel) { return device->getTemperatureAD(channel); }
  std::uint32_t getDigitalInput(CHANNEL channel) { return device->getDigitalInput(channel); }
  // With SerialShaker these three return the negated reply flag, so a reply of 0 gives true.
  bool enableAgitationMotor(bool enable) { return device->enableAgitationMotor(enable); }
  bool setDigitalOutputChannel(CHANNEL channel, std::uint32_t value) {
    return device->setDigitalOutputChannel(channel, value);
  }
  bool enableSelfTestMode() { return device->enableSelfTestMode(); }
  // With SerialShaker the probe may not be CR, LF or NUL, and the pair holds the first character
  // of each of the two reply fields.
  std::pair<char, char> testSPICommunication(char probe) { return device->testSPICommunication(probe); }
  // Readings, ProfileMode and ProfileStep hold Field values, so a bad reply field arrives as its
  // text rather than as an exception.
  Readings getSetpointValues() { return device->getSetpointValues(); }
  Readings getMeasuredValues() { return device->getMeasuredValues(); }
  ProfileMode getCurrentProfileMode() { return device->getCurrentProfileMode(); }
  ProfileStep getProfileStep(std::uint8_t profile, std::uint8_t step) {
    return device->getProfileStep(profile, step);
  }
  TextPair getSoftwareVersion() { return device->getSoftwareVersion(); }
  // With SerialShaker a DeviceConnectionClosed on RN is answered with a substitute number built
  // from four other queries.
  std::string getSerialNumber() { return device->getSerialNumber(); }
  ParameterList getParameterList() { return device->getParameterList(); }
  DateAndTime getDateAndTime() { return device->getDateAndTime(); }
  CoolingControlParameters getCoolingControlParameters() { return device->getCoolingControlParameters(); }
  CountPair getCurrentTipSwitchCountAndNumberOfAgitationShutDowns() {
    return device->getCurrentTipSwitchCountAndNumberOfAgitationShutDowns();
  }
  CountPair getRTDRawCount() { return device->getRTDRawCount(); }
  CountPair getTachometerCountAndAgitationCalibrationValues() {
    return device->getTachometerCountAndAgitationCalibrationValues();
  }

 private:
  // Non-empty from construction on; only a move empties it.
  std::unique_ptr<IShaker> device;
};

}  // namespace kx::device::shaker
