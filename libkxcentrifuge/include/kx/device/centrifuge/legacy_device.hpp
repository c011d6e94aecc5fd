#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kx/device/centrifuge/centrifuge.hpp"
#include "kx/device/centrifuge/legacy_connection.hpp"

namespace kx::device::centrifuge {

/// A centrifuge of the legacy telegram protocol behind a USB serial adapter.
class LegacyCentrifugeDevice : public ICentrifuge {
 public:
  explicit LegacyCentrifugeDevice(const std::string& port, LegacyLineTimings timings = {});
  ~LegacyCentrifugeDevice() override;
  LegacyCentrifugeDevice(const LegacyCentrifugeDevice&) = delete;
  LegacyCentrifugeDevice& operator=(const LegacyCentrifugeDevice&) = delete;

  /// One exchange with up to six attempts, serialised with every other.
  bool exchangeCommand(std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& response);
  void updateProcessValueRanges();
  /// Asks the centrifuge for bit rate code 1 to 5 (9600 to 115200 baud) and follows it.
  bool setBaudrate(std::uint8_t code);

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
  bool exchange(std::vector<std::uint8_t> request, std::vector<std::uint8_t>& reply);
  /// The reply to the two-byte request of command; ProtocolErrorException when none came valid.
  std::vector<std::uint8_t> read(std::uint8_t command);
  /// The status flags, none when the status cannot be read.
  std::optional<std::uint8_t> status();
  /// The status flags; raises like read.
  std::uint8_t read_status();
  /// kLidOpen or kLidClosed, none when the lid cannot be read.
  std::optional<std::int32_t> lid_status();
  bool accepted_exchange(std::vector<std::uint8_t> request);
  bool set_parameter(std::uint8_t id, std::uint8_t kind, std::uint32_t value);
  void refresh_ranges_when_due();

  std::chrono::steady_clock::time_point last_range_refresh{};
  std::chrono::steady_clock::duration refresh_interval = std::chrono::seconds(1);
  RangeU16 rpm_range{};
  RangeU16 rcf_range{};
  RuntimeRange runtime_range{};
  RangeS16 temperature_range{};
  RangeU16 radius_range{};
  std::function<void()> refresher;
  std::unique_ptr<LegacyCentrifugeUsbConnection> connection;
  std::mutex device_mutex;
};

}  // namespace kx::device::centrifuge
