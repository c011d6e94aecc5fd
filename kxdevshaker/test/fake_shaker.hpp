#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/shaker/exceptions.hpp"
#include "kx/device/shaker/shaker.hpp"

namespace kx::device::shaker::test {

/// A shaker of plain members: the readings the service polls, its profiles' step durations and
/// the steps asked for. Operations the service never calls throw std::logic_error.
class FakeShaker : public IShaker {
 public:
  // Matches SHAKER_SERIAL in the mapping tests, which look the unit and device up by that name.
  std::string serial_number = "ZQ12ABC123";
  // The first text goes to the DisplayPCB board's software revision and the second to the
  // ControlPCB board's, as ModelOfTheShaker checks.
  TextPair version{"V1.2", "C3.4"};
  // Field order, as the mapping's warnings name them: speed, temperature, humidity, an unused
  // fourth value, grow lamp, UV lamp. A speed of 0 makes the default a standing shaker.
  Readings measured{0, 25.0F, 40.0F, 0.0F, false, false};
  // Same order as measured. The default asks for 250 at 37 with the grow lamp on.
  Readings set_points{250, 37.0F, 55.0F, 0.0F, true, false};
  // (running flag, profile, step). With profile and step at 0 the default holds no profile.
  ProfileMode mode{false, 0, 0};
  /// (profile, step) -> (hours, minutes); a step not listed has no duration.
  std::map<std::pair<unsigned, unsigned>, std::pair<unsigned, unsigned>> steps;
  /// The (profile, step) of every step read.
  std::vector<std::pair<unsigned, unsigned>> steps_read;
  /// Every read fails as with a shaker gone.
  bool gone = false;

  Readings getSetpointValues() override { return check(set_points); }
  Readings getMeasuredValues() override { return check(measured); }
  ProfileMode getCurrentProfileMode() override { return check(mode); }
  // The request is logged before check runs, so steps_read also grows while gone is set.
  ProfileStep getProfileStep(std::uint8_t profile, std::uint8_t step) override {
    steps_read.emplace_back(profile, step);
    const auto found = steps.find({profile, step});
    // A step missing from steps reads as 0 h 0 min, and the mapping stops counting steps there.
    // For example, with {{3, 1}, {1, 30}} a read of (3, 1) gives 1 h 30 min and a read of (3, 2)
    // gives 0 h 0 min.
    const std::pair<unsigned, unsigned> length = found == steps.end() ? std::pair<unsigned, unsigned>{0, 0} : found->second;
    return check(ProfileStep{profile, step, 37.0F, 250, 50.0F, static_cast<std::uint8_t>(length.first),
                             static_cast<std::uint8_t>(length.second), false, false});
  }
  TextPair getSoftwareVersion() override { return check(version); }
  std::string getSerialNumber() override { return check(serial_number); }

  // Every setter and command below throws through unused.
  void setTemperatureSetpoint(float) override { unused(); }
  void setSpeedSetpoint(std::uint32_t) override { unused(); }
  void setCO2Setpoint(float) override { unused(); }
  void setRelativeHumidity(float) override { unused(); }
  void setGrowLampState(bool) override { unused(); }
  void setUVLampState(bool) override { unused(); }
  void enableTemperatureControlMode(bool) override { unused(); }
  void enableCoolTestMode(bool) override { unused(); }
  void enableAgitationMotorControl(bool) override { unused(); }
  void setTemperatureRTDCalibration(std::uint32_t) override { unused(); }
  void setCondenserValveRange(std::uint32_t) override { unused(); }
  void setCondenserValveMin(std::uint32_t) override { unused(); }
  void setTemperatureIGain(std::uint32_t) override { unused(); }
  void setCompressorOnOffsetValue(std::uint32_t) override { unused(); }
  void setCompressorOffOffsetValue(std::uint32_t) override { unused(); }
  void setTalkInterval(std::uint32_t) override { unused(); }
  void setCompressorOffTimer(std::uint32_t) override { unused(); }
  void setTemperaturePGain(std::uint32_t) override { unused(); }
  void setHeatOutputDutyCycleTime(std::uint32_t) override { unused(); }
  void setTachometerCalibrationValue(std::uint32_t) override { unused(); }
  void setTipSwitchCount(std::uint32_t) override { unused(); }
  void setTipSwitchSampleTime(std::uint32_t) override { unused(); }
  void setValvePositionStepperMotor(std::uint16_t) override { unused(); }
  void setShakerMotorDirection(MOTOR_DIRECTION) override { unused(); }
  void clearE2InitParameter() override { unused(); }
  void clearFirst256BytesOfE2Memory() override { unused(); }
  void saveTemperatureCalibrationValue() override { unused(); }
  void clearTemperatureCalibrationValue() override { unused(); }
  void setSerialNumber(const std::string&) override { unused(); }
  void setDateAndTime(const DateAndTime&) override { unused(); }
  void clearProfile(std::uint8_t, std::uint8_t) override { unused(); }
  void startStopProfile(std::uint8_t, std::uint8_t) override { unused(); }
  void writeProfileStep(std::uint8_t, std::uint8_t, float, std::uint32_t, float, std::uint8_t, std::uint8_t, bool, bool) override { unused(); }
  // These getters compile without a return statement because unused is [[noreturn]].
  std::uint32_t getAgitationSpeed() override { unused(); }
  std::uint32_t getTemperatureCalibrationValue() override { unused(); }
  std::uint32_t getTemperatureRTDCalibration() override { unused(); }
  std::uint32_t getCondenserValveRange() override { unused(); }
  std::uint32_t getCondenserValveMin() override { unused(); }
  std::uint32_t getTemperatureIGain() override { unused(); }
  std::uint32_t getCompressorOnOffsetValue() override { unused(); }
  std::uint32_t getCompressorOffOffsetValue() override { unused(); }
  std::uint32_t getCompressorOffTimer() override { unused(); }
  std::uint32_t getTemperaturePGain() override { unused(); }
  std::uint32_t getHeatOutputDutyCycleTime() override { unused(); }
  std::uint32_t getThermocoupleTemperature() override { unused(); }
  std::uint32_t getThermocoupleRawCount() override { unused(); }
  std::uint32_t getTachometerCalibrationValue() override { unused(); }
  std::uint32_t getValvePositionStepperMotor() override { unused(); }
  std::uint32_t getTipSwitchCount() override { unused(); }
  std::uint32_t getTipSwitchSampleTime() override { unused(); }
  std::uint8_t getDipswitchSettings() override { unused(); }
  bool getTemperatureControlMode() override { unused(); }
  std::uint32_t getAnalogInputs(ANALOG_INPUT_CHANNEL) override { unused(); }
  std::uint32_t getTemperatureAD(CHANNEL) override { unused(); }
  std::uint32_t getDigitalInput(CHANNEL) override { unused(); }
  bool enableAgitationMotor(bool) override { unused(); }
  bool setDigitalOutputChannel(CHANNEL, std::uint32_t) override { unused(); }
  bool enableSelfTestMode() override { unused(); }
  std::pair<char, char> testSPICommunication(char) override { unused(); }
  ParameterList getParameterList() override { unused(); }
  DateAndTime getDateAndTime() override { unused(); }
  CoolingControlParameters getCoolingControlParameters() override { unused(); }
  CountPair getCurrentTipSwitchCountAndNumberOfAgitationShutDowns() override { unused(); }
  CountPair getRTDRawCount() override { unused(); }
  CountPair getTachometerCountAndAgitationCalibrationValues() override { unused(); }

 private:
  // Returns a copy of the member. gone is checked on each call, so setting it between two polls
  // makes the next read fail.
  template <typename T>
  T check(T value) const {
    if (gone) throw DeviceConnectionClosed();
    return value;
  }
  // The message names the shaker service as the only intended caller, so a test that fails here
  // shows which operation the mapping should not have used.
  [[noreturn]] static void unused() { throw std::logic_error("not used by the shaker service"); }
};

}  // namespace kx::device::shaker::test
