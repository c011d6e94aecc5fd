#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/sim_record.hpp"

namespace kx::device::shaker::sim {

/// A shaker on a pseudo-terminal. Every command line (up to its CR) is echoed byte for byte;
/// a query is then answered with its fields joined by the command's separator and CR LF.
/// Commands arriving while the line is not at 9600 baud with XON/XOFF are ignored. Setters
/// change what the matching queries answer ("CT" the temperature of "RS", "=B" the value of
/// "?B", "PW" a step of "PR", ...).
class ShakerSimulator {
 public:
  ShakerSimulator();

  const std::string& path() const { return peer.slave_path(); }
  kx::testsupport::PtyPeer& line() { return peer; }

  /// The fields answered to a query ("RV", "TR", ...).
  void set_fields(const std::string& mnemonic, const std::vector<std::string>& fields);
  /// The nine fields answered to "PR profile step".
  void set_profile_step(unsigned profile, unsigned step, const std::vector<std::string>& fields);
  /// No echo and no reply for the mnemonic.
  void set_silent(const std::string& mnemonic, bool silent);
  /// No echo and no reply for the mnemonic at its first call and every second one after it.
  void set_flaky(const std::string& mnemonic);
  void set_muted(bool muted);
  /// Raw bytes sent instead of the next echo.
  void next_echo(const std::string& bytes);
  /// Raw bytes sent instead of the next reply.
  void next_reply(const std::string& bytes);
  /// Bytes sent right after the next reply.
  void next_stray(const std::string& bytes);
  /// The next echo in lower case.
  void next_echo_wrong();
  /// The next reply to the mnemonic has "abc" in place of its first field.
  void next_garbled(const std::string& mnemonic);
  /// Commands are answered whatever the line's settings (a relay between, as the fault proxy,
  /// sets the line itself).
  void answer_any_line(bool on);
  /// The next answer comes slowly: its echo after one pause, its reply after another.
  void next_slow(std::chrono::milliseconds before_echo, std::chrono::milliseconds before_reply);

  /// Applies one control line: "set <mnemonic> <fields>", "set PR <profile> <step> <nine
  /// fields>", "echo-wrong", "stray <hex>", "garble <mnemonic>", "flaky <mnemonic>", "mute",
  /// "unmute", "unplug";
  /// false for an unknown one.
  bool control(const std::string& line);

  /// The command lines received so far, each with its CR.
  std::vector<std::string> lines() const;
  void clear_lines();
  /// The command lines since the last call, which the simulator then lets go.
  std::vector<std::string> take_lines();
  /// Whether command lines and the line's bytes are kept for their readers (from the start).
  void keep_records(bool keep);

 private:
  void on_bytes(const std::string& chunk);
  std::string answer(const std::string& line);
  std::string reply(const std::string& mnemonic, const std::vector<std::string>& arguments);
  void apply_setter(const std::string& mnemonic, const std::vector<std::string>& arguments);

  kx::testsupport::PtyPeer peer;
  mutable std::mutex mutex;
  std::string pending;
  kx::testsupport::SimRecord<std::string> received;
  std::map<std::string, std::vector<std::string>> fields;
  std::map<std::pair<unsigned, unsigned>, std::vector<std::string>> steps;
  std::set<std::string> silent;
  /// Calls so far of each flaky mnemonic.
  std::map<std::string, unsigned> flaky;
  bool muted = false;
  std::string echo_override;
  bool have_echo_override = false;
  std::string reply_override;
  bool have_reply_override = false;
  std::string stray;
  bool echo_wrong = false;
  std::string garbled;
  bool any_line = false;
  std::chrono::milliseconds slow_echo{0};
  std::chrono::milliseconds slow_reply{0};
};

/// Bytes from hexadecimal digits, blanks ignored ("41 0d" or "410d").
std::string from_hex(const std::string& digits);

}  // namespace kx::device::shaker::sim
