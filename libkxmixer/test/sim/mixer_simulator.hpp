#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::device::mixer::test {

/// The device side of a mixer on the fake bus's "hid" socket (SOCK_SEQPACKET, one report per
/// packet): it runs the library's link on its end and answers command messages from a table of
/// reply fields. Control lines:
///   "set <command> <u8|u16|u32|f32>@<offset> <value>"  a field of that command's replies
///   "set name block|lid|programme <text>"              a text read one character per exchange
///   "drop-acks <n>"   the next n acknowledgements are not sent
///   "drop-ack <command>"
///                     the acknowledgement of the next request of that command is not sent
///   "crc-error <n>"   the payloads of the next n DATA packets arrive corrupted
///   "delay <ms>"      the reply to the next command message leaves that much later
///   "command <code>"  the next command message is answered as if it were this command
///   "stale"           the acknowledgement of the next command message waits until the last
///                     reply to its command (as it was then) was sent again, as a late reply
///                     to an earlier exchange comes before the acknowledgement of a new one
///   "stale-after <command>"
///                     the next request of that command is answered first with the last reply to
///                     the command (as it was then), after the acknowledgement and in one packet
///                     with its own reply, as a late reply to an earlier exchange comes after it
///   "late-into <command> <ms>"
///                     the next request of that command is taken but not answered; its reply (as
///                     it was then) goes at least ms later, behind the acknowledgement of the first
///                     request of the command from then on and in one packet with that request's
///                     own reply, as a late reply that meets a later exchange does; it counts as a
///                     delayed reply
///   "deaf [<ms>]", "hear"
///                     the host's reports are left unread (the socket fills up), for that long
///                     or until "hear"
///   "ignore <command>", "answer <command>"
///                     that command's requests are taken but not answered, and answered again
///   "ignore-nth <command> <n>"
///                     the n-th request of that command from now on is taken but not answered
///                     (the others are; "answer" cancels it)
///   "silent"          nothing is answered any more
///   "unplug"          the connection is closed and no other accepted
class MixerSimulator {
 public:
  /// Reports, exchanges and control lines are recorded for new_frames unless record is false.
  MixerSimulator(std::string socket_path, std::string serial, std::string firmware, bool record = true);
  ~MixerSimulator();
  MixerSimulator(const MixerSimulator&) = delete;
  MixerSimulator& operator=(const MixerSimulator&) = delete;

  /// Applies a control line; false for an unknown one.
  bool control(const std::string& line);
  /// Reports since the last call, "out <hex>" from the host and "in <hex>" to it, each command
  /// message received as "exchange <command> <hex of bytes 4 to 19>", and every applied control
  /// line as "control <line>".
  std::vector<std::string> new_frames();
  const std::string& path() const { return socket_path; }
  /// Command messages received so far.
  std::uint64_t exchanges() const;
  /// Delayed replies sent so far.
  std::uint64_t delayed_replies() const;
  /// Deaf, and no read of the host's reports under way any more.
  bool not_reading() const;
  /// The link's wait for an acknowledgement, from the next connection on (500 ms by default).
  void set_reply_timeout(std::chrono::milliseconds timeout);

  struct State;

 private:
  void serve();

  std::string socket_path;
  std::shared_ptr<State> state;
  int listener = -1;
  std::thread thread;
};

}  // namespace kx::device::mixer::test
