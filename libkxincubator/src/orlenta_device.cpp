/*
 * Drives an incubator over a serial line by sending letter commands or numbered commands and
 * parsing the reply lines into readings, ranges, flags and settings. Every exchange goes through
 * three layered exchange_command overloads: the line-count layer retries raw exchanges and rejects
 * stale or overrunning input, the pattern layer matches one line against a regex, and the numbered
 * layer parses a numbered reply. An Operation guard gives the outermost call one deadline, which
 * nested calls share, so retries at every layer stop once that budget is spent. A sync object
 * hears of every reply, failure and stray byte, and supplies the quiet time wanted after a reply.
 * Features this device lacks return fixed values.
 */
#include "kx/device/incubator/orlenta_device.hpp"

#include <algorithm>
#include <thread>

#include "kx/device/incubator/orlenta_serial_connection.hpp"

namespace kx::device::incubator {

namespace {

using namespace std::chrono_literals;
using namespace orlenta;

// Attempts per layer of exchange_command; also the factor of the operation budget. status_attempts
// bounds get_status's own loop.
constexpr int attempts = 10;
constexpr int status_attempts = 5;

// Built once. regex_match needs the whole line to match, so a setter reply must end in "OK\r\n" or
// "invalid!\r\n", with any text before it on the same line.
const std::regex& setter_pattern() {
  static const std::regex pattern("(.*OK\r\n|.*invalid!\r\n)");
  return pattern;
}

}  // namespace

// The deadline of one operation: the outermost exchange sets it, nested ones share it.
class OrlentaDevice::Operation {
 public:
  // Only the guard created while no deadline is set is outer and sets it; nested guards leave it
  // alone, and only the outer one clears it on destruction. Copies are deleted because each copy
  // would clear the deadline again.
  explicit Operation(OrlentaDevice& device) : device(device), outer(!device.operation_end) {
    if (outer) device.operation_end = Clock::now() + device.operation_budget;
  }
  ~Operation() {
    if (outer) device.operation_end.reset();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  OrlentaDevice& device;
  bool outer;
};

// Budget for one outermost operation, e.g. timeout 500 ms, pause 100 ms, drain_gap 50 ms gives 10
// * (500 + 100 + 2 * 50) = 7000 ms.
OrlentaDevice::OrlentaDevice(const std::string& port, std::chrono::milliseconds timeout, OrlentaTimings timings_)
    : connection(std::make_shared<OrlentaSerialConnection>(port, timeout)),
      timings(timings_),
      operation_budget(attempts * (timeout + timings_.pause + 2 * timings_.drain_gap)),
      sync(doubt_timeouts * timeout, timings_.quiet_gap) {}

OrlentaDevice::~OrlentaDevice() = default;

// Outside any operation there is no deadline, so nothing is overdue.
bool OrlentaDevice::overdue() const { return operation_end && Clock::now() >= *operation_end; }

// Without a deadline the wait is unbounded; past it, the result is zero rather than negative.
std::chrono::milliseconds OrlentaDevice::time_left() const {
  if (!operation_end) return std::chrono::milliseconds::max();
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(*operation_end - Clock::now()));
}

// Reads whatever still arrives, bounded by drain_gap and the operation's remaining time; any bytes
// read count as stray for sync.
void OrlentaDevice::drain() {
  if (!connection->read_to_timeout(timings.drain_gap, time_left()).empty()) dropped_late_bytes();
}

void OrlentaDevice::drop_waiting() {
  if (connection->discard_input()) dropped_late_bytes();
}

void OrlentaDevice::dropped_late_bytes() { sync.stray_drained(); }

// Never sleeps past the deadline.
void OrlentaDevice::wait_a_moment() { std::this_thread::sleep_for(std::min(timings.pause, time_left())); }

std::vector<std::string> OrlentaDevice::exchange_command(const std::string& command,
                                                         const std::string& argument, int count) {
  const Operation operation(*this);
  // No loop condition: each pass either returns or rethrows once the last attempt fails or the
  // deadline has passed.
  for (int attempt = 1;; ++attempt) {
    try {
      // Whatever arrived before this command (a late reply, noise) does not answer it.
      drop_waiting();
      std::vector<std::string> lines = connection->exchangeCommand(command, argument, count);
      // With no lines expected there is nothing to check for a shifted reply or trailing input.
      if (count == 0) return {};
      // A blank first line shifts the reply by one. If an event line follows it, events are
      // pending: the line is drained and the attempt fails. Otherwise one more line is read and
      // the blank one dropped, so count lines remain. With count 1, the read line is the first one
      // that can be checked for an event.
      if (is_blank_line(lines.front())) {
        if (count > 1 && is_event_line(lines[1])) {
          wait_a_moment();
          drain();
          throw CommunicationError("To Many Events");
        }
        lines.push_back(connection->read_until_message_terminator());
        if (count == 1 && is_event_line(lines[1])) {
          wait_a_moment();
          drain();
          throw CommunicationError("To Many Events");
        }
        lines.erase(lines.begin());
      }
      // A reply with more input behind it (in doubt, within the window) may be a late one: asked
      // again.
      if (!connection->quiet_for(sync.quiet_wanted())) {
        connection->discard_input();
        throw CommunicationError("Reply followed by more input");
      }
      sync.took_reply();
      return lines;
    } catch (const DeviceConnectionClosed&) {
      sync.failed();
      if (attempt == attempts || overdue()) throw;
    } catch (const CommunicationError&) {
      sync.failed();
      if (attempt == attempts || overdue()) throw;
    }
  }
}

std::string OrlentaDevice::exchange_command(const std::string& command, const std::string& argument,
                                            const std::regex& pattern) {
  // Each attempt is itself a full retrying exchange, and all of them share one deadline.
  const Operation operation(*this);
  std::string line;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    line = exchange_command(command, argument, 1).front();
    // Lines over max_pattern_text are refused without running the regex on them.
    if (line.size() <= max_pattern_text && std::regex_match(line, pattern)) return line;
    sync.failed();
    if (attempt < attempts && !overdue()) {
      drain();
      wait_a_moment();
    } else {
      break;
    }
  }
  // The message carries the last line received.
  throw CommunicationError("Wrong reply format:" + line);
}

std::string OrlentaDevice::exchange_command(int number, const std::string& argument) {
  const Operation operation(*this);
  // The argument goes after the command word with a space between them; a reply that
  // parse_numbered_reply refuses counts as a failed attempt and is retried after a drain and a
  // pause.
  const std::string word = command_word(number);
  for (int attempt = 1;; ++attempt) {
    try {
      return parse_numbered_reply(exchange_command(word, " " + argument, 1).front(), word);
    } catch (const CommunicationError&) {
      sync.failed();
      if (attempt == attempts || overdue()) throw;
      drain();
      wait_a_moment();
    }
  }
}

bool OrlentaDevice::set_by_letter(const std::string& command, double value) {
  return setter_accepted(exchange_command(command, format_value(value), setter_pattern()));
}

ControllerState OrlentaDevice::get_temperature_controller_state() { return ControllerState::active; }
double OrlentaDevice::get_temperature_pv() { return parse_one_of_two_numbers(exchange_command(12, ""), 0); }
double OrlentaDevice::get_temperature_sp() { return parse_one_of_two_numbers(exchange_command(12, ""), 1); }
bool OrlentaDevice::set_temperature_sp(double value) { return set_by_letter("PT", value); }
ValueRange OrlentaDevice::get_temperature_range() { return {50.0, 0.0}; }

// The reply gives low, then high; the range is returned high first. A low limit above the current
// set point reads as 0, e.g. low 40 with set point 37 gives {high, 0}. This takes a second
// exchange for the set point.
ValueRange OrlentaDevice::get_temperature_alarm_range() {
  const auto [low, high] = parse_two_numbers(exchange_command(20, ""));
  return {high, low > get_temperature_sp() ? 0.0 : low};
}

AlarmState OrlentaDevice::get_temperature_alarm_state() {
  return temperature_alarm(get_alarm_state_bit_mask());
}

bool OrlentaDevice::feature_co2_installed() { return true; }
ControllerState OrlentaDevice::get_co2_controller_state() { return ControllerState::active; }
std::optional<SensorState> OrlentaDevice::get_co2_sensor_state() { return std::nullopt; }
double OrlentaDevice::get_co2_pv() { return parse_one_of_two_numbers(exchange_command(15, ""), 0); }
double OrlentaDevice::get_co2_sp() { return parse_one_of_two_numbers(exchange_command(15, ""), 1); }
bool OrlentaDevice::set_co2_sp(double value) { return set_by_letter("PC", value); }

ValueRange OrlentaDevice::get_co2_range() {
  const auto [low, high] = parse_two_numbers(exchange_command(21, ""));
  return {high, low};
}

ValueRange OrlentaDevice::get_co2_alarm_range() {
  const auto [low, high] = parse_two_numbers(exchange_command(22, ""));
  return {high, low > get_co2_sp() ? 0.0 : low};
}

AlarmState OrlentaDevice::get_co2_alarm_state() { return co2_alarm(get_alarm_state_bit_mask()); }

bool OrlentaDevice::feature_o2_installed() { return has_o2(parse_three_ints(exchange_command(26, ""))); }

ControllerState OrlentaDevice::get_o2_controller_state() {
  return parse_two_flags(exchange_command(9, "")).first ? ControllerState::active
                                                         : ControllerState::inactive;
}

double OrlentaDevice::get_o2_pv() { return parse_one_of_two_numbers(exchange_command(16, ""), 0); }
double OrlentaDevice::get_o2_sp() { return parse_one_of_two_numbers(exchange_command(16, ""), 1); }
bool OrlentaDevice::set_o2_sp(double value) { return is_ok(exchange_command(91, format_value(value))); }

ValueRange OrlentaDevice::get_o2_range() {
  const auto [low, high] = parse_two_numbers(exchange_command(23, ""));
  return {high, low};
}

ValueRange OrlentaDevice::get_o2_alarm_range() {
  const auto [low, high] = parse_two_numbers(exchange_command(24, ""));
  return {high, low > get_o2_sp() ? 0.0 : low};
}

AlarmState OrlentaDevice::get_o2_alarm_state() { return o2_alarm(get_alarm_state_bit_mask()); }
bool OrlentaDevice::feature_rh_installed() { return has_rh(parse_three_ints(exchange_command(26, ""))); }

ControllerState OrlentaDevice::get_rh_controller_state() {
  return parse_two_flags(exchange_command(10, "")).first ? ControllerState::active
                                                          : ControllerState::inactive;
}

ValueRange OrlentaDevice::get_rh_alarm_range() { return {-1.0, parse_float(exchange_command(17, ""))}; }
double OrlentaDevice::get_rh_pv() { return parse_float(exchange_command(18, "")); }
AlarmState OrlentaDevice::get_rh_alarm_state() { return rh_alarm(get_alarm_state_bit_mask()); }

bool OrlentaDevice::feature_humidity_tray_sensor_installed() {
  return has_humidity_tray_sensor(parse_three_ints(exchange_command(26, "")));
}

bool OrlentaDevice::is_humidity_tray_empty() { return humidity_tray_empty(get_alarm_state_bit_mask()); }
bool OrlentaDevice::feature_agitation_installed() { return false; }
ControllerState OrlentaDevice::get_agitation_controller_state() { return ControllerState::inactive; }
ValueRange OrlentaDevice::get_agitation_range() { return {}; }
ValueRange OrlentaDevice::get_agitation_alarm_range() { return {}; }
std::chrono::minutes OrlentaDevice::get_agitation_timer_sp() { return std::chrono::minutes(0); }
std::chrono::minutes OrlentaDevice::get_agitation_timer_pv() { return std::chrono::minutes(0); }
double OrlentaDevice::get_agitation_pv() { return 0.0; }
double OrlentaDevice::get_agitation_sp() { return 0.0; }
AlarmState OrlentaDevice::get_agitation_alarm_state() { return AlarmState::none; }
bool OrlentaDevice::is_door_open() { return parse_flag(exchange_command(19, "")); }

std::chrono::seconds OrlentaDevice::get_door_open_time_alarm() {
  return door_open_time_alarm(parse_int(exchange_command(28, "")));
}

// Up to three exchanges: a closed door never alarms, a reading of 6 from command 28 means no
// alarm, and otherwise there is an alarm when command 33 reads 0.
bool OrlentaDevice::get_door_alarm_state() {
  if (!is_door_open()) return false;
  if (parse_int(exchange_command(28, "")) == 6) return false;
  return parse_int(exchange_command(33, "")) == 0;
}

std::chrono::seconds OrlentaDevice::get_alarm_delay_after_door_open() {
  return alarm_delay_after_door_open(parse_int(exchange_command(32, "")));
}

std::string OrlentaDevice::get_software_version() {
  // Lazy prefix of at least one character, then a captured run starting "BA" of word characters,
  // then only non-word characters (such as "\r\n") to the end.
  static const std::regex pattern(R"(.+?(BA[\w\d]+)[^\w]*$)");
  return parse_software_version(exchange_command("V", "", pattern));
}

bool OrlentaDevice::set_serial_number(const std::string& serial) {
  return is_ok(exchange_command(5, serial));
}

// The type is the serial's first four characters, so a shorter serial is refused.
std::string OrlentaDevice::get_type() {
  const std::string serial = get_serial_number();
  if (serial.size() < 4) throw CommunicationError("Invalid response.");
  return serial.substr(0, 4);
}

std::string OrlentaDevice::get_typename() { return "Orlenta 37T"; }
std::string OrlentaDevice::get_serial_number() { return exchange_command(6, ""); }

// One status read with its own retries, then leftovers are drained. Only CommunicationError maps
// to false; other exception types propagate.
bool OrlentaDevice::test_connection() {
  try {
    get_status();
    drain();
    return true;
  } catch (const CommunicationError&) {
    return false;
  }
}

bool OrlentaDevice::set_nickname(const std::string&) { return false; }
std::optional<std::string> OrlentaDevice::get_nickname() { return std::nullopt; }
std::optional<TimePoint> OrlentaDevice::get_date() { return std::nullopt; }
std::vector<Event> OrlentaDevice::get_events() { return {}; }
std::optional<DeviceState> OrlentaDevice::get_device_state() { return std::nullopt; }
std::vector<QualificationState> OrlentaDevice::get_qualification_states() { return {}; }
std::string OrlentaDevice::get_software_platform() { return "orlenta-software"; }

std::uint32_t OrlentaDevice::get_alarm_state_bit_mask() {
  return static_cast<std::uint32_t>(parse_int(exchange_command(25, "")));
}

OrlentaStatus OrlentaDevice::get_status() {
  const Operation operation(*this);
  OrlentaStatus status{};
  for (int attempt = 1;; ++attempt) {
    try {
      const int count = feature_o2_installed() ? 4 : 3;
      const std::vector<std::string> lines = exchange_command("S", "", count);
      std::tie(status.temperature_pv, status.temperature_sp) = parse_status_line(lines.at(1));
      std::tie(status.co2_pv, status.co2_sp) = parse_status_line(lines.at(2));
      if (count == 4) std::tie(status.o2_pv, status.o2_sp) = parse_status_line(lines.at(3));
      return status;
    } catch (const CommunicationError&) {
      sync.failed();
      if (attempt == status_attempts || overdue()) throw;
      // Unlike the exchange layers, this loop pauses first and drains afterwards.
      wait_a_moment();
      drain();
    }
  }
}

double OrlentaDevice::get_door_temp() { return parse_float(exchange_command(13, "")); }

// Both element getters below call this, so each one costs its own exchange.
OrlentaElementTemperatures OrlentaDevice::get_elements_temp() {
  return parse_element_temperatures(exchange_command(1001, ""));
}

double OrlentaDevice::get_chamber_element_temp() { return get_elements_temp().chamber_element; }
double OrlentaDevice::get_door_element() { return get_elements_temp().door_element; }
bool OrlentaDevice::set_high_temperature_alarm_limit(double value) { return set_by_letter("PATH", value); }
bool OrlentaDevice::set_low_temperature_alarm_limit(double value) { return set_by_letter("PATL", value); }
bool OrlentaDevice::set_high_CO2_alarm_limit(double value) { return set_by_letter("PACH", value); }
bool OrlentaDevice::set_low_CO2_alarm_limit(double value) { return set_by_letter("PACL", value); }

}  // namespace kx::device::incubator
