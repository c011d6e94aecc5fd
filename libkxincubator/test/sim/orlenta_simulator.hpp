#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/sim_record.hpp"

namespace kx::device::incubator::sim {

/// An Orlenta incubator on a pseudo-terminal. Numbered commands answer with their word, blanks
/// and the value set for them; letter commands with the lines set for them.
class OrlentaSimulator {
 public:
  OrlentaSimulator();

  const std::string& path() const { return peer.slave_path(); }
  kx::testsupport::PtyPeer& line() { return peer; }

  /// The value answered to the numbered command number (12 for TARNQUIEL00012).
  void set_value(int number, const std::string& value);
  /// The numbered command answers "n.0 n.5", n the number of times it was received (up to 999).
  void set_counting(int number);
  /// The lines (without CR LF) answered to a letter command; the longest command that begins
  /// the received line is taken.
  void set_letter(const std::string& command, const std::vector<std::string>& lines);
  /// Bytes sent before every reply, for instance "\r\n" or "\a\r\n".
  void set_prefix(const std::string& prefix);
  /// Numbered commands are answered with this word instead of their own (empty: their own).
  void set_echo_word(const std::string& word);
  /// A raw reply sent to every command instead of the normal one (empty: normal replies).
  void set_raw_reply(const std::string& reply);
  void set_muted(bool muted);
  /// Applies one control line: "set <number|letter> <value>", "prefix <text>", "echo <word>",
  /// "mute", "unmute", "unplug"; false for an unknown line.
  bool control(const std::string& line);

  /// The command lines received so far, without CR LF.
  std::vector<std::string> commands() const;
  /// How many received command lines begin with the text.
  int count(const std::string& begin) const;
  void clear_commands();
  /// The command lines since the last call, which the simulator then lets go.
  std::vector<std::string> take_commands();
  /// Whether command lines and the line's bytes are kept for their readers (from the start).
  void keep_records(bool keep);

 private:
  void on_bytes(const std::string& chunk);
  std::string answer(const std::string& command) const;

  kx::testsupport::PtyPeer peer;
  mutable std::mutex mutex;
  std::string pending;
  kx::testsupport::SimRecord<std::string> received;
  std::map<std::string, std::string> values;
  std::map<std::string, int> counting;
  std::map<std::string, std::vector<std::string>> letters;
  std::string prefix;
  std::string echo_word;
  std::string raw_reply;
  bool muted = false;
};

/// The command word of a numbered command: "TARNQUIEL" and the number in five digits.
std::string orlenta_word(int number);

}  // namespace kx::device::incubator::sim
