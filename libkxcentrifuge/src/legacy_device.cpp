/*
 * Offers centrifuge readings, settings and commands on top of LegacyCentrifugeUsbConnection. Most
 * getters send a command byte followed by 0x01, then pick fields at fixed byte positions of the
 * reply with byte_at, be16_at or be32_at; through read a failed exchange throws
 * ProtocolErrorException and through field a too-short reply throws FieldMissingException, while
 * text, bool and optional helpers give empty, false or nullopt instead. Setters send command 0x91
 * with a parameter id, a kind and a four-byte value and succeed only on an accepted reply. Process
 * value ranges are cached and refreshed through refresher once refresh_interval has passed.
 */
#include "kx/device/centrifuge/legacy_device.hpp"

#include <cmath>
#include <cstdio>
#include <thread>

#include "kx/device/centrifuge/legacy_connection.hpp"
#include "kx/device/centrifuge/legacy_protocol.hpp"

namespace kx::device::centrifuge {

using legacy::be16_at;
using legacy::be32_at;
using legacy::byte_at;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Command bytes, each the first byte of a request.
constexpr std::uint8_t kStatus = 0x11, kIdentity = 0x41, kHwRevision = 0x42, kSerial = 0x37,
                       kWriteSerial = 0x38, kErrors = 0x47, kCycles = 0x55, kOperationTime = 0x57,
                       kActual = 0x80, kTargets = 0x81, kCorrection = 0x82, kRanges = 0x84,
                       kControl = 0x90, kSetParameter = 0x91, kBitRate = 0x13;

// False also when the reply has no byte at that position.
bool bit(const Bytes& reply, std::size_t position, int number) {
  const auto value = byte_at(reply, position);
  return value && ((*value >> number) & 1) != 0;
}

// e.g. 0x80 gives "0x80"; eight chars hold the four characters and the terminator.
std::string request_name(std::uint8_t command) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%02X", command);
  return name;
}

/// The field of a reply to command; FieldMissingException when the reply ends before it.
template <typename T>
T field(const std::optional<T>& value, std::uint8_t command, std::size_t position) {
  if (!value)
    throw FieldMissingException("the reply to request " + request_name(command) + " holds no field at byte " +
                                std::to_string(position));
  return *value;
}

}  // namespace

// refresher calls updateProcessValueRanges on this object; the connection's constructor opens and
// probes the port and throws when no device connects, so no device object exists without a
// connected line.
LegacyCentrifugeDevice::LegacyCentrifugeDevice(const std::string& port, LegacyLineTimings timings)
    : refresher([this] { updateProcessValueRanges(); }),
      connection(std::make_unique<LegacyCentrifugeUsbConnection>(std::string(port), timings)) {}

LegacyCentrifugeDevice::~LegacyCentrifugeDevice() = default;

// device_mutex serialises whole exchanges, so requests from different threads never interleave; 5
// retries mean up to six attempts, and DeviceConnectionClosed passes through.
bool LegacyCentrifugeDevice::exchangeCommand(Bytes& request, Bytes& response) {
  std::lock_guard<std::mutex> lock(device_mutex);
  return connection->exchangeCommand(request, response, 5);
}

// The request is taken by value because exchangeCommand appends checksum and length to it.
bool LegacyCentrifugeDevice::exchange(Bytes request, Bytes& reply) { return exchangeCommand(request, reply); }

Bytes LegacyCentrifugeDevice::read(std::uint8_t command) {
  Bytes reply;
  if (!exchange({command, 0x01}, reply))
    throw ProtocolErrorException("no valid reply to request " + request_name(command));
  return reply;
}

// nullopt both for a failed exchange and for a reply without byte 1.
std::optional<std::uint8_t> LegacyCentrifugeDevice::status() {
  Bytes reply;
  if (!exchange({kStatus, 0x01}, reply)) return std::nullopt;
  return byte_at(reply, 1);
}

// Throwing counterpart of status.
std::uint8_t LegacyCentrifugeDevice::read_status() {
  return field(byte_at(read(kStatus), 1), kStatus, 1);
}

bool LegacyCentrifugeDevice::accepted_exchange(Bytes request) {
  Bytes reply;
  return exchangeCommand(request, reply) && legacy::accepted(reply);
}

// The value goes out big-endian; e.g. 1500 (0x000005DC) is sent as 00 00 05 DC after id and kind.
bool LegacyCentrifugeDevice::set_parameter(std::uint8_t id, std::uint8_t kind, std::uint32_t value) {
  return accepted_exchange({kSetParameter, 0x07, id, kind, static_cast<std::uint8_t>(value >> 24),
                            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                            static_cast<std::uint8_t>(value)});
}

// The reply layout depends on the protocol family, told apart by length as in the connection's
// probe: 34 bytes give six characters from byte 19, 11 bytes four from byte 2; a failed exchange
// or another length gives an empty string.
std::string LegacyCentrifugeDevice::getType() {
  Bytes reply;
  if (!exchange({kIdentity, 0x01}, reply)) return {};
  if (reply.size() == 34) return legacy::text_at(reply, 19, 6).value_or("");
  if (reply.size() == 11) return legacy::text_at(reply, 2, 4).value_or("");
  return {};
}

// Same identity reply as getType; the revision is four characters at byte 26 or three at byte 7.
std::string LegacyCentrifugeDevice::getSwRevision() {
  Bytes reply;
  if (!exchange({kIdentity, 0x01}, reply)) return {};
  if (reply.size() == 34) return legacy::text_at(reply, 26, 4).value_or("");
  if (reply.size() == 11) return legacy::text_at(reply, 7, 3).value_or("");
  return {};
}

std::string LegacyCentrifugeDevice::getHwRevision() {
  Bytes reply;
  if (!exchange({kHwRevision, 0x01}, reply)) return {};
  const auto value = byte_at(reply, 1);
  // Decimal text of byte 1, e.g. 0x0C gives "12".
  return value ? std::to_string(*value) : std::string();
}

std::string LegacyCentrifugeDevice::getSerial() {
  Bytes reply;
  if (!exchange({kSerial, 0x01}, reply)) return {};
  // Twelve characters from byte 1.
  return legacy::text_at(reply, 1, 12).value_or("");
}

// Reads the current serial before writing so it can be written back if the device refuses the new
// one. When the write exchange itself failed nothing is restored; the outcome of restoring is
// ignored and false is returned either way.
bool LegacyCentrifugeDevice::setSerial(const std::string& serial) {
  if (serial.size() != 12) return false;
  const std::string previous = getSerial();
  const auto write = [this](const std::string& text) {
    Bytes request{kWriteSerial, 0x0D};
    request.insert(request.end(), text.begin(), text.end());
    Bytes reply;
    const bool exchanged = exchangeCommand(request, reply);
    return std::make_pair(exchanged, exchanged && legacy::accepted(reply));
  };
  const auto [exchanged, accepted] = write(serial);
  if (accepted) return true;
  // Restore what was there, but never write a malformed serial.
  if (exchanged && previous.size() == 12) write(previous);
  return false;
}

std::string LegacyCentrifugeDevice::getDeviceClass() {
  const std::string type = getType();
  // Any other type, including the empty one of a failed identity request, counts as micro.
  return type == "009520" || type == "009528" ? "multi-purpose" : "micro";
}

std::string LegacyCentrifugeDevice::getTypename() {
  const std::string type = getType();
  if (type == "009272") return "Centrifuge 9282 R";
  if (type == "009273") return "Centrifuge 9289 R";
  if (type == "009520") return "Centrifuge 9587 R";
  if (type == "009528") return "Centrifuge 9547 R";
  if (type == "009275" || type == "009285") return "Centrifuge 9281 R";
  if (type == "009281") return "Centrifuge 9267";
  if (type == "009280") return "Centrifuge 9267 R";
  return "unknown type";
}

// Also true when the type could not be read.
bool LegacyCentrifugeDevice::featureTemperatureEnabled() { return getType() != "009281"; }

// Bit 7 of the status byte; getErrorStatus reads bit 6, and both throw when the status cannot be
// read.
bool LegacyCentrifugeDevice::isMachineRunning() { return ((read_status() >> 7) & 1) != 0; }

bool LegacyCentrifugeDevice::getErrorStatus() { return ((read_status() >> 6) & 1) != 0; }

// Two big-endian 16-bit values at bytes 1 and 3 of the actual-values reply; getSpeedTarget reads
// its pair from bytes 2 and 4 of the targets reply.
SpeedPair LegacyCentrifugeDevice::getSpeed() {
  const Bytes reply = read(kActual);
  return {field(be16_at(reply, 1), kActual, 1), field(be16_at(reply, 3), kActual, 3)};
}

SpeedPair LegacyCentrifugeDevice::getSpeedTarget() {
  const Bytes reply = read(kTargets);
  return {field(be16_at(reply, 2), kTargets, 2), field(be16_at(reply, 4), kTargets, 4)};
}

// Bit 0 of byte 16 set means RCF mode.
std::int32_t LegacyCentrifugeDevice::getSpeedMode() {
  return (field(byte_at(read(kActual), 16), kActual, 16) & 0x01) ? kModeRcf : kModeRpm;
}

// Non-throwing lid read for openLid and closeLid; nullopt when the exchange fails or byte 16 is
// missing.
std::optional<std::int32_t> LegacyCentrifugeDevice::lid_status() {
  Bytes reply;
  if (!exchange({kActual, 0x01}, reply)) return std::nullopt;
  const auto flags = byte_at(reply, 16);
  if (!flags) return std::nullopt;
  return (*flags & 0x80) ? kLidOpen : kLidClosed;
}

std::int32_t LegacyCentrifugeDevice::getLidStatus() {
  return (field(byte_at(read(kActual), 16), kActual, 16) & 0x80) ? kLidOpen : kLidClosed;
}

// Bit 4 of byte 15; getOpenLedState reports on while bit 2 of that byte is clear.
bool LegacyCentrifugeDevice::isFastCoolActive() {
  return ((field(byte_at(read(kActual), 15), kActual, 15) >> 4) & 1) != 0;
}

bool LegacyCentrifugeDevice::getOpenLedState() {
  return ((field(byte_at(read(kActual), 15), kActual, 15) >> 2) & 1) == 0;
}

// Running comes from the status request; otherwise byte 25 of the actual values decides: 0–5 idle,
// 6–10 finished, higher unknown, e.g. 7 gives finished.
std::int32_t LegacyCentrifugeDevice::getMachineState() {
  if (isMachineRunning()) return kStateRunning;
  const std::uint8_t code = field(byte_at(read(kActual), 25), kActual, 25);
  if (code <= 5) return kStateIdle;
  if (code <= 10) return kStateFinished;
  return kStateUnknown;
}

// Whole degrees as a signed 16-bit value from byte 9, e.g. 0xFFFB reads as -5. Only type 009272
// with software 02.2 is corrected: when the signed value at byte 8 of the correction reply is
// below -5, one degree is subtracted. Each call then sends two identity requests, and a failed
// correction exchange keeps the raw value.
double LegacyCentrifugeDevice::getTemp() {
  double temperature = static_cast<std::int16_t>(field(be16_at(read(kActual), 9), kActual, 9));
  if (getType() == "009272" && getSwRevision() == "02.2") {
    Bytes correction;
    if (exchange({kCorrection, 0x01}, correction)) {
      const auto value = be16_at(correction, 8);
      if (value && static_cast<std::int16_t>(*value) < -5) temperature -= 1.0;
    }
  }
  return temperature;
}

double LegacyCentrifugeDevice::getTempTarget() {
  return static_cast<std::int16_t>(field(be16_at(read(kTargets), 10), kTargets, 10));
}

// Zero while not running, without asking for the runtime.
std::chrono::seconds LegacyCentrifugeDevice::getRuntime() {
  if (!isMachineRunning()) return std::chrono::seconds(0);
  return std::chrono::seconds(field(be32_at(read(kActual), 5), kActual, 5));
}

// Bit 7 of byte 15 of the actual values means no limit; a failed read of those falls through to
// the targets, where 0 also means no limit.
std::chrono::seconds LegacyCentrifugeDevice::getRuntimeTarget() {
  Bytes actual;
  if (exchange({kActual, 0x01}, actual) && bit(actual, 15, 7)) return kNoTimeLimit;
  const std::uint32_t raw = field(be32_at(read(kTargets), 6), kTargets, 6);
  return raw == 0 ? kNoTimeLimit : std::chrono::seconds(raw);
}

std::chrono::seconds LegacyCentrifugeDevice::getTotalOperationTime() {
  return std::chrono::seconds(field(be32_at(read(kOperationTime), 2), kOperationTime, 2));
}

std::uint32_t LegacyCentrifugeDevice::getTotalOperationCycles() {
  return field(be32_at(read(kCycles), 1), kCycles, 1);
}

// Type 009528 and a failed exchange give an empty list. Three-byte entries start at byte 1 and
// must end before the last byte: a 10-byte reply yields bytes 1–3 and 4–6, and bytes 7–9 are not
// read. The size check keeps size() - 4 from wrapping for replies under four bytes.
std::vector<ErrorEntry> LegacyCentrifugeDevice::getLastErrors() {
  if (getType() == "009528") return {};
  Bytes reply;
  if (!exchange({kErrors, 0x01}, reply)) return {};
  std::vector<ErrorEntry> entries;
  for (std::size_t i = 1; reply.size() >= 4 && i <= reply.size() - 4; i += 3)
    entries.push_back({reply[i], reply[i + 1], reply[i + 2]});
  return entries;
}

// Parameter ids and kinds are fixed: speed id 1 kind 4, RCF id 2 kind 4, runtime id 3 kind 6,
// temperature id 4 kind 1; values out of range are refused without sending.
bool LegacyCentrifugeDevice::setRpm(std::int32_t rpm) {
  if (rpm < 0 || rpm > 65535) return false;
  return set_parameter(0x01, 0x04, static_cast<std::uint32_t>(rpm));
}

bool LegacyCentrifugeDevice::setRcf(std::int32_t rcf) {
  if (rcf < 0 || rcf > 65535) return false;
  return set_parameter(0x02, 0x04, static_cast<std::uint32_t>(rcf));
}

bool LegacyCentrifugeDevice::setRuntime(const std::chrono::seconds& time) {
  // The runtime must fit an unsigned 32-bit value.
  if (time.count() < 0 || time.count() > 4294967295LL) return false;
  return set_parameter(0x03, 0x06, static_cast<std::uint32_t>(time.count()));
}

bool LegacyCentrifugeDevice::setTemp(double temperature) {
  if (!(temperature > -129.0 && temperature < 128.0)) return false;  // NaN refused too
  // Truncates toward zero before narrowing, e.g. -4.7 becomes -4 and goes out as 0xFC; the bounds
  // above keep every truncated value within -128 to 127.
  const auto value = static_cast<std::int8_t>(static_cast<int>(temperature));
  return set_parameter(0x04, 0x01, static_cast<std::uint8_t>(value));
}

// kLidAlready sends nothing, kLidFailed means no valid reply arrived, kLidRefused a reply that was
// not accepted; closeLid follows the same scheme with 0x80.
std::int32_t LegacyCentrifugeDevice::openLid() {
  // A lid status that cannot be read sends the command.
  if (lid_status() == kLidOpen) return kLidAlready;
  Bytes reply;
  if (!exchange({kControl, 0x02, 0x40}, reply)) return kLidFailed;
  return legacy::accepted(reply) ? kLidDone : kLidRefused;
}

std::int32_t LegacyCentrifugeDevice::closeLid() {
  if (lid_status() == kLidClosed) return kLidAlready;
  Bytes reply;
  if (!exchange({kControl, 0x02, 0x80}, reply)) return kLidFailed;
  return legacy::accepted(reply) ? kLidDone : kLidRefused;
}

// Up to three tries; each needs a readable status without the error bit and a machine not yet
// running, so if it runs by the next try false is returned. A failed exchange goes on to the next
// try, and an accepted reply counts only if the status shows running 10 ms later.
bool LegacyCentrifugeDevice::startExecution() {
  // A status that cannot be read counts as an error before the start and as not running after it.
  const auto running = [this] {
    const std::optional<std::uint8_t> flags = status();
    return flags && ((*flags >> 7) & 1) != 0;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<std::uint8_t> flags = status();
    if (!flags || ((*flags >> 6) & 1) != 0) return false;
    if (running()) return false;
    Bytes reply;
    if (!exchange({kControl, 0x02, 0x10}, reply)) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (legacy::accepted(reply) && running()) return true;
  }
  return false;
}

// Sends the stop command only when the status is readable and shows running; otherwise false
// without a command.
bool LegacyCentrifugeDevice::stopExecution() {
  const std::optional<std::uint8_t> flags = status();
  if (!flags || ((*flags >> 7) & 1) == 0) return false;
  return accepted_exchange({kControl, 0x02, 0x20});
}

// Each range is replaced only when both bounds lie inside the reply, so a short or failed reply
// keeps earlier values. Layout: RPM at 2–5, RCF at 6–9, runtime as two 32-bit values at 10 and 14,
// signed temperature at 18 and 20, radius at 22–25.
void LegacyCentrifugeDevice::updateProcessValueRanges() {
  Bytes reply;
  if (!exchange({kRanges, 0x01}, reply)) return;
  const auto u16_range = [&reply](std::size_t at, RangeU16& range) {
    const auto low = be16_at(reply, at), high = be16_at(reply, at + 2);
    if (low && high) range = {*low, *high};
  };
  u16_range(2, rpm_range);
  u16_range(6, rcf_range);
  const auto time_low = be32_at(reply, 10), time_high = be32_at(reply, 14);
  if (time_low && time_high)
    runtime_range = {std::chrono::seconds(static_cast<std::int32_t>(*time_low)),
                     std::chrono::seconds(static_cast<std::int32_t>(*time_high))};
  const auto temp_low = be16_at(reply, 18), temp_high = be16_at(reply, 20);
  if (temp_low && temp_high)
    temperature_range = {static_cast<std::int16_t>(*temp_low), static_cast<std::int16_t>(*temp_high)};
  u16_range(22, radius_range);
}

// Refreshes once more than refresh_interval has passed; the time stamp is taken after refresher
// returns and is set even when its exchange failed, so a failed refresh waits a full interval
// before the next one.
void LegacyCentrifugeDevice::refresh_ranges_when_due() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_range_refresh > refresh_interval) {
    refresher();
    last_range_refresh = std::chrono::steady_clock::now();
  }
}

// Each range getter may send a ranges request before returning the cached value.
RangeU16 LegacyCentrifugeDevice::getRPMRange() {
  refresh_ranges_when_due();
  return rpm_range;
}
RangeU16 LegacyCentrifugeDevice::getRCFRange() {
  refresh_ranges_when_due();
  return rcf_range;
}
RuntimeRange LegacyCentrifugeDevice::getRuntimeRange() {
  refresh_ranges_when_due();
  return runtime_range;
}
RangeS16 LegacyCentrifugeDevice::getTemperatureRange() {
  refresh_ranges_when_due();
  return temperature_range;
}
RangeU16 LegacyCentrifugeDevice::getRadiusRange() {
  refresh_ranges_when_due();
  return radius_range;
}

// Codes 1–5 select 9600 to 115200, e.g. 3 gives 38400; the port switches only after the device
// accepted the new rate on the old one.
bool LegacyCentrifugeDevice::setBaudrate(std::uint8_t code) {
  static constexpr std::int32_t kRates[] = {9600, 19200, 38400, 57600, 115200};
  if (code < 1 || code > 5) return false;
  if (!accepted_exchange({kBitRate, 0x02, code})) return false;
  connection->setBaudrate(kRates[code - 1]);
  return true;
}

}  // namespace kx::device::centrifuge
