#pragma once

#include <memory>
#include <string>

#include "kx/device/centrifuge/centrifuge.hpp"

namespace kx::device::centrifuge {

/// Opens the direct-USB implementation for a port whose name contains "ttyACM", the legacy one
/// for every other; their exceptions pass.
std::unique_ptr<ICentrifuge> open_centrifuge(const std::string& port);

/// The entry of the library: owns one implementation and forwards every operation.
class CentrifugeDevice : public ICentrifuge {
 public:
  /// The implementation open_centrifuge selects.
  explicit CentrifugeDevice(const std::string& port);
  /// An implementation opened elsewhere (not null).
  explicit CentrifugeDevice(std::unique_ptr<ICentrifuge> implementation);
  ~CentrifugeDevice() override;
  CentrifugeDevice(const CentrifugeDevice&) = delete;
  CentrifugeDevice& operator=(const CentrifugeDevice&) = delete;

  /// Whether the port is taken as a direct-USB centrifuge.
  static bool is_direct_usb_port(const std::string& port);

  std::string getType() override;
  std::string getDeviceClass() override;
  std::string getTypename() override;
  std::string getSerial() override;
  bool setSerial(const std::string& serial) override;
  std::string getHwRevision() override;
  std::string getSwRevision() override;
  bool isMachineRunning() override;
  bool getErrorStatus() override;
  SpeedPair getSpeed() override;
  std::int32_t getSpeedMode() override;
  SpeedPair getSpeedTarget() override;
  std::int32_t getLidStatus() override;
  bool featureTemperatureEnabled() override;
  double getTemp() override;
  double getTempTarget() override;
  std::chrono::seconds getRuntime() override;
  std::chrono::seconds getRuntimeTarget() override;
  std::chrono::seconds getTotalOperationTime() override;
  bool setRpm(std::int32_t rpm) override;
  bool setRcf(std::int32_t rcf) override;
  bool setRuntime(const std::chrono::seconds& time) override;
  bool setTemp(double temperature) override;
  std::int32_t closeLid() override;
  std::int32_t openLid() override;
  bool startExecution() override;
  bool stopExecution() override;
  std::uint32_t getTotalOperationCycles() override;
  std::vector<ErrorEntry> getLastErrors() override;
  RangeU16 getRPMRange() override;
  RangeU16 getRCFRange() override;
  RuntimeRange getRuntimeRange() override;
  RangeS16 getTemperatureRange() override;
  RangeU16 getRadiusRange() override;
  bool isFastCoolActive() override;
  bool getOpenLedState() override;
  std::int32_t getMachineState() override;

 protected:
  void init_legacy_device(const std::string& port);
  void init_direct_usb_device(const std::string& port);

 private:
  std::unique_ptr<ICentrifuge> implementation;
};

}  // namespace kx::device::centrifuge
