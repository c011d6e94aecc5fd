#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/serial/line_sync.hpp"
#include "kx/device/shaker/serial_connection.hpp"
#include "kx/device/shaker/shaker.hpp"

namespace kx::device::shaker {

/// The line and the lock held for the whole of every exchange.
struct SerialLink {
  /// doubt_bound: how long after the line's opening or a failed exchange an answer may still come.
  explicit SerialLink(std::chrono::milliseconds doubt_bound);

  SerialConnection connection;
  std::mutex mutex;
  /// In doubt from the opening and after a failed exchange. The shaker's answers are told apart
  /// by their echo: in doubt an exchange passes over lines that are not its echo, and waits
  /// twice the turnaround and the window after its answer for a second copy of it.
  serial::LineSync sync;
  /// How long the device took from a command line written to its whole answer, recently at most.
  std::chrono::steady_clock::duration turnaround{};
};

/// A query's reply line as received and its fields; the conversions throw the reply error, the
/// *FieldAt ones give a bad Field instead.
class Reply {
 public:
  Reply(std::string line, std::vector<std::string> fields);
  Field<std::uint32_t> unsignedFieldAt(std::size_t index) const;
  Field<std::uint8_t> byteFieldAt(std::size_t index) const;
  Field<bool> flagFieldAt(std::size_t index) const;
  Field<float> floatFieldAt(std::size_t index) const;
  std::uint32_t unsignedAt(std::size_t index) const;
  std::int32_t signedAt(std::size_t index) const;
  std::uint8_t byteAt(std::size_t index) const;
  bool flagAt(std::size_t index) const;
  float floatAt(std::size_t index) const;
  char characterAt(std::size_t index) const;
  const std::string& textAt(std::size_t index) const;

 private:
  [[noreturn]] void fail() const;
  std::string line;
  std::vector<std::string> fields;
};

/// The shaker on its serial line: every operation one exchange of command, echo and reply.
class SerialShaker final : public IShaker {
 public:
  /// Opens the port and probes with "RI".
  SerialShaker(const std::string& port, std::chrono::milliseconds timeout);
  ~SerialShaker() override;

  void setTemperatureSetpoint(float value) override;
  void setSpeedSetpoint(std::uint32_t value) override;
  void setCO2Setpoint(float value) override;
  void setRelativeHumidity(float value) override;
  void setGrowLampState(bool on) override;
  void setUVLampState(bool on) override;
  void enableTemperatureControlMode(bool enable) override;
  void enableCoolTestMode(bool enable) override;
  void enableAgitationMotorControl(bool enable) override;
  void setTemperatureRTDCalibration(std::uint32_t value) override;
  void setCondenserValveRange(std::uint32_t value) override;
  void setCondenserValveMin(std::uint32_t value) override;
  void setTemperatureIGain(std::uint32_t value) override;
  void setCompressorOnOffsetValue(std::uint32_t value) override;
  void setCompressorOffOffsetValue(std::uint32_t value) override;
  void setTalkInterval(std::uint32_t value) override;
  void setCompressorOffTimer(std::uint32_t value) override;
  void setTemperaturePGain(std::uint32_t value) override;
  void setHeatOutputDutyCycleTime(std::uint32_t value) override;
  void setTachometerCalibrationValue(std::uint32_t value) override;
  void setTipSwitchCount(std::uint32_t value) override;
  void setTipSwitchSampleTime(std::uint32_t value) override;
  void setValvePositionStepperMotor(std::uint16_t value) override;
  void setShakerMotorDirection(MOTOR_DIRECTION direction) override;
  void clearE2InitParameter() override;
  void clearFirst256BytesOfE2Memory() override;
  void saveTemperatureCalibrationValue() override;
  void clearTemperatureCalibrationValue() override;
  void setSerialNumber(const std::string& serial) override;
  void setDateAndTime(const DateAndTime& value) override;
  void clearProfile(std::uint8_t profile, std::uint8_t step) override;
  void startStopProfile(std::uint8_t profile, std::uint8_t step) override;
  void writeProfileStep(std::uint8_t profile, std::uint8_t step, float firstValue, std::uint32_t unsignedValue,
                        float secondValue, std::uint8_t hours, std::uint8_t minutes, bool firstFlag,
                        bool secondFlag) override;

  std::uint32_t getAgitationSpeed() override;
  std::uint32_t getTemperatureCalibrationValue() override;
  std::uint32_t getTemperatureRTDCalibration() override;
  std::uint32_t getCondenserValveRange() override;
  std::uint32_t getCondenserValveMin() override;
  std::uint32_t getTemperatureIGain() override;
  std::uint32_t getCompressorOnOffsetValue() override;
  std::uint32_t getCompressorOffOffsetValue() override;
  std::uint32_t getCompressorOffTimer() override;
  std::uint32_t getTemperaturePGain() override;
  std::uint32_t getHeatOutputDutyCycleTime() override;
  std::uint32_t getThermocoupleTemperature() override;
  std::uint32_t getThermocoupleRawCount() override;
  std::uint32_t getTachometerCalibrationValue() override;
  std::uint32_t getValvePositionStepperMotor() override;
  std::uint32_t getTipSwitchCount() override;
  std::uint32_t getTipSwitchSampleTime() override;
  std::uint8_t getDipswitchSettings() override;
  bool getTemperatureControlMode() override;

  std::uint32_t getAnalogInputs(ANALOG_INPUT_CHANNEL channel) override;
  std::uint32_t getTemperatureAD(CHANNEL channel) override;
  std::uint32_t getDigitalInput(CHANNEL channel) override;
  bool enableAgitationMotor(bool enable) override;
  bool setDigitalOutputChannel(CHANNEL channel, std::uint32_t value) override;
  bool enableSelfTestMode() override;
  std::pair<char, char> testSPICommunication(char probe) override;

  Readings getSetpointValues() override;
  Readings getMeasuredValues() override;
  ProfileMode getCurrentProfileMode() override;
  ProfileStep getProfileStep(std::uint8_t profile, std::uint8_t step) override;
  TextPair getSoftwareVersion() override;
  std::string getSerialNumber() override;
  ParameterList getParameterList() override;
  DateAndTime getDateAndTime() override;
  CoolingControlParameters getCoolingControlParameters() override;
  CountPair getCurrentTipSwitchCountAndNumberOfAgitationShutDowns() override;
  CountPair getRTDRawCount() override;
  CountPair getTachometerCountAndAgitationCalibrationValues() override;

 private:
  void sendCommand(const std::string& mnemonic, const std::vector<std::string>& arguments = {});
  Reply sendQuery(const std::string& mnemonic, const std::vector<std::string>& arguments, char separator,
                  std::size_t count);
  /// One exchange under the lock within one time-out: the command line, its echo and, for a
  /// query, the reply line returned (empty for a command).
  std::string transact(const std::string& command, bool query);
  /// The echo, which must be the command line, and the reply of a query.
  std::string answerInStep(const std::string& command, bool query, SerialConnection::Deadline deadline);
  /// Passes over lines up to the command's echo (passed_over set when there were any), then
  /// reads the reply of a query. No echo by the deadline after other lines: "Unexpected echo: "
  /// and the first of them.
  std::string answerAfterResync(const std::string& command, bool query, SerialConnection::Deadline deadline,
                                bool& passed_over);
  /// Whether the command's echo comes again before the settle ends; other lines are passed over.
  bool echoedAgain(const std::string& command, SerialConnection::Deadline settle, bool& passed_over);
  /// The next line up to its CR, without the LF that ended the line before.
  std::string nextLine(SerialConnection::Deadline deadline);
  std::uint32_t queryUnsigned(const std::string& mnemonic);
  Readings queryReadings(const std::string& mnemonic);
  CountPair queryPair(const std::string& mnemonic, char separator);

  std::unique_ptr<SerialLink> link;
  std::chrono::milliseconds timeout;
};

}  // namespace kx::device::shaker
