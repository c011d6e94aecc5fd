/*
 * Speaks the shaker's line protocol over a SerialConnection. Each operation builds one command
 * line, and transact sends it and reads back the device's echo and, for a query, one reply line,
 * all under the link's mutex and within one time-out. sendQuery splits the reply into an exact
 * number of fields, and Reply converts them either strictly, throwing with the raw line, or as
 * Field values that keep bad text. While the link's sync object is not in step, transact skips
 * stray lines and repeats an exchange whose echo comes twice. The constructor opens the port and
 * proves the device answers with one RI.
 */
#include "serial_shaker.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "kx/device/shaker/exceptions.hpp"
#include "kx/device/shaker/protocol.hpp"

namespace kx::device::shaker {

namespace {

constexpr char blank = ' ';
constexpr char tab = '\t';
// A profile or step of 255 is not sent: clearProfile and startStopProfile leave that argument off
// instead.
constexpr std::uint8_t omitted = 255;
/// How long after its opening or a failed exchange the line is in doubt, in time-outs: it covers
/// the latest answer a shaker sends (10 s after its command at the service's 1 s time-out).
constexpr int doubt_bound_timeouts = 12;
/// In doubt, how long beyond twice the turnaround after an answer a second copy of it is waited for.
constexpr std::chrono::milliseconds settle_window{20};

// A bad Field keeps the field's raw text for the caller.
template <typename T>
Field<T> fieldOf(const std::optional<T>& value, const std::string& text) {
  if (value) return Field<T>(*value);
  return Field<T>::bad(text);
}

// An enumeration value as its number.
std::string numberOf(std::uint16_t number) { return std::to_string(number); }

}  // namespace

// The whole line is kept for error messages and the fields for conversion.
Reply::Reply(std::string line_, std::vector<std::string> fields_)
    : line(std::move(line_)), fields(std::move(fields_)) {}

// Every strict conversion below throws this std::runtime_error naming the raw line; an index past
// the fields throws std::out_of_range from at instead.
void Reply::fail() const { throw std::runtime_error("Reply could not parsed successfully: " + line); }

std::uint32_t Reply::unsignedAt(std::size_t index) const {
  const auto value = readUnsigned(fields.at(index));
  if (!value) fail();
  return *value;
}

std::int32_t Reply::signedAt(std::size_t index) const {
  const auto value = readSigned(fields.at(index));
  if (!value) fail();
  return *value;
}

std::uint8_t Reply::byteAt(std::size_t index) const {
  const auto value = readByte(fields.at(index));
  if (!value) fail();
  return *value;
}

bool Reply::flagAt(std::size_t index) const {
  const auto value = readFlag(fields.at(index));
  if (!value) fail();
  return *value;
}

float Reply::floatAt(std::size_t index) const {
  const auto value = readFloat(fields.at(index));
  if (!value) fail();
  return *value;
}

// The Field accessors never throw on bad text, because the Field carries the raw field; a missing
// index still throws.
Field<std::uint32_t> Reply::unsignedFieldAt(std::size_t index) const {
  return fieldOf(readUnsigned(fields.at(index)), fields.at(index));
}

Field<std::uint8_t> Reply::byteFieldAt(std::size_t index) const {
  return fieldOf(readByte(fields.at(index)), fields.at(index));
}

Field<bool> Reply::flagFieldAt(std::size_t index) const {
  return fieldOf(readFlag(fields.at(index)), fields.at(index));
}

Field<float> Reply::floatFieldAt(std::size_t index) const {
  return fieldOf(readFloat(fields.at(index)), fields.at(index));
}

char Reply::characterAt(std::size_t index) const { return readCharacter(fields.at(index)); }

// The returned reference lives only as long as this Reply.
const std::string& Reply::textAt(std::size_t index) const { return fields.at(index); }

SerialLink::SerialLink(std::chrono::milliseconds doubt_bound) : sync(doubt_bound, settle_window) {}

SerialShaker::SerialShaker(const std::string& port, std::chrono::milliseconds timeout_)
    : link(std::make_unique<SerialLink>(doubt_bound_timeouts * timeout_)), timeout(timeout_) {
  // Opens at 9600 baud, with software flow control, 8N1, and the line's own time-out equal to the
  // exchange time-out. The RI that follows throws if the device does not answer, so a silent port
  // never yields an object.
  link->connection.open(port, 9600, SerialConnection::flow_control::software, SerialConnection::stop_bits::one,
                        SerialConnection::parity::none, 8, boost::posix_time::milliseconds(timeout.count()));
  (void)getSoftwareVersion();
}

SerialShaker::~SerialShaker() = default;

std::string SerialShaker::transact(const std::string& command, bool query) {
  // The mutex is held across the drain, write, reads and any repeat, so exchanges from different
  // threads never interleave on the line.
  std::lock_guard<std::mutex> lock(link->mutex);
  // One deadline covers the whole exchange, so a repeat gets only what is left: a 1000 ms time-out
  // with 700 ms spent leaves 300 ms.
  const SerialConnection::Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto& sync = link->sync;
  // Lines or bytes of a late answer came: it counts once, whatever the number of its lines.
  bool late_seen = false;
  try {
    while (true) {
      // Bytes before the request answer none of this exchange. On a line in step they show that
      // it is not: the exchange is made in doubt.
      if (link->connection.drain() > 0) {
        if (sync.in_step()) sync.failed();
        late_seen = true;
      }
      link->connection.write(command, deadline);
      // Turnaround is timed from the end of the write, so the drain and the write are not counted
      // in it.
      const auto written = std::chrono::steady_clock::now();
      // Read after the drain, which may just have put the line in doubt, so that this exchange
      // already takes the doubtful path.
      const bool in_step = sync.in_step();
      std::string answer = in_step ? answerInStep(command, query, deadline)
                                   : answerAfterResync(command, query, deadline, late_seen);
      const auto took = std::chrono::steady_clock::now() - written;
      // Turnaround is a decaying maximum: a slower exchange raises it at once, while a faster one
      // lowers it by at most an eighth. For example, 80 ms then 30 ms gives 70 ms, and 80 ms then
      // 100 ms gives 100 ms.
      link->turnaround = std::max<std::chrono::steady_clock::duration>(took, link->turnaround - link->turnaround / 8);
      if (in_step) return answer;
      // In doubt any line may still be answered for an earlier request or opener, right before
      // or after the device's own answer: a second copy within twice the turnaround and the
      // window means that one of the two is late, and as which one cannot be told, the exchange
      // is made again, the late one now past.
      const SerialConnection::Deadline settle =
          std::min(deadline, std::chrono::steady_clock::now() + 2 * link->turnaround + sync.quiet_wanted());
      // On a repeat the command is written again in the next pass, so the device receives it once
      // more; the drain at the start of that pass takes the rest of the copy's reply.
      if (echoedAgain(command, settle, late_seen)) {
        late_seen = true;
        continue;
      }
      // sync hears that late lines were cleared only from an exchange that saw some, and before
      // took_reply.
      if (late_seen) sync.drained();
      // Bytes of a line still coming keep the line in doubt; the next exchange drains them.
      if (!link->connection.inputWaiting()) sync.took_reply();
      return answer;
    }
  } catch (...) {
    // Any exception, whether a bad echo, a bad reply or a time-out, leaves the line in doubt for
    // the next exchange, after any late lines seen are reported as drained.
    if (late_seen) sync.drained();
    sync.failed();
    throw;
  }
}

std::string SerialShaker::answerInStep(const std::string& command, bool query, SerialConnection::Deadline deadline) {
  // read_until keeps its delimiter, so the echo must equal the whole command including its CR.
  // While in step, any other line throws at once instead of being skipped.
  const std::string echo = link->connection.read_until("\r", deadline);
  if (echo != command) throw std::runtime_error("Unexpected echo: " + echo);
  // The reply keeps its CR LF, which splitReply trims as whitespace.
  return query ? link->connection.read_until("\r\n", deadline) : std::string();
}

// Used while in doubt: every line other than the command counts as a stray answer and is skipped,
// each one setting passed_over. The first matching echo is taken, and the reply is read as in
// step.
std::string SerialShaker::answerAfterResync(const std::string& command, bool query,
                                            SerialConnection::Deadline deadline, bool& passed_over) {
  // Kept only to name the wrong line if the deadline passes without the echo.
  std::string first_other;
  while (true) {
    std::string echo;
    try {
      echo = nextLine(deadline);
    } catch (const DeviceConnectionClosed&) {
      // No echo by the deadline: the line that came in its place was the wrong one.
      if (!first_other.empty() && std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("Unexpected echo: " + first_other);
      // Before the deadline the failure is the line's own and keeps its type.
      throw;
    }
    if (echo == command) return query ? link->connection.read_until("\r\n", deadline) : std::string();
    if (first_other.empty()) first_other = echo;
    passed_over = true;
  }
}

// Looks until settle for another copy of the command's echo, skipping and flagging any other line.
// Only a time-out at or after settle counts as quiet and returns false.
bool SerialShaker::echoedAgain(const std::string& command, SerialConnection::Deadline settle, bool& passed_over) {
  try {
    while (true) {
      if (nextLine(settle) == command) return true;
      passed_over = true;
    }
  } catch (const DeviceConnectionClosed&) {
    // The settle ended quiet; a line that failed before it is the line's failure.
    if (std::chrono::steady_clock::now() < settle) throw;
    return false;
  }
}

// Example: buffered "x\r\nRV\r" reads as "x\r", then as "\nRV\r" trimmed to "RV\r", which equals
// the command line for RV.
std::string SerialShaker::nextLine(SerialConnection::Deadline deadline) {
  std::string line = link->connection.read_until("\r", deadline);
  // The LF that ended an earlier reply line is no part of the next line.
  line.erase(0, line.find_first_not_of('\n'));
  return line;
}

// A command gets back only its echo, and the empty answer is dropped.
void SerialShaker::sendCommand(const std::string& mnemonic, const std::vector<std::string>& arguments) {
  (void)transact(buildCommandLine(mnemonic, arguments), false);
}

// The field count must match exactly. Because splitReply drops empty pieces, a reply missing a
// value or holding an extra one throws std::runtime_error with the raw line before any field is
// converted.
Reply SerialShaker::sendQuery(const std::string& mnemonic, const std::vector<std::string>& arguments,
                              char separator, std::size_t count) {
  std::string line = transact(buildCommandLine(mnemonic, arguments), true);
  auto fields = splitReply(line, separator);
  if (fields.size() != count) throw std::runtime_error("Reply could not parsed successfully: " + line);
  return Reply(std::move(line), std::move(fields));
}

// One blank-separated field, read strictly: a non-number or a value beyond 32 bits throws.
std::uint32_t SerialShaker::queryUnsigned(const std::string& mnemonic) {
  return sendQuery(mnemonic, {}, blank, 1).unsignedAt(0);
}

// Six tab-separated fields: an unsigned, three floats and two flags. Each becomes a Field, so one
// bad value reaches the caller as its text while the others still convert.
Readings SerialShaker::queryReadings(const std::string& mnemonic) {
  const Reply reply = sendQuery(mnemonic, {}, tab, 6);
  return {reply.unsignedFieldAt(0), reply.floatFieldAt(1), reply.floatFieldAt(2),
          reply.floatFieldAt(3),    reply.flagFieldAt(4),  reply.flagFieldAt(5)};
}

// Two strict unsigned fields; the separator is chosen per query at the end of the file.
CountPair SerialShaker::queryPair(const std::string& mnemonic, char separator) {
  const Reply reply = sendQuery(mnemonic, {}, separator, 2);
  return {reply.unsignedAt(0), reply.unsignedAt(1)};
}

// Floats go out with one decimal, so 37 becomes "CT 37.0\r".
void SerialShaker::setTemperatureSetpoint(float value) { sendCommand("CT", {formatFloat(value)}); }
void SerialShaker::setSpeedSetpoint(std::uint32_t value) { sendCommand("CS", {formatUnsigned(value)}); }
void SerialShaker::setCO2Setpoint(float value) { sendCommand("CC", {formatFloat(value)}); }
void SerialShaker::setRelativeHumidity(float value) { sendCommand("CH", {formatFloat(value)}); }
void SerialShaker::setGrowLampState(bool on) { sendCommand("CL", {formatFlag(on)}); }
void SerialShaker::setUVLampState(bool on) { sendCommand("CU", {formatFlag(on)}); }
// The flag is sent inverted, so enabling writes "=C 0" and disabling writes "=C 1". =K below does
// the same, but =M goes out as given.
void SerialShaker::enableTemperatureControlMode(bool enable) { sendCommand("=C", {formatFlag(!enable)}); }
void SerialShaker::enableCoolTestMode(bool enable) { sendCommand("=K", {formatFlag(!enable)}); }
void SerialShaker::enableAgitationMotorControl(bool enable) { sendCommand("=M", {formatFlag(enable)}); }
void SerialShaker::setTemperatureRTDCalibration(std::uint32_t value) { sendCommand("=B", {formatUnsigned(value)}); }
void SerialShaker::setCondenserValveRange(std::uint32_t value) { sendCommand("=G", {formatUnsigned(value)}); }
void SerialShaker::setCondenserValveMin(std::uint32_t value) { sendCommand("=H", {formatUnsigned(value)}); }
void SerialShaker::setTemperatureIGain(std::uint32_t value) { sendCommand("=I", {formatUnsigned(value)}); }
void SerialShaker::setCompressorOnOffsetValue(std::uint32_t value) { sendCommand("=J", {formatUnsigned(value)}); }
void SerialShaker::setCompressorOffOffsetValue(std::uint32_t value) { sendCommand("=L", {formatUnsigned(value)}); }
void SerialShaker::setTalkInterval(std::uint32_t value) { sendCommand("=N", {formatUnsigned(value)}); }
void SerialShaker::setCompressorOffTimer(std::uint32_t value) { sendCommand("=O", {formatUnsigned(value)}); }
void SerialShaker::setTemperaturePGain(std::uint32_t value) { sendCommand("=P", {formatUnsigned(value)}); }
void SerialShaker::setHeatOutputDutyCycleTime(std::uint32_t value) { sendCommand("=Q", {formatUnsigned(value)}); }
void SerialShaker::setTachometerCalibrationValue(std::uint32_t value) { sendCommand("=U", {formatUnsigned(value)}); }
void SerialShaker::setTipSwitchCount(std::uint32_t value) { sendCommand("=Y", {formatUnsigned(value)}); }
void SerialShaker::setTipSwitchSampleTime(std::uint32_t value) { sendCommand("=Z", {formatUnsigned(value)}); }
// The 16-bit value is widened and sent as plain decimal.
void SerialShaker::setValvePositionStepperMotor(std::uint16_t value) { sendCommand("=V", {formatUnsigned(value)}); }
// The enumeration goes out as its numeric value.
void SerialShaker::setShakerMotorDirection(MOTOR_DIRECTION direction) {
  sendCommand("=W", {numberOf(static_cast<std::uint16_t>(direction))});
}
// Both clears send the fixed argument 1.
void SerialShaker::clearE2InitParameter() { sendCommand("=2", {"1"}); }
void SerialShaker::clearFirst256BytesOfE2Memory() { sendCommand("=E", {"1"}); }
// TW alone saves the value, and TW with argument 1 clears it.
void SerialShaker::saveTemperatureCalibrationValue() { sendCommand("TW"); }
void SerialShaker::clearTemperatureCalibrationValue() { sendCommand("TW", {"1"}); }
// formatText throws std::invalid_argument for a CR, LF or NUL before transact runs, so the line is
// not touched.
void SerialShaker::setSerialNumber(const std::string& serial) { sendCommand("CN", {formatText(serial)}); }

// The seven bytes go out in the structure's order, each as a decimal from 0 to 255.
void SerialShaker::setDateAndTime(const DateAndTime& value) {
  const auto& [a, b, c, d, e, f, g] = value;
  sendCommand("=D", {formatByte(a), formatByte(b), formatByte(c), formatByte(d), formatByte(e), formatByte(f),
                     formatByte(g)});
}

// Example: (2, 255) sends "PC 2\r" and (2, 3) sends "PC 2 3\r".
void SerialShaker::clearProfile(std::uint8_t profile, std::uint8_t step) {
  if (step == omitted)
    sendCommand("PC", {formatByte(profile)});
  else
    sendCommand("PC", {formatByte(profile), formatByte(step)});
}

// A profile of 255 sends a bare "PS\r" whatever the step; otherwise a step of 255 is left off.
void SerialShaker::startStopProfile(std::uint8_t profile, std::uint8_t step) {
  if (profile == omitted)
    sendCommand("PS");
  else if (step == omitted)
    sendCommand("PS", {formatByte(profile)});
  else
    sendCommand("PS", {formatByte(profile), formatByte(step)});
}

// Nine arguments, with floats at one decimal and flags as 0 or 1; getProfileStep reads them back
// in this order.
void SerialShaker::writeProfileStep(std::uint8_t profile, std::uint8_t step, float firstValue,
                                    std::uint32_t unsignedValue, float secondValue, std::uint8_t hours,
                                    std::uint8_t minutes, bool firstFlag, bool secondFlag) {
  sendCommand("PW", {formatByte(profile), formatByte(step), formatFloat(firstValue), formatUnsigned(unsignedValue),
                     formatFloat(secondValue), formatByte(hours), formatByte(minutes), formatFlag(firstFlag),
                     formatFlag(secondFlag)});
}

// Each getter reads one strict unsigned field, so a reply that is no number of 0 to 4294967295
// throws.
std::uint32_t SerialShaker::getAgitationSpeed() { return queryUnsigned("TA"); }
std::uint32_t SerialShaker::getTemperatureCalibrationValue() { return queryUnsigned("TR"); }
std::uint32_t SerialShaker::getTemperatureRTDCalibration() { return queryUnsigned("?B"); }
std::uint32_t SerialShaker::getCondenserValveRange() { return queryUnsigned("?G"); }
std::uint32_t SerialShaker::getCondenserValveMin() { return queryUnsigned("?H"); }
std::uint32_t SerialShaker::getTemperatureIGain() { return queryUnsigned("?I"); }
std::uint32_t SerialShaker::getCompressorOnOffsetValue() { return queryUnsigned("?J"); }
std::uint32_t SerialShaker::getCompressorOffOffsetValue() { return queryUnsigned("?L"); }
std::uint32_t SerialShaker::getCompressorOffTimer() { return queryUnsigned("?O"); }
std::uint32_t SerialShaker::getTemperaturePGain() { return queryUnsigned("?P"); }
std::uint32_t SerialShaker::getHeatOutputDutyCycleTime() { return queryUnsigned("?Q"); }
std::uint32_t SerialShaker::getThermocoupleTemperature() { return queryUnsigned("?S"); }
std::uint32_t SerialShaker::getThermocoupleRawCount() { return queryUnsigned("?T"); }
std::uint32_t SerialShaker::getTachometerCalibrationValue() { return queryUnsigned("?U"); }
std::uint32_t SerialShaker::getValvePositionStepperMotor() { return queryUnsigned("?V"); }
std::uint32_t SerialShaker::getTipSwitchCount() { return queryUnsigned("?Y"); }
std::uint32_t SerialShaker::getTipSwitchSampleTime() { return queryUnsigned("?Z"); }
// byteAt keeps the low eight bits, so a reply of 300 reads as 44.
std::uint8_t SerialShaker::getDipswitchSettings() { return sendQuery("?F", {}, blank, 1).byteAt(0); }
bool SerialShaker::getTemperatureControlMode() { return sendQuery("?C", {}, blank, 1).flagAt(0); }

// The channel goes out as its numeric value, and the reply is one strict unsigned field.
std::uint32_t SerialShaker::getAnalogInputs(ANALOG_INPUT_CHANNEL channel) {
  return sendQuery("TN", {numberOf(static_cast<std::uint16_t>(channel))}, blank, 1).unsignedAt(0);
}

std::uint32_t SerialShaker::getTemperatureAD(CHANNEL channel) {
  return sendQuery("TD", {numberOf(static_cast<std::uint16_t>(channel))}, blank, 1).unsignedAt(0);
}

std::uint32_t SerialShaker::getDigitalInput(CHANNEL channel) {
  return sendQuery("TI", {numberOf(static_cast<std::uint16_t>(channel))}, blank, 1).unsignedAt(0);
}

// The reply flag is negated, so a reply of 0 returns true and any other number returns false; the
// same holds for the next two.
bool SerialShaker::enableAgitationMotor(bool enable) {
  return !sendQuery("TM", {formatFlag(enable)}, blank, 1).flagAt(0);
}

bool SerialShaker::setDigitalOutputChannel(CHANNEL channel, std::uint32_t value) {
  return !sendQuery("TP", {numberOf(static_cast<std::uint16_t>(channel)), formatUnsigned(value)}, blank, 1)
              .flagAt(0);
}

bool SerialShaker::enableSelfTestMode() {
  return !sendQuery("TE", {formatUnsigned(SELF_TEST_ACCESS_NUMBER)}, blank, 1).flagAt(0);
}

// formatCharacter throws std::invalid_argument for CR, LF or NUL before sending; of each of the
// two reply fields only the first character is kept.
std::pair<char, char> SerialShaker::testSPICommunication(char probe) {
  const Reply reply = sendQuery("TS", {formatCharacter(probe)}, blank, 2);
  return {reply.characterAt(0), reply.characterAt(1)};
}

Readings SerialShaker::getSetpointValues() { return queryReadings("RS"); }
Readings SerialShaker::getMeasuredValues() { return queryReadings("RV"); }

// Three Fields, so a bad value comes back as text instead of throwing.
ProfileMode SerialShaker::getCurrentProfileMode() {
  const Reply reply = sendQuery("PM", {}, blank, 3);
  return {reply.flagFieldAt(0), reply.byteFieldAt(1), reply.byteFieldAt(2)};
}

// Nine fields whose types follow the order writeProfileStep sends.
ProfileStep SerialShaker::getProfileStep(std::uint8_t profile, std::uint8_t step) {
  const Reply reply = sendQuery("PR", {formatByte(profile), formatByte(step)}, blank, 9);
  return {reply.byteFieldAt(0),  reply.byteFieldAt(1),  reply.floatFieldAt(2),
          reply.unsignedFieldAt(3), reply.floatFieldAt(4), reply.byteFieldAt(5),
          reply.byteFieldAt(6),  reply.flagFieldAt(7),  reply.flagFieldAt(8)};
}

// Also serves as the constructor's probe; the two tab-separated texts are returned trimmed but
// otherwise as they came.
TextPair SerialShaker::getSoftwareVersion() {
  const Reply reply = sendQuery("RI", {}, tab, 2);
  return {reply.textAt(0), reply.textAt(1)};
}

// Only DeviceConnectionClosed, which includes a time-out, leads to the substitute; a reply with
// the wrong field count still throws.
std::string SerialShaker::getSerialNumber() {
  try {
    return sendQuery("RN", {}, blank, 1).textAt(0);
  } catch (const DeviceConnectionClosed&) {
  }
  // Four more exchanges, each of which can throw; the substitute is "SHAKER" followed by 11 hash
  // characters.
  const auto [first, second] = getSoftwareVersion();
  const std::uint32_t calibration = getTemperatureCalibrationValue();
  const std::uint32_t rtd = getTemperatureRTDCalibration();
  const std::uint32_t gain = getTemperaturePGain();
  return substituteSerialNumber(first, second, calibration, rtd, gain);
}

ParameterList SerialShaker::getParameterList() {
  const Reply r = sendQuery("RP", {}, tab, 6);
  return {r.textAt(0), r.textAt(1), r.textAt(2), r.textAt(3), r.textAt(4), r.textAt(5)};
}

// Strict bytes, so a bad field throws rather than giving a Field.
DateAndTime SerialShaker::getDateAndTime() {
  const Reply r = sendQuery("?D", {}, tab, 7);
  return {r.byteAt(0), r.byteAt(1), r.byteAt(2), r.byteAt(3), r.byteAt(4), r.byteAt(5), r.byteAt(6)};
}

// Field 5 is read as signed and all others as unsigned.
CoolingControlParameters SerialShaker::getCoolingControlParameters() {
  const Reply r = sendQuery("RT", {}, tab, 8);
  return {r.unsignedAt(0), r.unsignedAt(1), r.unsignedAt(2), r.unsignedAt(3),
          r.unsignedAt(4), r.signedAt(5),   r.unsignedAt(6), r.unsignedAt(7)};
}

// ?X and ?A split their replies at a tab, while ?R splits at a blank.
CountPair SerialShaker::getCurrentTipSwitchCountAndNumberOfAgitationShutDowns() { return queryPair("?X", tab); }
CountPair SerialShaker::getRTDRawCount() { return queryPair("?R", blank); }
CountPair SerialShaker::getTachometerCountAndAgitationCalibrationValues() { return queryPair("?A", tab); }

}  // namespace kx::device::shaker
