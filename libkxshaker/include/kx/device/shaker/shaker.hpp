#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace kx::device::shaker {

/// The device's number of an analog input (sent as that number).
enum class ANALOG_INPUT_CHANNEL : std::uint16_t {};
/// The device's number of a temperature converter channel, digital input or digital output.
enum class CHANNEL : std::uint16_t {};
/// The device's number of a direction of the shaking motor.
enum class MOTOR_DIRECTION : std::uint16_t {};

/// One number field of a multi-field reply: its value, or none when its text holds no number of
/// the field's type and range (text then holds the field as received). A field that does not convert leaves the others
/// of its reply usable.
template <typename T>
struct Field {
  std::optional<T> value;
  std::string text;

  Field() = default;
  /// A field that converted.
  Field(T converted) : value(converted) {}  // NOLINT(google-explicit-constructor)
  /// A field whose text does not convert.
  static Field bad(std::string received) {
    Field field;
    field.text = std::move(received);
    return field;
  }
  bool good() const { return value.has_value(); }
  /// The value; std::bad_optional_access for a field that did not convert.
  const T& operator*() const { return value.value(); }
  bool operator==(const Field& other) const { return value == other.value && (value || text == other.text); }
  bool operator!=(const Field& other) const { return !(*this == other); }
};

/// Set points or measured values: speed (rpm), temperature (°C), relative humidity (%), a fourth
/// value passed through, grow lamp on, UV lamp on.
using Readings = std::tuple<Field<std::uint32_t>, Field<float>, Field<float>, Field<float>, Field<bool>, Field<bool>>;
/// Profile active, profile number, current step number.
using ProfileMode = std::tuple<Field<bool>, Field<std::uint8_t>, Field<std::uint8_t>>;
/// Profile, step, first float, unsigned value, second float, hours, minutes, first flag, second flag.
using ProfileStep = std::tuple<Field<std::uint8_t>, Field<std::uint8_t>, Field<float>, Field<std::uint32_t>,
                               Field<float>, Field<std::uint8_t>, Field<std::uint8_t>, Field<bool>, Field<bool>>;
/// Seven date and time positions in the device's order.
using DateAndTime = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                               std::uint8_t, std::uint8_t>;
using ParameterList = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
using CoolingControlParameters = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                            std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t>;
using TextPair = std::pair<std::string, std::string>;
using CountPair = std::pair<std::uint32_t, std::uint32_t>;

/// One shaker's commands. Values are in the device's units; the library converts none. No
/// operation has a failure value: every one throws DeviceConnectionClosed when the device is
/// gone or silent or the exchange did not end within its one time-out, std::runtime_error
/// "Unexpected echo: ..." for a wrong echo and "Reply could not parsed successfully: ..." for a
/// reply with the wrong field count or, for single values and pairs, a number field without a
/// number of its type's range. Readings, ProfileMode and ProfileStep carry such a field as a bad
/// Field, never as the type's limit.
class IShaker {
 public:
  virtual ~IShaker() = default;

  /// "CT": temperature set point, °C; nothing returned, throws on failure.
  virtual void setTemperatureSetpoint(float value) = 0;
  /// "CS": speed set point, rpm; nothing returned, throws on failure.
  virtual void setSpeedSetpoint(std::uint32_t value) = 0;
  /// "CC": CO2 set point, %; nothing returned, throws on failure.
  virtual void setCO2Setpoint(float value) = 0;
  /// "CH": relative humidity set point, %; nothing returned, throws on failure.
  virtual void setRelativeHumidity(float value) = 0;
  /// "CL": grow lamp on or off; nothing returned, throws on failure.
  virtual void setGrowLampState(bool on) = 0;
  /// "CU": UV lamp on or off; nothing returned, throws on failure.
  virtual void setUVLampState(bool on) = 0;
  /// "=C" with the inverse flag: temperature control on or off; throws on failure.
  virtual void enableTemperatureControlMode(bool enable) = 0;
  /// "=K" with the inverse flag: cool test mode on or off; throws on failure.
  virtual void enableCoolTestMode(bool enable) = 0;
  /// "=M": agitation motor control on or off; throws on failure.
  virtual void enableAgitationMotorControl(bool enable) = 0;
  /// "=B": RTD calibration, device counts; throws on failure.
  virtual void setTemperatureRTDCalibration(std::uint32_t value) = 0;
  /// "=G": condenser valve range, device steps; throws on failure.
  virtual void setCondenserValveRange(std::uint32_t value) = 0;
  /// "=H": condenser valve minimum, device steps; throws on failure.
  virtual void setCondenserValveMin(std::uint32_t value) = 0;
  /// "=I": temperature integral gain, device units; throws on failure.
  virtual void setTemperatureIGain(std::uint32_t value) = 0;
  /// "=J": compressor on offset, device units; throws on failure.
  virtual void setCompressorOnOffsetValue(std::uint32_t value) = 0;
  /// "=L": compressor off offset, device units; throws on failure.
  virtual void setCompressorOffOffsetValue(std::uint32_t value) = 0;
  /// "=N": talk interval, device units; throws on failure.
  virtual void setTalkInterval(std::uint32_t value) = 0;
  /// "=O": compressor off timer, device units; throws on failure.
  virtual void setCompressorOffTimer(std::uint32_t value) = 0;
  /// "=P": temperature proportional gain, device units; throws on failure.
  virtual void setTemperaturePGain(std::uint32_t value) = 0;
  /// "=Q": heat output duty cycle time, device units; throws on failure.
  virtual void setHeatOutputDutyCycleTime(std::uint32_t value) = 0;
  /// "=U": tachometer calibration, device units; throws on failure.
  virtual void setTachometerCalibrationValue(std::uint32_t value) = 0;
  /// "=Y": tip switch count, counts; throws on failure.
  virtual void setTipSwitchCount(std::uint32_t value) = 0;
  /// "=Z": tip switch sample time, device units; throws on failure.
  virtual void setTipSwitchSampleTime(std::uint32_t value) = 0;
  /// "=V": valve position of the stepper motor, steps; throws on failure.
  virtual void setValvePositionStepperMotor(std::uint16_t value) = 0;
  /// "=W": direction of the shaking motor by its number; throws on failure.
  virtual void setShakerMotorDirection(MOTOR_DIRECTION direction) = 0;
  /// "=2 1": clears the E2 init parameter; throws on failure.
  virtual void clearE2InitParameter() = 0;
  /// "=E 1": clears the first 256 bytes of E2 memory; throws on failure.
  virtual void clearFirst256BytesOfE2Memory() = 0;
  /// "TW": saves the temperature calibration; throws on failure.
  virtual void saveTemperatureCalibrationValue() = 0;
  /// "TW 1": clears the temperature calibration; throws on failure.
  virtual void clearTemperatureCalibrationValue() = 0;
  /// "CN": writes the serial number text; std::invalid_argument for CR, LF or NUL in it.
  virtual void setSerialNumber(const std::string& serial) = 0;
  /// "=D": the seven date and time positions in tuple order; throws on failure.
  virtual void setDateAndTime(const DateAndTime& value) = 0;
  /// "PC": clears a profile step, or the whole profile when step is 255; throws on failure.
  virtual void clearProfile(std::uint8_t profile, std::uint8_t step) = 0;
  /// "PS": stops (profile 255), starts a profile (step 255) or a profile at a step; throws on failure.
  virtual void startStopProfile(std::uint8_t profile, std::uint8_t step) = 0;
  /// "PW": writes one profile step (temperatures °C, speed rpm, hours, minutes); throws on failure.
  virtual void writeProfileStep(std::uint8_t profile, std::uint8_t step, float firstValue,
                                std::uint32_t unsignedValue, float secondValue, std::uint8_t hours,
                                std::uint8_t minutes, bool firstFlag, bool secondFlag) = 0;

  /// "TA": agitation speed, rpm; throws on failure (no failure value).
  virtual std::uint32_t getAgitationSpeed() = 0;
  /// "TR": temperature calibration, device counts; throws on failure.
  virtual std::uint32_t getTemperatureCalibrationValue() = 0;
  /// "?B": RTD calibration, device counts; throws on failure.
  virtual std::uint32_t getTemperatureRTDCalibration() = 0;
  /// "?G": condenser valve range, device steps; throws on failure.
  virtual std::uint32_t getCondenserValveRange() = 0;
  /// "?H": condenser valve minimum, device steps; throws on failure.
  virtual std::uint32_t getCondenserValveMin() = 0;
  /// "?I": temperature integral gain, device units; throws on failure.
  virtual std::uint32_t getTemperatureIGain() = 0;
  /// "?J": compressor on offset, device units; throws on failure.
  virtual std::uint32_t getCompressorOnOffsetValue() = 0;
  /// "?L": compressor off offset, device units; throws on failure.
  virtual std::uint32_t getCompressorOffOffsetValue() = 0;
  /// "?O": compressor off timer, device units; throws on failure.
  virtual std::uint32_t getCompressorOffTimer() = 0;
  /// "?P": temperature proportional gain, device units; throws on failure.
  virtual std::uint32_t getTemperaturePGain() = 0;
  /// "?Q": heat output duty cycle time, device units; throws on failure.
  virtual std::uint32_t getHeatOutputDutyCycleTime() = 0;
  /// "?S": thermocouple temperature, device units; throws on failure.
  virtual std::uint32_t getThermocoupleTemperature() = 0;
  /// "?T": thermocouple raw count, counts; throws on failure.
  virtual std::uint32_t getThermocoupleRawCount() = 0;
  /// "?U": tachometer calibration, device units; throws on failure.
  virtual std::uint32_t getTachometerCalibrationValue() = 0;
  /// "?V": valve position of the stepper motor, steps; throws on failure.
  virtual std::uint32_t getValvePositionStepperMotor() = 0;
  /// "?Y": tip switch count, counts; throws on failure.
  virtual std::uint32_t getTipSwitchCount() = 0;
  /// "?Z": tip switch sample time, device units; throws on failure.
  virtual std::uint32_t getTipSwitchSampleTime() = 0;
  /// "?F": the DIP switch positions as one 8-bit value; throws on failure.
  virtual std::uint8_t getDipswitchSettings() = 0;
  /// "?C": the temperature control flag as the device reports it; throws on failure.
  virtual bool getTemperatureControlMode() = 0;

  /// "TN": reading of an analog input, device counts; throws on failure.
  virtual std::uint32_t getAnalogInputs(ANALOG_INPUT_CHANNEL channel) = 0;
  /// "TD": converter reading of a temperature channel, counts; throws on failure.
  virtual std::uint32_t getTemperatureAD(CHANNEL channel) = 0;
  /// "TI": state of a digital input; throws on failure.
  virtual std::uint32_t getDigitalInput(CHANNEL channel) = 0;
  /// "TM": agitation motor test; true when the device answers 0, throws on failure.
  virtual bool enableAgitationMotor(bool enable) = 0;
  /// "TP": sets a digital output; true when the device answers 0, throws on failure.
  virtual bool setDigitalOutputChannel(CHANNEL channel, std::uint32_t value) = 0;
  /// "TE" with SELF_TEST_ACCESS_NUMBER: self-test mode; true when the device answers 0, throws on failure.
  virtual bool enableSelfTestMode() = 0;
  /// "TS" with a character (no CR, LF, NUL): first characters of the two reply fields; throws on failure.
  virtual std::pair<char, char> testSPICommunication(char probe) = 0;

  /// "RS": set points (see Readings); throws on failure.
  virtual Readings getSetpointValues() = 0;
  /// "RV": measured values (see Readings); throws on failure.
  virtual Readings getMeasuredValues() = 0;
  /// "PM": profile mode; throws on failure.
  virtual ProfileMode getCurrentProfileMode() = 0;
  /// "PR": one profile step (see ProfileStep); throws on failure.
  virtual ProfileStep getProfileStep(std::uint8_t profile, std::uint8_t step) = 0;
  /// "RI": the two software version texts; throws on failure.
  virtual TextPair getSoftwareVersion() = 0;
  /// "RN": serial number, or the "SHAKER" substitute when silent on "RN"; throws on other failures.
  virtual std::string getSerialNumber() = 0;
  /// "RP": the six parameter texts; throws on failure.
  virtual ParameterList getParameterList() = 0;
  /// "?D": the seven date and time positions; throws on failure.
  virtual DateAndTime getDateAndTime() = 0;
  /// "RT": the eight cooling control numbers; throws on failure.
  virtual CoolingControlParameters getCoolingControlParameters() = 0;
  /// "?X": current tip switch count and agitation shut-downs, counts; throws on failure.
  virtual CountPair getCurrentTipSwitchCountAndNumberOfAgitationShutDowns() = 0;
  /// "?R": two RTD raw counts; throws on failure.
  virtual CountPair getRTDRawCount() = 0;
  /// "?A": tachometer count and agitation calibration; throws on failure.
  virtual CountPair getTachometerCountAndAgitationCalibrationValues() = 0;
};

}  // namespace kx::device::shaker
