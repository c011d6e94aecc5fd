/*
 * Declares the ICentrifuge implementation for the direct-USB protocol, where every interface call
 * is served through one owned DirectUSBConnection that holds the port and the object pool mapping
 * variable names to record index and offset. The connection type is only forward-declared, so the
 * destructor is declared here and defined where that type is complete, as unique_ptr of an
 * incomplete type requires. Copying is deleted because the object owns its line.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kx/device/centrifuge/centrifuge.hpp"

namespace kx::device::centrifuge {

class DirectUSBConnection;

/// A centrifuge of the direct-USB protocol on a ttyACM port, reached by object-pool variables.
class DirectUSBCentrifugeDevice : public ICentrifuge {
 public:
  /// read_deadline: of each read of the line.
  explicit DirectUSBCentrifugeDevice(const std::string& port,
                                     std::chrono::milliseconds read_deadline = std::chrono::milliseconds(300));
  ~DirectUSBCentrifugeDevice() override;
  DirectUSBCentrifugeDevice(const DirectUSBCentrifugeDevice&) = delete;
  DirectUSBCentrifugeDevice& operator=(const DirectUSBCentrifugeDevice&) = delete;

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

 private:
  // A helper shared by the two speed setters, taking the value, the speed-mode constant of its
  // unit and the name of the variable to write.
  bool set_speed(std::int32_t value, std::int32_t own_mode, const std::string& variable);

  std::unique_ptr<DirectUSBConnection> connection;
};

}  // namespace kx::device::centrifuge
