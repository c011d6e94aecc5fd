#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "kx/device/incubator/incubator.hpp"

/// Encoders and decoders of the Orlenta serial ASCII protocol; no I/O. Every decoder refuses a
/// text it cannot read with CommunicationError (numbers beyond int or double: std::out_of_range).
/// Pattern checks accept texts of at most max_pattern_text bytes.
namespace kx::device::incubator::orlenta {

/// Longest text a reply pattern is tried on; longer texts fail the pattern's check.
constexpr std::size_t max_pattern_text = 256;

/// The element temperatures of command 1001: its fourth, third, second and first number.
struct OrlentaElementTemperatures {
  double door_element = 0.0;
  double element_3 = 0.0;
  double chamber_element = 0.0;
  double element_1 = 0.0;
};

/// Temperatures and CO2 and O2 values of the status reply; the O2 pair stays 0.0 without O2.
struct OrlentaStatus {
  double temperature_pv = 0.0;
  double temperature_sp = 0.0;
  double co2_pv = 0.0;
  double co2_sp = 0.0;
  double o2_pv = 0.0;
  double o2_sp = 0.0;
};

/// "TARNQUIEL" and the number in five digits (12 gives TARNQUIEL00012).
std::string command_word(int number);
/// Fixed notation, one decimal, width 4, zero-padded (37 gives 37.0, 0.5 gives 00.5); throws
/// CommunicationError when the value rounded is 100 or more.
std::string format_value(double value);

/// A number read whole (white space around it, "." or "," as the decimal separator); any other
/// character in it throws BadValueError. parse_int refuses a fraction other than zeros.
double parse_float(const std::string& text);
int parse_int(const std::string& text);
bool parse_flag(const std::string& text);
std::pair<double, double> parse_two_numbers(const std::string& text);
/// Of an answer of parse_two_numbers's form, only its first (which 0) or second (1) number.
double parse_one_of_two_numbers(const std::string& text, std::size_t which);
std::array<int, 3> parse_three_ints(const std::string& text);
std::pair<bool, bool> parse_two_flags(const std::string& text);
/// The whole text ends in OK.
bool is_ok(const std::string& text);

/// A line holding only CR LF, optionally after one BEL.
bool is_blank_line(const std::string& line);
/// The pattern of the event check after a blank line.
bool is_event_line(const std::string& line);
/// The answer of a numbered command's reply line (with its CR LF) to word, without CR LF.
std::string parse_numbered_reply(const std::string& line, const std::string& word);
/// Whether a setter's reply line (with CR LF) has its form; accepted() tells OK from invalid!.
bool is_setter_reply(const std::string& line);
bool setter_accepted(const std::string& line);
/// Whether a version reply line has its form, and the version token in it.
bool is_version_reply(const std::string& line);
std::string parse_software_version(const std::string& line);
/// Actual and set value of one status line (with CR LF).
std::pair<double, double> parse_status_line(const std::string& line);
OrlentaElementTemperatures parse_element_temperatures(const std::string& answer);

/// The alarm states that the alarm bit mask of command 25 gives.
AlarmState temperature_alarm(std::uint32_t mask);
AlarmState co2_alarm(std::uint32_t mask);
AlarmState o2_alarm(std::uint32_t mask);
AlarmState rh_alarm(std::uint32_t mask);
bool humidity_tray_empty(std::uint32_t mask);

/// Feature bits of command 26's three integers.
bool has_o2(const std::array<int, 3>& features);
bool has_rh(const std::array<int, 3>& features);
bool has_humidity_tray_sensor(const std::array<int, 3>& features);

/// The door codes of commands 28 and 32; other codes throw CommunicationError.
std::chrono::seconds door_open_time_alarm(int code);
std::chrono::seconds alarm_delay_after_door_open(int code);

}  // namespace kx::device::incubator::orlenta
