#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kx/device/centrifuge/exceptions.hpp"
#include "kx/device/centrifuge/proto_def.hpp"
#include "kx/device/serial/line_sync.hpp"

namespace kx::device::centrifuge {

/// The pauses and the read deadline of an exchange on the legacy line.
struct LegacyLineTimings {
  /// After a request is written, before its reply is read.
  std::chrono::milliseconds reply_delay{75};
  /// After a reply that does not answer the request, before the next attempt.
  std::chrono::milliseconds retry_delay{30};
  /// After a reconnection, before the request is written.
  std::chrono::milliseconds reconnect_delay{50};
  /// For the bytes of one read.
  std::chrono::milliseconds read_deadline{300};
  /// While the line is in doubt (ten read deadlines after its opening or a failed attempt, unless
  /// the late replies were drained before), the silence a reply must be followed by to count as
  /// the answer.
  std::chrono::milliseconds quiet_gap{20};
};

/// The line to a legacy centrifuge behind a USB serial adapter: telegrams on the data lines at
/// 9600 8E1, and a two-wire bus to the adapter's configuration device driven over the modem
/// lines (RTS clock, DTR data out, DSR data in).
class LegacyCentrifugeUsbConnection {
 public:
  /// Opens the port and connects; DeviceConnectionClosed when either fails.
  explicit LegacyCentrifugeUsbConnection(std::string port, LegacyLineTimings timings = {});
  ~LegacyCentrifugeUsbConnection();
  LegacyCentrifugeUsbConnection(const LegacyCentrifugeUsbConnection&) = delete;
  LegacyCentrifugeUsbConnection& operator=(const LegacyCentrifugeUsbConnection&) = delete;

  void openSerialPort();
  void closeSerialPort();
  void flush();
  void setBaudrate(std::int32_t baud);
  bool serialWrite(std::vector<std::uint8_t> telegram);
  /// count bytes within the read deadline (300 ms), or DeviceConnectionClosed.
  std::vector<std::uint8_t> serialRead(std::uint16_t count);
  bool verifyData(const std::vector<std::uint8_t>& telegram);
  void addChecksumAndLength(std::vector<std::uint8_t>& telegram);
  /// One telegram exchange with up to retries + 1 attempts. Input left from earlier exchanges is
  /// drained before each attempt; while the line is in doubt (from its opening or reconnection
  /// and after a failed attempt) a reply followed by more input within the quiet gap is not
  /// taken (the attempt is repeated).
  bool exchangeCommand(std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& response,
                       std::int32_t retries);
  std::string findCorrectProtoDefinition();
  bool connect();
  void reconnect();

  void setSCL(bool level);
  void setSDA(bool level);
  bool getSDA();
  bool getAck();
  void i2cStart();
  void i2cStop();
  bool i2cWriteByte(std::uint8_t value);
  bool writeToI2C(std::uint8_t address, std::uint8_t reg, std::uint8_t value);
  void switchI2cAddress();

  /// The bus address in use (0x41 or 0x20).
  std::uint8_t busAddress() const { return bus_address; }

 private:
  void setLine(int bit, bool level);
  /// Drops the input that waits before a request, as late.
  void drainBeforeRequest();
  bool quietAfterReply();

  int descriptor = -1;
  int modem_descriptor = -1;
  std::uint8_t bus_address = 0x41;
  std::string port_name;
  LegacyLineTimings timings;
  std::mutex line_mutex;
  std::int32_t failure_count = 0;
  std::shared_ptr<ICentrifugeProtoDef> definition;
  serial::LineSync sync;
};

}  // namespace kx::device::centrifuge
