/*
 * Presents the mixer as typed queries and commands. Each one is built in one shared command
 * message and sent through an IMixerCommandExchange, which by default is the USB service. strict()
 * throws when an exchange does not succeed, while lenient() returns the code, and times read
 * leniently come back as an empty optional. Several results combine exchanges: the status from two
 * state reads, the current step's runtime from its target and its time left, and programme times
 * from per-step durations. Warnings about implausible counts go to a replaceable sink and are not
 * repeated while the same value keeps coming.
 */
#include "kx/device/mixer/mixer_device.hpp"

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "kx/device/mixer/framework_helper.hpp"
#include "kx/device/mixer/mixer_command.hpp"

namespace kx::device::mixer {

namespace {

using seconds = std::chrono::seconds;

// A step time with every bit set is read as unlimited and becomes seconds::max().
constexpr std::uint32_t UNLIMITED_FIELD = 0xFFFFFFFFu;
// Programme ids 0 to 20 are accepted.
constexpr unsigned short LAST_PROGRAMME = 20;
// Components 0 to 12, so a full error scan makes 13 exchanges.
constexpr unsigned short LAST_COMPONENT = 12;
// A reply status word with this value ends a text read.
constexpr std::uint16_t TEXT_END = 2;

seconds stepTime(std::uint32_t value) { return value == UNLIMITED_FIELD ? seconds::max() : seconds(value); }
// A time that was not read stays empty rather than becoming zero.
std::optional<seconds> stepTime(std::optional<std::uint32_t> value) {
  return value ? std::optional<seconds>(stepTime(*value)) : std::nullopt;
}

// a + b, at most seconds::max() (b not negative).
seconds saturatingAdd(seconds a, seconds b) {
  // Only positive b can overflow. For example, with a at max minus 5 and b at 10, the result stays
  // at seconds::max().
  if (b.count() > 0 && a.count() > std::numeric_limits<seconds::rep>::max() - b.count()) {
    return seconds::max();
  }
  return a + b;
}

[[noreturn]] void invalidResponse() { throw std::runtime_error("Invalid response."); }

}  // namespace

// Each query writes its request into message and reads its reply from the same message, so a
// query's result must be taken before the next query starts.
struct CMixerDevice::Impl {
  // The framework comes up before the exchange is built: the link takes its lock and queue from it.
  explicit Impl(const std::function<std::unique_ptr<IMixerCommandExchange>()>& makeExchange) {
    framework.Startup();
    service = makeExchange();
  }
  FrameworkHelper framework;
  std::unique_ptr<IMixerCommandExchange> service;
  CMessageMixerCommand message;
  // Warnings go to standard error by default; an empty sink silences them, since each use checks
  // warn first.
  CMixerDevice::WarningSink warn = [](const std::string& text) { std::cerr << text << std::endl; };
  // These hold the last reported value already warned about, so a value that keeps coming is
  // warned about once.
  unsigned int warnedStepCount = 0;
  unsigned int warnedStepId = 0;
};

CMixerDevice::CMixerDevice(unsigned char bus, unsigned char address)
    : CMixerDevice(makeLibusbHidPort(), bus, address) {}

CMixerDevice::CMixerDevice(std::shared_ptr<IUsbHidPort> port, unsigned char bus, unsigned char address,
                           std::chrono::milliseconds timeout)
    : m_Impl(std::make_unique<Impl>([&] {
        return std::make_unique<CMixerUSBCommunicationService>(std::move(port), bus, address, timeout);
      })) {}

void CMixerDevice::setWarningSink(WarningSink sink) { m_Impl->warn = std::move(sink); }

// Counts within MAX_PROGRAMME_STEPS pass. A larger count returns false, and it warns only if
// reported differs from the last value warned about through lastWarned.
bool CMixerDevice::withinSteps(unsigned int steps, unsigned int reported, const char* what, unsigned int& lastWarned) {
  if (steps <= MAX_PROGRAMME_STEPS) {
    return true;
  }
  if (reported != lastWarned && m_Impl->warn) {
    m_Impl->warn(std::string("mixer reports ") + what + " " + std::to_string(reported) + ", beyond the " +
                 std::to_string(MAX_PROGRAMME_STEPS) + " steps of a programme: the programme's times are not read");
  }
  lastWarned = reported;
  return false;
}

// Takes any exchange, for example one that serves prepared replies instead of USB.
CMixerDevice::CMixerDevice(std::unique_ptr<IMixerCommandExchange> exchange)
    : m_Impl(std::make_unique<Impl>([&] { return std::move(exchange); })) {}

CMixerDevice::~CMixerDevice() {
  if (m_Impl != nullptr) {
    // The exchange is released while the framework is still up.
    m_Impl->service.reset();
  }
}

// Any non-zero exchange code throws runtime_error "Invalid response."; otherwise the reply is in
// message.
int CMixerDevice::exchange_commands() {
  if (m_Impl->service->CommandExchange(m_Impl->message) != 0) {
    invalidResponse();
  }
  return 0;
}

std::uint32_t CMixerDevice::lenient() { return m_Impl->service->CommandExchange(m_Impl->message); }

// The 32-bit reply field at offset, or empty if the exchange failed.
std::optional<std::uint32_t> CMixerDevice::lenientU32(int offset) {
  if (lenient() != 0) {
    return std::nullopt;
  }
  return m_Impl->message.getU32(offset);
}

namespace {
// The message of a front after Create of the command.
CMessageMixerCommand& start(CMixerDevice::Impl& impl, std::uint16_t command) {
  impl.message.Create(static_cast<MIXER_COMMAND>(command));
  return impl.message;
}
}  // namespace

const CMessageMixerCommand& CMixerDevice::strict(std::uint16_t command) {
  start(*m_Impl, command);
  exchange_commands();
  return m_Impl->message;
}

// Returns 0 to 4: any device state above 2 gives 4; otherwise the run state is returned, with
// values above 3 also mapped to 4. This takes two exchanges, and either can throw.
int CMixerDevice::getStatus() {
  if (strict(CMD_DEVICE_STATE).getU16(4) > 2) {
    return 4;
  }
  const std::uint16_t state = strict(CMD_RUN_STATE).getU16(4);
  return state > 3 ? 4 : state;
}

// Acts only in state 0. The start command's own result is ignored, so true means only that the
// command was sent; the same holds for pause, continue and stop.
bool CMixerDevice::startExecution() {
  if (!(getStatus() == 0)) {
    return false;
  }
  start(*m_Impl, CMD_START);
  lenient();
  return true;
}

bool CMixerDevice::pauseExecution() {
  if (!(getStatus() == 1)) {
    return false;
  }
  start(*m_Impl, CMD_PAUSE);
  lenient();
  return true;
}

bool CMixerDevice::continueExecution() {
  if (!(getStatus() == 3)) {
    return false;
  }
  start(*m_Impl, CMD_CONTINUE);
  lenient();
  return true;
}

bool CMixerDevice::stopExecution() {
  // Stop is sent in every state except 0.
  if (!(getStatus() != 0)) {
    return false;
  }
  start(*m_Impl, CMD_STOP);
  lenient();
  return true;
}

// The range check happens before any exchange. The two follow-up commands are sent even when the
// selection itself failed, and the failure is thrown only after them.
bool CMixerDevice::setCurrentMixingProgrammeId(int id) {
  if (id < 0 || id > LAST_PROGRAMME) {
    throw std::invalid_argument("invalid programme id");
  }
  if (getStatus() != 0) {
    throw DeviceConnectionClosed();
  }
  start(*m_Impl, CMD_SELECT_PROGRAMME).setU16(4, static_cast<std::uint16_t>(id));
  const std::uint32_t selected = lenient();
  start(*m_Impl, CMD_AFTER_SELECTION).setU16(4, 0);
  lenient();
  start(*m_Impl, CMD_AFTER_SELECTION_DONE);
  lenient();
  if (selected != 0) {
    throw DeviceConnectionClosed();
  }
  return true;
}

unsigned short CMixerDevice::getCurrentMixingProgrammeId() { return strict(CMD_PROGRAMME_NUMBER).getU16(4); }
unsigned short CMixerDevice::getCurrentStepId() { return strict(CMD_STEP_NUMBER).getU16(4); }
unsigned short CMixerDevice::getCurrentNumberOfSteps() { return strict(CMD_NUMBER_OF_STEPS).getU16(4); }

// The programme number goes at offset 4 and the type comes back at offset 6.
unsigned int CMixerDevice::getProgramType(unsigned short programme) {
  start(*m_Impl, CMD_PROGRAMME_TYPE).setU16(4, programme);
  exchange_commands();
  return m_Impl->message.getU32(6);
}

unsigned int CMixerDevice::getCurrentProgramType() { return strict(CMD_CURRENT_PROGRAMME_TYPE).getU32(6); }
seconds CMixerDevice::getTotalOperationTime() { return seconds(strict(CMD_OPERATION_TIME).getU32(4)); }

// Codes 1 to 3 give 500, 1000 and 2000 hours (1800000, 3600000 and 7200000 seconds); any other
// code gives 0.
seconds CMixerDevice::getMaintenanceInterval() {
  switch (strict(CMD_MAINTENANCE_INTERVAL).getU16(4)) {
    case 1:
      return seconds(1800000);
    case 2:
      return seconds(3600000);
    case 3:
      return seconds(7200000);
    default:
      return seconds(0);
  }
}

// Read at offset 5, unlike the 4 and 6 used elsewhere.
seconds CMixerDevice::getMaintenanceNext() { return seconds(strict(CMD_MAINTENANCE_NEXT).getU32(5)); }
bool CMixerDevice::getBlockAttached() { return strict(CMD_BLOCK_ATTACHED).getU16(4) != 0; }
bool CMixerDevice::getLidAttached() { return strict(CMD_LID_ATTACHED).getU16(4) != 0; }
bool CMixerDevice::getBlocksLidSupport() { return strict(CMD_BLOCK_LID_SUPPORT).getU16(6) != 0; }
bool CMixerDevice::isTemperatureControlEnabled() { return strict(CMD_TEMPERATURE_CONTROL).getU16(4) == 1; }
bool CMixerDevice::isLidTemperatureControlEnabled() {
  return strict(CMD_LID_TEMPERATURE_CONTROL).getU16(4) == 1;
}
// Only the block and foil temperatures are rounded to whole degrees; the others pass the float
// through unchanged.
double CMixerDevice::getBlockTemperature() { return std::round(strict(CMD_BLOCK_TEMPERATURE).getF32(4)); }
double CMixerDevice::getFoilTemperature() { return std::round(strict(CMD_FOIL_TEMPERATURE).getF32(4)); }
double CMixerDevice::getBlockTargetTemperature() { return strict(CMD_BLOCK_TARGET_TEMPERATURE).getF32(4); }
double CMixerDevice::getLidTemperature() { return strict(CMD_LID_TEMPERATURE).getF32(4); }
double CMixerDevice::getLidTargetTemperature() { return strict(CMD_LID_TARGET_TEMPERATURE).getF32(4); }
bool CMixerDevice::getBlockAlarmEnabled() { return strict(CMD_BLOCK_ALARM_ENABLED).getU16(6) == 1; }
double CMixerDevice::getBlockAlarmTemperature() { return strict(CMD_BLOCK_ALARM_TEMPERATURE).getF32(6); }
unsigned short CMixerDevice::getBlockAlarmState() { return strict(CMD_BLOCK_ALARM_STATE).getU16(6); }
bool CMixerDevice::getLidAlarmEnabled() { return strict(CMD_LID_ALARM_ENABLED).getU16(6) == 1; }
double CMixerDevice::getLidAlarmTemperature() { return strict(CMD_LID_ALARM_TEMPERATURE).getF32(6); }
unsigned short CMixerDevice::getLidAlarmState() { return strict(CMD_LID_ALARM_STATE).getU16(6); }

std::uint32_t CMixerDevice::enableSafeCommuncation(bool on) {
  start(*m_Impl, CMD_SAFE_COMMUNICATION).setU16(4, on ? 1 : 0);
  return lenient();
}

// Steps are counted from 1 here but sent counted from 0: step 3 is requested as index 2. Step 0
// gives 0 s without any exchange.
CMixerDevice::LenientSeconds CMixerDevice::getStepRuntime(unsigned short step) {
  if (step == 0) {
    return seconds(0);
  }
  start(*m_Impl, CMD_STEP_RUNTIME).setU16(4, static_cast<std::uint16_t>(step - 1));
  return stepTime(lenientU32(6));
}

CMixerDevice::LenientSeconds CMixerDevice::getStepRuntimeTarget(unsigned short step) {
  if (step == 0) {
    return seconds(0);
  }
  start(*m_Impl, CMD_STEP_DURATION).setU16(4, static_cast<std::uint16_t>(step - 1));
  return stepTime(lenientU32(6));
}

// The time left is read before the status. In state 0 the result is 0 s even if that read failed.
CMixerDevice::LenientSeconds CMixerDevice::getCurrentStepRuntimeLeft() {
  start(*m_Impl, CMD_STEP_TIME_LEFT);
  const auto left = lenientU32(4);
  return getStatus() == 0 ? seconds(0) : stepTime(left);
}

// In state 2 the target counts as unlimited, whatever the read brought.
CMixerDevice::LenientSeconds CMixerDevice::getCurrentStepRuntimeTarget() {
  start(*m_Impl, CMD_CURRENT_STEP_DURATION);
  const auto target = lenientU32(6);
  return getStatus() == 2 ? seconds::max() : stepTime(target);
}

// The result is the target minus the time left. For example, a 600 s target with 150 s left gives
// 450 s. The runtime read is used only to detect an unlimited or unread value. In state 0 the
// result is 0 s without reading.
CMixerDevice::LenientSeconds CMixerDevice::getCurrentStepRuntime() {
  if (getStatus() == 0) {
    return seconds(0);
  }
  start(*m_Impl, CMD_CURRENT_STEP_RUNTIME);
  const auto runtime = lenientU32(6);
  if (runtime == UNLIMITED_FIELD) {
    return seconds::max();
  }
  // A runtime that was not read still leads to the exchanges after it, as the request's zero would.
  const LenientSeconds target = getCurrentStepRuntimeTarget();
  if (target == seconds::max()) {
    return stepTime(runtime);
  }
  const LenientSeconds left = getCurrentStepRuntimeLeft();
  if (!runtime || !target || !left) {
    return std::nullopt;
  }
  return *target - *left;
}

// Adds the targets of the steps before the current one, then the current step's share. Example:
// step id 2 gives current 3, and targets 60 s and 120 s sum to 180 s. If step 3 has a 300 s target
// and its runtime reads 100 s, the result is 180 + 200 = 380 s. An unlimited current step instead
// adds getCurrentStepRuntime().
CMixerDevice::LenientSeconds CMixerDevice::getProgrammeRuntime() {
  const unsigned short id = getCurrentStepId();
  // Counted from 1. The last id, 65535, would count round to step 0: it lies beyond the
  // programme's steps as every id past the last step does, and the times are not read.
  const unsigned int current = id + 1u;
  if (!withinSteps(current, id, "a current step of", m_Impl->warnedStepId)) {
    return std::nullopt;
  }
  // A step not read leaves the sum unknown: the steps after it are not asked for, so that a mixer
  // that stopped answering costs one deadline, not one per step.
  seconds sum(0);
  for (unsigned short step = 1; step < current; ++step) {
    const LenientSeconds target = getStepRuntimeTarget(step);
    if (target == seconds::max()) {
      return seconds::max();
    }
    if (!target) {
      return std::nullopt;
    }
    sum = saturatingAdd(sum, *target);
  }
  const auto step = static_cast<unsigned short>(current);
  const LenientSeconds kind = getStepRuntimeTarget(step);
  if (kind == seconds::max()) {
    const LenientSeconds runtime = getCurrentStepRuntime();
    return runtime ? LenientSeconds(saturatingAdd(sum, *runtime)) : std::nullopt;
  }
  // The step's duration not read at first leaves open whether it is unlimited: whatever the reads
  // after it bring, the time rests on nothing. So does an unlimited duration read the second time.
  const LenientSeconds target = getStepRuntimeTarget(step);
  const LenientSeconds runtime = getStepRuntime(step);
  if (!kind || !target || !runtime || *target == seconds::max()) {
    return std::nullopt;
  }
  return saturatingAdd(sum, *target - *runtime);
}

// Sums the targets of steps 1 to the reported count: targets of 60, 120 and 300 s give 480 s.
CMixerDevice::LenientSeconds CMixerDevice::getProgrammeRuntimeTarget() {
  const unsigned int steps = getCurrentNumberOfSteps();
  if (!withinSteps(steps, steps, "a step count of", m_Impl->warnedStepCount)) {
    return std::nullopt;
  }
  seconds sum(0);
  for (unsigned int step = 1; step <= steps; ++step) {
    const LenientSeconds target = getStepRuntimeTarget(static_cast<unsigned short>(step));
    // One unlimited step makes the programme unlimited, whatever the others are; a step not read
    // leaves it unknown, and the steps after it are not asked for.
    if (target == seconds::max()) {
      return seconds::max();
    }
    if (!target) {
      return std::nullopt;
    }
    sum += *target;
  }
  return sum;
}

// The step id is read with its own exchange before start(), because start() rebuilds the shared
// message that this read just used.
unsigned short CMixerDevice::prepareCurrentStep(std::uint16_t command) {
  const unsigned short step = getCurrentStepId();
  start(*m_Impl, command).setU16(4, step);
  return step;
}

// The duration goes at offset 6 as 32 bits, after the current step id at offset 4.
std::uint32_t CMixerDevice::setCurrentStepRuntimeTarget(seconds duration) {
  prepareCurrentStep(CMD_SET_STEP_DURATION);
  m_Impl->message.setU32(6, static_cast<std::uint32_t>(duration.count()));
  return lenient();
}

unsigned short CMixerDevice::getCurrentStepRpm() {
  prepareCurrentStep(CMD_STEP_RPM);
  exchange_commands();
  return m_Impl->message.getU16(6);
}

// The rpm is sent as its low 16 bits at offset 6.
int CMixerDevice::setCurrentStepRpm(int rpm) {
  prepareCurrentStep(CMD_SET_STEP_RPM);
  m_Impl->message.setU16(6, static_cast<std::uint16_t>(rpm));
  return exchange_commands();
}

double CMixerDevice::getCurrentStepTargetTemperature() {
  prepareCurrentStep(CMD_STEP_TARGET_TEMPERATURE);
  exchange_commands();
  return m_Impl->message.getF32(6);
}

int CMixerDevice::setCurrentStepTargetTemperature(double temperature) {
  prepareCurrentStep(CMD_SET_STEP_TARGET_TEMPERATURE);
  m_Impl->message.setF32(6, static_cast<float>(temperature));
  return exchange_commands();
}

// When the speed-reported flag is 0, the result is 0 and the step rpm is not asked for.
int CMixerDevice::getRpm() {
  if (strict(CMD_SPEED_REPORTED).getU16(4) == 0) {
    return 0;
  }
  return getCurrentStepRpm();
}

// 255 stands for no lid attached, and then the type is not asked for.
unsigned char CMixerDevice::getLidType() {
  if (!getLidAttached()) {
    return 255;
  }
  return strict(CMD_LID_TYPE).getU8(4);
}

std::tuple<double, double> CMixerDevice::getTemperatureRange() {
  const double minimum = strict(CMD_TEMPERATURE_MINIMUM).getF32(4);
  const double maximum = strict(CMD_TEMPERATURE_MAXIMUM).getF32(4);
  return {minimum, maximum};
}

std::tuple<double, double> CMixerDevice::getBlockTemperatureRange() {
  const double minimum = strict(CMD_BLOCK_TEMPERATURE_MINIMUM).getF32(6);
  const double maximum = strict(CMD_BLOCK_TEMPERATURE_MAXIMUM).getF32(6);
  return {minimum, maximum};
}

// The minimum is fixed at 300; only the maximum is read.
std::tuple<int, int> CMixerDevice::getBlockRpmRange() { return {300, strict(CMD_RPM_MAXIMUM).getU16(4)}; }

// Fixed at 15 s to 178200 s (49.5 hours); nothing is read.
std::tuple<seconds, seconds> CMixerDevice::getRuntimeRange() { return {seconds(15), seconds(178200)}; }

// These setters refuse every value and send nothing.
bool CMixerDevice::setType(const std::string&) { return false; }
bool CMixerDevice::setTypename(const std::string&) { return false; }
bool CMixerDevice::setSerial(const std::string&) { return false; }

// Collects reply bytes from offset 4 up to the first zero byte or the end of the message.
std::string CMixerDevice::getSerial() {
  const CMessageMixerCommand& reply = strict(CMD_SERIAL_NUMBER);
  std::string serial;
  for (int i = 4; i < CMessageMixerCommand::SIZE && reply.getU8(i) != 0; ++i) {
    serial.push_back(static_cast<char>(reply.getU8(i)));
  }
  return serial;
}

// The first four characters of the serial; a shorter serial throws.
std::string CMixerDevice::getType() {
  const std::string serial = getSerial();
  if (serial.size() < 4) {
    invalidResponse();
  }
  return serial.substr(0, 4);
}

// Parses the first four characters with stoi, which throws an invalid_argument or out_of_range
// (both logic_errors) that are turned into invalidResponse. stoi stops at the first non-digit, so
// a serial starting "96AB" parses as 96 and gives "invalid".
std::string CMixerDevice::getTypename() {
  const std::string serial = getSerial();
  if (serial.empty()) {
    invalidResponse();
  }
  int model = 0;
  try {
    model = std::stoi(serial.substr(0, 4));
  } catch (const std::logic_error&) {
    invalidResponse();
  }
  switch (model) {
    case 9608:
      return "Pallumer C";
    case 9606:
      return "Quillast C";
    case 9602:
      return "Pallumer F1.5";
    case 9609:
      return "Pallumer FP";
    case 9603:
      return "Pallumer F0.5";
    case 9601:
      return "Pallumer F2.0";
    default:
      return "invalid";
  }
}

// Four 16-bit parts at offsets 4, 6, 8 and 10, joined by dots.
std::string CMixerDevice::getSwRevision() {
  const CMessageMixerCommand& reply = strict(CMD_FIRMWARE_VERSION);
  return std::to_string(reply.getU16(4)) + "." + std::to_string(reply.getU16(6)) + "." +
         std::to_string(reply.getU16(8)) + "." + std::to_string(reply.getU16(10));
}

std::string CMixerDevice::getVersion() { return getSwRevision(); }
std::string CMixerDevice::getHwRevision() { return "Unknown"; }

bool CMixerDevice::IsMinFirmwareInstalled(unsigned short a, unsigned short b, unsigned short c, unsigned short d) {
  const CMessageMixerCommand& reply = strict(CMD_FIRMWARE_VERSION);
  const std::array<unsigned short, 4> wanted{a, b, c, d};
  for (int part = 0; part < 4; ++part) {
    const unsigned short installed = reply.getU16(4 + 2 * part);
    if (installed != wanted[static_cast<std::size_t>(part)]) {
      return installed > wanted[static_cast<std::size_t>(part)];
    }
  }
  return true;
}

// Makes one exchange per character: the index goes at byte 4 and the character comes back at byte
// 5. After the first exchange, each request is the previous reply with only byte 4 replaced.
// lastIndex is inclusive, so 31 allows up to 32 characters. With degreeSign, byte 0xB0 is written
// as its two-byte UTF-8 form.
std::string CMixerDevice::readText(std::uint16_t command, int lastIndex, bool degreeSign) {
  start(*m_Impl, command);
  std::string text;
  for (int index = 0; index <= lastIndex; ++index) {
    m_Impl->message.setU8(4, static_cast<unsigned char>(index));
    exchange_commands();
    const unsigned char character = m_Impl->message.getU8(5);
    if (m_Impl->message.getStatusWord() == TEXT_END || character == 0) {
      break;
    }
    if (degreeSign && character == 0xB0) {
      text += "\xC2\xB0";
    } else {
      text.push_back(static_cast<char>(character));
    }
  }
  return text;
}

std::string CMixerDevice::getBlockName() { return readText(CMD_BLOCK_NAME, 31, false); }

std::string CMixerDevice::getLidName() {
  if (!getLidAttached()) {
    return "";
  }
  return readText(CMD_LID_NAME, 31, false);
}

// Up to 21 characters, with the degree sign converted.
std::string CMixerDevice::getCurrentMixingProgramName() { return readText(CMD_PROGRAMME_NAME, 20, true); }

unsigned int CMixerDevice::getNumChronologicErrorLogEntries() {
  return strict(CMD_ERROR_LOG_COUNT).getU32(4);
}

unsigned short CMixerDevice::getChronologicError(unsigned short index) {
  start(*m_Impl, CMD_ERROR_LOG_ENTRY).setU16(4, index);
  exchange_commands();
  return m_Impl->message.getU16(6);
}

// The count is capped at 65536 because the index is sent as 16 bits, with a warning. Each entry
// then takes one exchange, so a full log means 65537 exchanges including the count.
std::vector<unsigned short> CMixerDevice::getChronologicErrors() {
  unsigned int count = getNumChronologicErrorLogEntries();
  // An entry index travels as 16 bits.
  constexpr unsigned int MAX_ENTRIES = 65536;
  if (count > MAX_ENTRIES) {
    if (m_Impl->warn) {
      m_Impl->warn("mixer reports " + std::to_string(count) + " error log entries; the first " +
                   std::to_string(MAX_ENTRIES) + " are read");
    }
    count = MAX_ENTRIES;
  }
  std::vector<unsigned short> errors;
  for (unsigned int index = 0; index < count; ++index) {
    errors.push_back(getChronologicError(static_cast<unsigned short>(index)));
  }
  return errors;
}

unsigned short CMixerDevice::getErrorByComponent(unsigned short component) {
  if (component > LAST_COMPONENT) {
    throw std::invalid_argument("invalid component id");
  }
  start(*m_Impl, CMD_COMPONENT_ERROR).setU16(4, component);
  exchange_commands();
  return m_Impl->message.getU16(6);
}

std::vector<unsigned int> CMixerDevice::getLatestErrorsByComponents() {
  std::vector<unsigned int> errors;
  for (unsigned short component = 0; component <= LAST_COMPONENT; ++component) {
    errors.push_back(getErrorByComponent(component));
  }
  return errors;
}

std::optional<std::pair<unsigned int, unsigned int>> CMixerDevice::getCurrentSystemError() {
  if (!IsMinFirmwareInstalled(3, 5, 0, 0)) {
    return std::nullopt;
  }
  const CMessageMixerCommand& reply = strict(CMD_SYSTEM_ERROR);
  if (reply.getStatusWord() != 0) {
    return std::nullopt;
  }
  const unsigned int second = reply.getU32(4);
  const unsigned int first = reply.getU32(8);
  if (first == 0 && second == 0) {
    return std::nullopt;
  }
  return std::make_pair(first, second);
}

// Sends the request its caller prepared, and flag i comes from reply byte 8 + i.
StepParameterVisibility CMixerDevice::visibilityFlags() {
  exchange_commands();
  StepParameterVisibility visibility;
  for (std::size_t flag = 0; flag < visibility.flags.size(); ++flag) {
    visibility.flags[flag] = m_Impl->message.getU8(8 + static_cast<int>(flag)) != 0;
  }
  return visibility;
}

namespace {
StepParameterVisibility allVisible() {
  StepParameterVisibility visibility;
  visibility.flags.fill(true);
  return visibility;
}
}  // namespace

StepParameterVisibility CMixerDevice::getProgramStepParameterVisibility(unsigned short programme, unsigned short step) {
  if (!IsMinFirmwareInstalled(3, 5, 0, 0)) {
    return allVisible();
  }
  CMessageMixerCommand& request = start(*m_Impl, CMD_STEP_VISIBILITY);
  request.setU16(4, programme);
  request.setU16(6, step);
  return visibilityFlags();
}

StepParameterVisibility CMixerDevice::getCurrentProgramStepParameterVisibility(unsigned short step) {
  if (!IsMinFirmwareInstalled(3, 5, 0, 0)) {
    return allVisible();
  }
  // Only the step is set, at offset 6; byte 4 stays zero from Create.
  start(*m_Impl, CMD_CURRENT_STEP_VISIBILITY).setU16(6, step);
  return visibilityFlags();
}

StepParameterVisibility CMixerDevice::getCurrentProgramStepParameterVisibility() {
  // The step id is read first, then the firmware version, then the flags: three exchanges in all.
  return getCurrentProgramStepParameterVisibility(getCurrentStepId());
}

}  // namespace kx::device::mixer
