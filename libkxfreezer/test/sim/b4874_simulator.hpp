#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kx/device/freezer/freezer.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/sim_record.hpp"

namespace kx::device::freezer::sim {

/// A B4874 freezer on a pseudo-terminal. It answers only while the program's line shows the
/// settings of its type (type 0: 9600 baud, one stop bit; type 1: 38400 baud, two stop bits)
/// and ignores bytes otherwise; type 1 checks and sends the CRC-16.
class B4874Simulator {
 public:
  explicit B4874Simulator(PROTOCOL_TYPE type);

  const std::string& path() const { return peer.slave_path(); }
  kx::testsupport::PtyPeer& line() { return peer; }

  /// The reply text of a reading command ("T" → "-80").
  void set_reply(char command, const std::string& text);
  std::string reply(char command) const;
  /// The next reply goes out after this pause (one reply only).
  void delay_next_reply(std::chrono::milliseconds pause);
  void set_muted(bool muted);
  /// The next request of the command is answered with first at once and its own reply own_after
  /// behind it (held on the reader thread, which takes no request meanwhile); once.
  void answer_next(char command, std::string first, std::chrono::milliseconds own_after);
  /// A reply telegram of this simulator's type (checksum included for type 1).
  std::string reply_telegram(char command, const std::string& text) const;
  /// Applies "set <command character> <text>", "late <ms>", "mute", "unmute", "unplug"; false
  /// for an unknown line.
  bool control(const std::string& line);

  /// The request telegrams answered or ignored so far, as received (checksum included).
  std::vector<std::string> requests() const;
  /// The requests since the last call, which the simulator then lets go.
  std::vector<std::string> take_requests();
  /// Whether requests and the line's bytes are kept for their readers (from the start).
  void keep_records(bool keep);
  /// How many requests carried the command.
  int count(char command) const;
  /// Replies sent so far.
  int replies_sent() const;

 private:
  void on_bytes(const std::string& chunk);
  bool line_matches() const;
  std::string answer(char command, const std::string& data);

  PROTOCOL_TYPE type;
  kx::testsupport::PtyPeer peer;
  mutable std::mutex mutex;
  std::string pending;
  kx::testsupport::SimRecord<std::string> received;
  std::map<char, std::string> texts;
  std::chrono::milliseconds next_delay{0};
  struct Scripted {
    std::string first;
    std::chrono::milliseconds own_after;
  };
  std::map<char, Scripted> scripted;
  int sent = 0;
  bool muted = false;
};

}  // namespace kx::device::freezer::sim
