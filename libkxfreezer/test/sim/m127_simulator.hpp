#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/sim_record.hpp"

namespace kx::device::freezer::sim {

/// A Modbus freezer on a pseudo-terminal: slave 1, functions 3 and 16 over the register map,
/// with an event buffer. It answers only while the program's line shows 38400 baud and two
/// stop bits. Framing and CRC are the project's RTU codec, not libmodbus.
class M127Simulator {
 public:
  /// The identification, firmware version ("3.4") and serial number (new firmware) or serial
  /// code (old firmware, as decimal text); an empty serial is SN0123456789 or code 0.
  M127Simulator(const std::string& id = "FRZ1", const std::string& firmware = "3.4",
                const std::string& serial = "SN0123456789");
  ~M127Simulator();
  M127Simulator(const M127Simulator&) = delete;
  M127Simulator& operator=(const M127Simulator&) = delete;

  const std::string& path() const { return peer.slave_path(); }
  kx::testsupport::PtyPeer& line() { return peer; }

  void set_register(int address, std::uint16_t value);
  std::uint16_t get_register(int address) const;
  void set_float(int address, float value);
  void set_text(int address, const std::string& text, int count);
  /// Appends an event to the buffer; the first one is current.
  void push_event(std::uint32_t code);
  /// The next reply goes out after this pause (one reply only).
  void delay_next_reply(std::chrono::milliseconds pause);
  void set_muted(bool muted);
  /// Bytes sent instead of the reply to every request (empty: normal replies).
  void set_raw_reply(const std::string& bytes);
  /// How one request is answered instead of the usual way.
  struct Answer {
    /// Sent at once, in the place of the reply or before it; empty: nothing.
    std::string first;
    /// Whether the request's own reply follows, and after how long (sent while the simulator
    /// goes on taking requests, so that it arrives in the middle of later traffic).
    bool own = false;
    std::chrono::milliseconds own_after{0};
  };
  /// The next request that reads or writes at address (any request for -1) is answered so, once;
  /// answers given for the same request are taken in turn.
  void answer_next(int address, Answer answer);
  /// Applies "set <register or name> <value>" (a value with a point is a float), "push_event
  /// <code>", "late <ms>", "mute", "unmute", "unplug"; false for an unknown line.
  bool control(const std::string& line);

  struct Frame {
    std::vector<std::uint8_t> bytes;
    /// When the simulator took it from the line (no earlier than it was sent).
    std::chrono::steady_clock::time_point when;
    /// Taken just before its reply was written (no later than the reply could arrive); the
    /// clock's epoch for a frame without a reply.
    std::chrono::steady_clock::time_point replied{};
  };
  /// The request frames received so far (also those of other slaves).
  std::vector<Frame> requests() const;
  /// The request frames since the last call, which the simulator then lets go.
  std::vector<Frame> take_requests();
  /// Whether request frames and the line's bytes are kept for their readers (from the start).
  void keep_records(bool keep);
  /// Own replies of answers given by answer_next that are still to go out (held back, being
  /// written, or their request not come yet).
  std::size_t late_replies_pending() const;

 private:
  void on_bytes(const std::string& chunk);
  void send_held();
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& frame);
  void present_event();

  kx::testsupport::PtyPeer peer;
  mutable std::mutex mutex;
  std::vector<std::uint8_t> pending;
  std::vector<std::uint16_t> registers;
  std::deque<std::uint32_t> events;
  kx::testsupport::SimRecord<Frame> frames;
  std::string raw_reply;
  std::vector<std::pair<int, Answer>> answers;
  /// Replies held back, by when they go out, and the thread that sends them.
  std::multimap<std::chrono::steady_clock::time_point, std::string> held;
  std::condition_variable held_changed;
  bool stopping = false;
  std::size_t sending = 0;
  std::thread sender;
  std::chrono::milliseconds next_delay{0};
  bool muted = false;
};

}  // namespace kx::device::freezer::sim
