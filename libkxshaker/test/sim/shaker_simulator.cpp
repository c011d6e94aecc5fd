/*
 * Simulates a shaker on a pseudo-terminal for tests. The peer hands incoming chunks to on_bytes,
 * which cuts them into CR-terminated lines, records each one and, when the line settings allow,
 * passes it to answer. answer drops muted, silent or flaky commands and builds the echo. It then
 * either lets apply_setter change the fields and steps tables or appends a reply that reply builds
 * from them. One mutex guards all state, and each one-shot fault (echo or reply override,
 * echo_wrong, garbled, stray, slow pauses) is cleared once it is used.
 */
#include "shaker_simulator.hpp"

#include <cctype>
#include <sstream>
#include <thread>
#include <utility>

#include "kx/device/shaker/protocol.hpp"

namespace kx::device::shaker::sim {

namespace {

// Queries and their separators; every other mnemonic is a command without reply.
const std::map<std::string, char>& separators() {
  // Built once, on the first call, by the lambda. Mnemonics missing here count as commands: answer
  // echoes them without a reply, and control refuses to set them.
  static const std::map<std::string, char> table = [] {
    std::map<std::string, char> t;
    for (const char* m : {"TA", "TR", "?B", "?G", "?H", "?I", "?J", "?L", "?O", "?P", "?Q", "?S", "?T", "?U", "?V",
                          "?Y", "?Z", "?F", "?C", "TN", "TD", "TI", "TM", "TP", "TE", "TS", "PM", "PR", "RN", "?R"})
      t[m] = ' ';
    // These replies are joined by tabs, so with the defaults "RI" answers "V1.2\tC3.4\r\n".
    for (const char* m : {"RS", "RV", "RI", "RP", "?D", "RT", "?X", "?A"}) t[m] = '\t';
    return t;
  }();
  return table;
}

// Splits on any whitespace, so runs of blanks or tabs give no empty words, and empty text gives an
// empty vector.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

// Non-hex characters are skipped rather than rejected, so "41 0d" and "410d" both give the bytes
// 0x41 0x0D. A trailing odd digit never completes a pair and is dropped.
std::string from_hex(const std::string& digits) {
  std::string bytes;
  std::string pair;
  for (char c : digits) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
    pair += c;
    if (pair.size() == 2) {
      bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
      pair.clear();
    }
  }
  return bytes;
}

// apply_setter writes "RS" by index (CS 0, CT 1, CH 2, CL 4, CU 5), so "RS" must keep at least six
// fields. The peer is started only after the tables are filled, so no chunk is answered from a
// half-filled table.
ShakerSimulator::ShakerSimulator() {
  fields["RI"] = {"V1.2", "C3.4"};
  fields["RN"] = {"ZQ12SIM00001"};
  fields["RS"] = {"250", "37.0", "55.0", "0.0", "1", "0"};
  fields["RV"] = {"0", "25.0", "40.0", "0.0", "0", "0"};
  fields["PM"] = {"0", "0", "0"};
  fields["TR"] = {"250"};
  fields["?B"] = {"1000"};
  fields["?P"] = {"30"};
  fields["RP"] = {"P1", "P2", "P3", "P4", "P5", "P6"};
  fields["?D"] = {"24", "12", "16", "1", "10", "30", "0"};
  fields["RT"] = {"1", "2", "3", "4", "5", "-6", "7", "8"};
  fields["?X"] = {"0", "0"};
  fields["?R"] = {"0", "0"};
  fields["?A"] = {"0", "0"};
  peer.start([this](const std::string& chunk) { on_bytes(chunk); });
}

void ShakerSimulator::set_fields(const std::string& mnemonic, const std::vector<std::string>& values) {
  std::lock_guard<std::mutex> lock(mutex);
  fields[mnemonic] = values;
}

void ShakerSimulator::set_profile_step(unsigned profile, unsigned step, const std::vector<std::string>& values) {
  std::lock_guard<std::mutex> lock(mutex);
  steps[{profile, step}] = values;
}

void ShakerSimulator::set_silent(const std::string& mnemonic, bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  if (on)
    silent.insert(mnemonic);
  else
    silent.erase(mnemonic);
}

void ShakerSimulator::set_flaky(const std::string& mnemonic) {
  std::lock_guard<std::mutex> lock(mutex);
  // Resetting the count to 0 makes the next call count 1, which is odd and therefore dropped.
  flaky[mnemonic] = 0;
}

void ShakerSimulator::set_muted(bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  muted = on;
}

void ShakerSimulator::next_echo(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  echo_override = bytes;
  have_echo_override = true;
}

void ShakerSimulator::next_reply(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  reply_override = bytes;
  have_reply_override = true;
}

void ShakerSimulator::next_stray(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  stray = bytes;
}

void ShakerSimulator::next_echo_wrong() {
  std::lock_guard<std::mutex> lock(mutex);
  echo_wrong = true;
}

void ShakerSimulator::next_garbled(const std::string& mnemonic) {
  std::lock_guard<std::mutex> lock(mutex);
  garbled = mnemonic;
}

void ShakerSimulator::answer_any_line(bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  any_line = on;
}

void ShakerSimulator::next_slow(std::chrono::milliseconds before_echo, std::chrono::milliseconds before_reply) {
  std::lock_guard<std::mutex> lock(mutex);
  slow_echo = before_echo;
  slow_reply = before_reply;
}

bool ShakerSimulator::control(const std::string& text) {
  const auto words = words_of(text);
  if (words.empty()) return false;
  const std::string& verb = words[0];
  if (verb == "mute") return set_muted(true), true;
  if (verb == "unmute") return set_muted(false), true;
  if (verb == "unplug") return peer.unplug(), true;
  if (verb == "echo-wrong") return next_echo_wrong(), true;
  // Everything after the first space of the raw text is decoded, so "stray 41 0d" queues two
  // bytes.
  if (verb == "stray" && words.size() > 1) return next_stray(from_hex(text.substr(text.find(' ') + 1))), true;
  if (verb == "garble" && words.size() == 2) return next_garbled(words[1]), true;
  if (verb == "flaky" && words.size() == 2) return set_flaky(words[1]), true;
  if (verb == "set" && words.size() >= 3) {
    if (words[1] == "PR") {
      // "set PR p s" plus nine fields is 13 words. Only the nine fields are stored, keyed by
      // profile and step.
      if (words.size() != 4 + 9) return false;
      set_profile_step(static_cast<unsigned>(std::stoul(words[2])), static_cast<unsigned>(std::stoul(words[3])),
                       std::vector<std::string>(words.begin() + 4, words.end()));
      return true;
    }
    // Only query mnemonics can be set, and the values replace the whole list, so "set RV 180 36.5"
    // leaves "RV" with two fields.
    if (separators().count(words[1]) == 0) return false;
    set_fields(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
    return true;
  }
  return false;
}

std::vector<std::string> ShakerSimulator::lines() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received.held();
}

void ShakerSimulator::clear_lines() {
  std::lock_guard<std::mutex> lock(mutex);
  received.clear();
}

std::vector<std::string> ShakerSimulator::take_lines() {
  std::lock_guard<std::mutex> lock(mutex);
  return received.take();
}

void ShakerSimulator::keep_records(bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    received.keep(keep);
  }
  peer.keep_received(keep);
}

// Called only for mnemonics without a reply, and a setter with no arguments changes nothing. Apart
// from "=D" and "PW", only the first argument is kept. For example, "=B 500" makes "?B" answer
// "500", because "?B" is a known query. "=D" is matched before the generic "=" rule so that "?D"
// takes every argument.
void ShakerSimulator::apply_setter(const std::string& mnemonic, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return;
  // For example, "CT 36.5\r" turns "RS" into 250, 36.5, 55.0, 0.0, 1, 0. Index 3 has no setter.
  const std::map<std::string, std::size_t> readings = {{"CS", 0}, {"CT", 1}, {"CH", 2}, {"CL", 4}, {"CU", 5}};
  if (const auto it = readings.find(mnemonic); it != readings.end()) {
    fields["RS"][it->second] = arguments[0];
  } else if (mnemonic == "CN") {
    fields["RN"] = {arguments[0]};
  } else if (mnemonic == "=D") {
    fields["?D"] = arguments;
  } else if (mnemonic == "PW" && arguments.size() == 9) {
    steps[{static_cast<unsigned>(std::stoul(arguments[0])), static_cast<unsigned>(std::stoul(arguments[1]))}] =
        arguments;
  } else if (mnemonic.size() == 2 && mnemonic[0] == '=' && separators().count(std::string("?") + mnemonic[1]) != 0) {
    fields[std::string("?") + mnemonic[1]] = {arguments[0]};
  }
}

// "TE" answers "0" only for exactly one argument equal to SELF_TEST_ACCESS_NUMBER. "TS" answers
// its probe twice. "PR" answers a stored step or a default step. Any other mnemonic answers its
// fields, or "0" when it has none.
std::string ShakerSimulator::reply(const std::string& mnemonic, const std::vector<std::string>& arguments) {
  std::vector<std::string> values;
  if (mnemonic == "TE") {
    values = {arguments.size() == 1 && arguments[0] == std::to_string(SELF_TEST_ACCESS_NUMBER) ? "0" : "1"};
  } else if (mnemonic == "TS") {
    // With no argument, "TS" answers "? ?\r\n". For "TS 7" it answers "7 7\r\n".
    const std::string probe = arguments.empty() ? "?" : arguments[0];
    values = {probe, probe};
  } else if (mnemonic == "PR") {
    const auto it = arguments.size() == 2
                        ? steps.find({static_cast<unsigned>(std::stoul(arguments[0])),
                                      static_cast<unsigned>(std::stoul(arguments[1]))})
                        : steps.end();
    // With no stored step, "PR 2 3" answers "2 3 37.0 250 50.0 1 30 0 0", and a request without
    // both numbers gets profile and step "0".
    if (it != steps.end())
      values = it->second;
    else
      values = {arguments.size() == 2 ? arguments[0] : "0", arguments.size() == 2 ? arguments[1] : "0",
                "37.0", "250", "50.0", "1", "30", "0", "0"};
  } else if (const auto it = fields.find(mnemonic); it != fields.end()) {
    values = it->second;
  } else {
    values = {"0"};
  }
  // The garble waits until its mnemonic is next answered and is cleared only then.
  if (garbled == mnemonic && !values.empty()) {
    values[0] = "abc";
    garbled.clear();
  }
  // answer calls reply only for mnemonics in the table, so at always finds the separator.
  const char separator = separators().at(mnemonic);
  std::string text;
  for (const auto& value : values) {
    if (!text.empty()) text += separator;
    text += value;
  }
  return text + "\r\n";
}

// line still ends in its CR. For example, "CS 5\r" gives the mnemonic "CS" and the arguments
// {"5"}. A dropped line leaves every pending override and fault for a later line.
std::string ShakerSimulator::answer(const std::string& line) {
  const std::string mnemonic = line.substr(0, 2);
  const auto arguments = words_of(line.size() > 2 ? line.substr(2, line.size() - 3) : std::string());
  if (muted || silent.count(mnemonic) != 0) return {};
  // The count rises before the test: calls 1, 3, 5 are dropped and calls 2, 4 are answered.
  if (const auto it = flaky.find(mnemonic); it != flaky.end() && ++it->second % 2 == 1) return {};
  std::string bytes = line;
  // An echo override wins over echo_wrong, which then stays pending for the next echoed line.
  if (have_echo_override) {
    bytes = echo_override;
    have_echo_override = false;
  } else if (echo_wrong) {
    for (char& c : bytes) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    echo_wrong = false;
  }
  // A command gets only its echo, and the reply override and stray bytes stay pending for the next
  // query.
  if (separators().count(mnemonic) == 0) {
    apply_setter(mnemonic, arguments);
    return bytes;
  }
  if (have_reply_override) {
    bytes += reply_override;
    have_reply_override = false;
  } else {
    bytes += reply(mnemonic, arguments);
  }
  bytes += stray;
  stray.clear();
  return bytes;
}

// pending holds a partial line across chunks, and several lines in one chunk produce one
// concatenated output. Every complete line is recorded, answered or not. Unless any_line is set,
// lines are answered only at 9600 baud with software flow control.
void ShakerSimulator::on_bytes(const std::string& chunk) {
  std::string out;
  std::chrono::milliseconds before_echo{0};
  std::chrono::milliseconds before_reply{0};
  {
    std::lock_guard<std::mutex> lock(mutex);
    pending += chunk;
    std::size_t end;
    while ((end = pending.find('\r')) != std::string::npos) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      received.add(line);
      if (!any_line && (peer.baud_rate() != 9600 || !peer.software_flow_control())) continue;
      out += answer(line);
    }
    if (!out.empty()) {
      // Swapping takes the pauses and resets them to zero, so only a chunk that produces output
      // uses them, and only once.
      std::swap(before_echo, slow_echo);
      std::swap(before_reply, slow_reply);
    }
  }
  // The writes and sleeps happen after the lock is released, so the setters can still be called
  // during the pauses.
  if (out.empty()) return;
  if (before_echo.count() == 0 && before_reply.count() == 0) {
    (void)peer.write(out);
    return;
  }
  // A slow device: the reader waits, as the shaker would not read on while it answers.
  const std::size_t echo_end = out.find('\r') + 1;
  std::this_thread::sleep_for(before_echo);
  (void)peer.write(out.substr(0, echo_end));
  std::this_thread::sleep_for(before_reply);
  (void)peer.write(out.substr(echo_end));
}

}  // namespace kx::device::shaker::sim
