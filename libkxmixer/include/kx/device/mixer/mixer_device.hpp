#pragma once

// The mixer front: typed operations, each one or more command exchanges on the caller's thread.
// Strict exchanges raise std::runtime_error("Invalid response.") for a non-zero exchange status;
// DeviceConnectionClosed from the USB side passes through every operation. One thread per object.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kx/device/mixer/device_connection_closed.hpp"
#include "kx/device/mixer/usb_port.hpp"

namespace kx::device::mixer {

class IMixerCommandExchange;
class CMessageMixerCommand;

// Which parameters of a programme step the mixer shows, in the order of reply bytes 8 to 12.
struct StepParameterVisibility {
  std::array<bool, 5> flags{};
};

class CMixerDevice {
public:
  using seconds = std::chrono::seconds;
  using WarningSink = std::function<void(const std::string&)>;
  // A time read through lenient exchanges; empty when it was not read.
  using LenientSeconds = std::optional<seconds>;
  static constexpr std::chrono::milliseconds DEFAULT_EXCHANGE_TIMEOUT{3000};
  // The most steps a programme has: a step count above it, or a current step (counted from 1)
  // above it, is no proper reading.
  static constexpr unsigned short MAX_PROGRAMME_STEPS = 99;

  // Brings up the framework and opens the mixer at bus and address through libusb;
  // DeviceConnectionClosed when it cannot be opened or claimed.
  CMixerDevice(unsigned char bus, unsigned char address);
  // The same through the given USB access (tests and the fake-bus build), each exchange within
  // timeout.
  CMixerDevice(std::shared_ptr<IUsbHidPort> port, unsigned char bus, unsigned char address,
               std::chrono::milliseconds timeout = DEFAULT_EXCHANGE_TIMEOUT);
  // Over the given exchange (a fake mixer in tests).
  explicit CMixerDevice(std::unique_ptr<IMixerCommandExchange> exchange);
  virtual ~CMixerDevice();
  CMixerDevice(const CMixerDevice&) = delete;
  CMixerDevice& operator=(const CMixerDevice&) = delete;

  // Where warnings about values of the mixer go (standard error by default).
  void setWarningSink(WarningSink sink);

  // Strict exchange of the current message; 0, or std::runtime_error.
  int exchange_commands();

  // Run state 0 idle, 1 running, 2 other active, 3 paused, 4 fault.
  int getStatus();
  // Start in state 0; true when sent, false in any other state (nothing sent).
  bool startExecution();
  // Pause in state 1; true when sent.
  bool pauseExecution();
  // Continue in state 3; true when sent.
  bool continueExecution();
  // Stop in any state but 0; true when sent.
  bool stopExecution();
  // Selects programme 0 to 20 in state 0: true; std::invalid_argument "invalid programme id" for
  // any other id (nothing sent), DeviceConnectionClosed when not idle or the selection failed.
  bool setCurrentMixingProgrammeId(int id);
  // Current programme number.
  unsigned short getCurrentMixingProgrammeId();
  // Current step as the mixer counts it, from 0.
  unsigned short getCurrentStepId();
  // Steps of the current programme.
  unsigned short getCurrentNumberOfSteps();
  // A programme's type.
  unsigned int getProgramType(unsigned short programme);
  // The current programme's type.
  unsigned int getCurrentProgramType();
  // Total operation time, seconds.
  seconds getTotalOperationTime();
  // Maintenance interval, seconds; 0 for an unknown code.
  seconds getMaintenanceInterval();
  // Time until the next maintenance, seconds.
  seconds getMaintenanceNext();
  // A block is attached.
  bool getBlockAttached();
  // A lid is attached.
  bool getLidAttached();
  // The block supports a lid.
  bool getBlocksLidSupport();
  // Temperature control on.
  bool isTemperatureControlEnabled();
  // Lid temperature control on.
  bool isLidTemperatureControlEnabled();
  // Block temperature, rounded to a whole number (halves away from zero).
  double getBlockTemperature();
  // Foil temperature, rounded the same way.
  double getFoilTemperature();
  // Block target temperature as the mixer reports it (°C, unrounded).
  double getBlockTargetTemperature();
  // Lid temperature, °C.
  double getLidTemperature();
  // Lid target temperature, °C.
  double getLidTargetTemperature();
  // Block alarm enabled.
  bool getBlockAlarmEnabled();
  // Block alarm temperature, °C.
  double getBlockAlarmTemperature();
  // Block alarm state code.
  unsigned short getBlockAlarmState();
  // Lid alarm enabled.
  bool getLidAlarmEnabled();
  // Lid alarm temperature, °C.
  double getLidAlarmTemperature();
  // Lid alarm state code.
  unsigned short getLidAlarmState();
  // Safe communication on or off (lenient); the exchange status.
  std::uint32_t enableSafeCommuncation(bool on);
  // The times below come from lenient exchanges: each makes all its exchanges, and its time is
  // empty when one it depends on failed (seconds::max() stands for unlimited).
  // A step's runtime (step from 1; 0 gives 0 without an exchange).
  LenientSeconds getStepRuntime(unsigned short step);
  // A step's duration (step from 1; 0 gives 0 without an exchange).
  LenientSeconds getStepRuntimeTarget(unsigned short step);
  // Time left in the current step; 0 when idle.
  LenientSeconds getCurrentStepRuntimeLeft();
  // Duration of the current step; unlimited in state 2.
  LenientSeconds getCurrentStepRuntimeTarget();
  // Runtime of the current step; 0 when idle.
  LenientSeconds getCurrentStepRuntime();
  // Time of the current programme so far; unlimited when a step before is unlimited (sums
  // saturate at seconds::max()). Empty, without asking the steps, when the current step lies
  // beyond MAX_PROGRAMME_STEPS (one warning per value).
  LenientSeconds getProgrammeRuntime();
  // Sum of the step durations; unlimited as soon as one is unlimited, 0 without steps. Empty,
  // without asking the steps, when the mixer reports more than MAX_PROGRAMME_STEPS (one warning
  // per value).
  LenientSeconds getProgrammeRuntimeTarget();
  // Sets the current step's duration (low 32 bits); the exchange status.
  std::uint32_t setCurrentStepRuntimeTarget(seconds duration);
  // Speed of the current step, rpm.
  unsigned short getCurrentStepRpm();
  // Sets the current step's speed (low 16 bits); 0.
  int setCurrentStepRpm(int rpm);
  // Target temperature of the current step, °C.
  double getCurrentStepTargetTemperature();
  // Sets the current step's target temperature; 0.
  int setCurrentStepTargetTemperature(double temperature);
  // Speed, rpm; 0 when the mixer reports none.
  int getRpm();
  // Lid type; 255 without a lid.
  unsigned char getLidType();
  // (minimum, maximum), °C.
  std::tuple<double, double> getTemperatureRange();
  // (minimum, maximum) of the block, °C.
  std::tuple<double, double> getBlockTemperatureRange();
  // (300, maximum), rpm.
  std::tuple<int, int> getBlockRpmRange();
  // (15 s, 178200 s) without an exchange.
  std::tuple<seconds, seconds> getRuntimeRange();
  // Does nothing; false.
  bool setType(const std::string& type);
  // Does nothing; false.
  bool setTypename(const std::string& name);
  // Does nothing; false.
  bool setSerial(const std::string& serial);

  // Serial number, at most 16 characters.
  std::string getSerial();
  // First four characters of the serial number; "Invalid response." when shorter.
  std::string getType();
  // Type name of the model number, "invalid" for an unknown one; "Invalid response." for an empty
  // serial number or one without a leading number.
  std::string getTypename();
  // Firmware version a.b.c.d.
  std::string getSwRevision();
  // The same as getSwRevision.
  std::string getVersion();
  // "Unknown" without an exchange.
  std::string getHwRevision();
  // Firmware a.b.c.d or newer.
  bool IsMinFirmwareInstalled(unsigned short a, unsigned short b, unsigned short c, unsigned short d);
  // At most 32 characters.
  std::string getBlockName();
  // At most 32 characters; "" without a lid.
  std::string getLidName();
  // At most 21 characters; the byte 0xB0 as "°".
  std::string getCurrentMixingProgramName();
  // Entries of the chronologic error log.
  unsigned int getNumChronologicErrorLogEntries();
  // One entry's error code.
  unsigned short getChronologicError(unsigned short index);
  // Every entry, index 0 first; a failure discards the partial list.
  std::vector<unsigned short> getChronologicErrors();
  // Component 0 to 12; std::invalid_argument "invalid component id" above.
  unsigned short getErrorByComponent(unsigned short component);
  // 13 entries, components 0 to 12.
  std::vector<unsigned int> getLatestErrorsByComponents();
  // (bytes 8-11, bytes 4-7) of the system error; empty before firmware 3.5.0.0, for a non-zero
  // status word or when both are 0.
  std::optional<std::pair<unsigned int, unsigned int>> getCurrentSystemError();
  // All flags true before firmware 3.5.0.0.
  StepParameterVisibility getProgramStepParameterVisibility(unsigned short programme, unsigned short step);
  // Of a step (wire number) of the current programme; all true before firmware 3.5.0.0.
  StepParameterVisibility getCurrentProgramStepParameterVisibility(unsigned short step);
  // Of the current step; all true before firmware 3.5.0.0.
  StepParameterVisibility getCurrentProgramStepParameterVisibility();

  struct Impl;

private:
  // The message after a strict exchange of command.
  const CMessageMixerCommand& strict(std::uint16_t command);
  std::uint32_t lenient();
  // The u32 at offset of the reply to a lenient exchange of the current message; empty when it failed.
  std::optional<std::uint32_t> lenientU32(int offset);
  std::string readText(std::uint16_t command, int lastIndex, bool degreeSign);
  unsigned short prepareCurrentStep(std::uint16_t command);
  StepParameterVisibility visibilityFlags();
  // Whether steps lies within MAX_PROGRAMME_STEPS; one warning per reported value beyond it and kind.
  bool withinSteps(unsigned int steps, unsigned int reported, const char* what, unsigned int& lastWarned);

  std::unique_ptr<Impl> m_Impl;
};

}  // namespace kx::device::mixer
