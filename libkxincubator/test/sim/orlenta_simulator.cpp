/*
 * Simulates a line-based serial device on a pseudo-terminal. Bytes from the peer collect until CR
 * LF, and each complete line is recorded. A reply is then built from a table of numbered values or
 * a table of letter replies and written back. Setters and control() change those tables under one
 * mutex, which on_bytes also holds while it parses and answers, so a change applies from the next
 * whole line. Defaults are filled before the peer starts, so the first line already finds a full
 * table.
 */
#include "orlenta_simulator.hpp"

#include <cstdio>
#include <sstream>

namespace kx::device::incubator::sim {

// Pads to five digits, so 12 gives "TARNQUIEL00012". Larger numbers just get more digits, and any
// int fits in the 32-byte buffer.
std::string orlenta_word(int number) {
  char word[32];
  std::snprintf(word, sizeof word, "TARNQUIEL%05d", number);
  return word;
}

OrlentaSimulator::OrlentaSimulator() {
  set_value(6, "12345678");
  set_value(12, "37.0 37.5");
  set_value(13, "36.2");
  set_value(15, "05.0 05.0");
  set_value(16, "20.0 21.0");
  set_value(17, "80");
  set_value(18, "93.5");
  set_value(19, "0");
  set_value(20, "36.0 38.0");
  set_value(21, "00.0 20.0");
  set_value(22, "04.0 06.0");
  set_value(23, "01.0 90.0");
  set_value(24, "19.0 22.0");
  set_value(25, "0");
  set_value(26, "20 1 0");
  set_value(28, "1");
  set_value(32, "2");
  set_value(33, "0");
  set_value(9, "1 0");
  set_value(10, "0 1");
  set_value(91, "OK");
  set_value(5, "OK");
  // Numbered entries are stored under orlenta_word(number), so this key is "TARNQUIEL01001",
  // fourteen characters like the five-digit ones.
  set_value(1001, "37.12  37.50  36.99  35.01  1.234");
  set_letter("S", {"Orlenta 37T", "T Actual 37.0C Setpoint 37.5C", "C Actual 05.0% Setpoint 05.0%",
                   "O Actual 20.0% Setpoint 21.0%"});
  set_letter("V", {"Version BA0815"});
  // These keys are longer than one character, so answer() repeats the received line before each
  // reply line. For example, "PT 37.5" is answered "PT 37.5 OK\r\n".
  for (const char* setter : {"PT", "PC", "PATH", "PATL", "PACH", "PACL"}) set_letter(setter, {"OK"});
  // Started last because the callback reads the tables filled above.
  peer.start([this](const std::string& chunk) { on_bytes(chunk); });
}

void OrlentaSimulator::set_value(int number, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex);
  values[orlenta_word(number)] = value;
}

void OrlentaSimulator::set_letter(const std::string& command, const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(mutex);
  letters[command] = lines;
}

void OrlentaSimulator::set_prefix(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  prefix = text;
}

void OrlentaSimulator::set_echo_word(const std::string& word) {
  std::lock_guard<std::mutex> lock(mutex);
  echo_word = word;
}

void OrlentaSimulator::set_raw_reply(const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex);
  raw_reply = reply;
}

void OrlentaSimulator::set_muted(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  muted = value;
}

bool OrlentaSimulator::control(const std::string& text) {
  std::istringstream words(text);
  std::string verb;
  words >> verb;
  std::string rest;
  // The rest of the line after the verb; only one leading blank is dropped, so "echo  X" sets the
  // echo word to " X".
  std::getline(words, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  // The comma operator runs the void setter, then returns true.
  if (verb == "mute") return set_muted(true), true;
  if (verb == "unmute") return set_muted(false), true;
  if (verb == "unplug") return peer.unplug(), true;
  if (verb == "echo") return set_echo_word(rest), true;
  if (verb == "prefix") {
    std::string bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Escapes: "\\a\\r\\n" becomes bell, CR, LF. Any other escaped character stands for itself,
      // and a trailing lone backslash is kept as is.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        const char c = rest[++i];
        bytes += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 'a' ? '\a' : c;
      } else {
        bytes += rest[i];
      }
    }
    return set_prefix(bytes), true;
  }
  if (verb == "set") {
    const auto blank = rest.find(' ');
    if (blank == std::string::npos) return false;
    const std::string name = rest.substr(0, blank);
    const std::string value = rest.substr(blank + 1);
    // A name starting with a digit is a numbered command, so "set 12 36.0 37.0" stores "36.0 37.0"
    // under "TARNQUIEL00012". Any other name becomes a letter command with that single line.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) != 0)
      set_value(std::stoi(name), value);
    else
      set_letter(name, {value});
    return true;
  }
  return false;
}

std::vector<std::string> OrlentaSimulator::commands() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received.held();
}

int OrlentaSimulator::count(const std::string& begin) const {
  std::lock_guard<std::mutex> lock(mutex);
  int n = 0;
  for (const auto& command : received.held())
    if (command.compare(0, begin.size(), begin) == 0) ++n;
  return n;
}

void OrlentaSimulator::clear_commands() {
  std::lock_guard<std::mutex> lock(mutex);
  received.clear();
}

std::vector<std::string> OrlentaSimulator::take_commands() {
  std::lock_guard<std::mutex> lock(mutex);
  return received.take();
}

void OrlentaSimulator::keep_records(bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    received.keep(keep);
  }
  // The peer is told after the simulator's lock is released.
  peer.keep_received(keep);
}

void OrlentaSimulator::set_counting(int number) {
  std::lock_guard<std::mutex> lock(mutex);
  counting[orlenta_word(number)] = 0;
}

// The caller must hold the mutex; on_bytes does. A raw reply overrides everything else.
std::string OrlentaSimulator::answer(const std::string& command) const {
  if (!raw_reply.empty()) return raw_reply;
  const std::string word = command.substr(0, command.find(' '));
  const auto value = values.find(word);
  // Fourteen characters covers "TARNQUIEL" plus five digits. Shorter lines that begin this way
  // fall through to the letter table.
  if (command.size() >= 14 && command.compare(0, 9, "TARNQUIEL") == 0) {
    if (value == values.end()) return prefix + word + " ?\r\n";
    // For example, "TARNQUIEL00013" answers "TARNQUIEL00013   36.2\r\n". An unset word answers
    // "<word> ?\r\n".
    return prefix + (echo_word.empty() ? word : echo_word) + "   " + value->second + "\r\n";
  }
  const std::vector<std::string>* lines = nullptr;
  std::size_t longest = 0;
  for (const auto& [letter, reply] : letters)
    if (command.compare(0, letter.size(), letter) == 0 && letter.size() > longest) {
      longest = letter.size();
      lines = &reply;
    }
  if (lines == nullptr) return prefix + "?\r\n";
  std::string text = prefix;
  // Single-character keys such as "S" answer their bare lines; longer keys prefix each line with
  // the full command.
  for (const auto& line : *lines) text += (longest > 1 ? command + " " : std::string()) + line + "\r\n";
  return text;
}

void OrlentaSimulator::on_bytes(const std::string& chunk) {
  std::string replies;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pending += chunk;
    std::size_t end;
    // A line without its CR LF yet stays in pending for the next chunk.
    while ((end = pending.find("\r\n")) != std::string::npos) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 2);
      received.add(command);
      if (const auto found = counting.find(command.substr(0, command.find(' '))); found != counting.end()) {
        // Counts wrap at 1000. The third receipt stores "3.0 3.5"; the thousandth stores "0.0
        // 0.5". The stored value replaces any set_value for that number.
        const int n = ++found->second % 1000;
        values[found->first] = std::to_string(n) + ".0 " + std::to_string(n) + ".5";
      }
      // Muted lines are still recorded and counted.
      if (!muted) replies += answer(command);
    }
  }
  // Written after the lock is released, so peer I/O never runs under the mutex.
  if (!replies.empty()) peer.write(replies);
}

}  // namespace kx::device::incubator::sim
