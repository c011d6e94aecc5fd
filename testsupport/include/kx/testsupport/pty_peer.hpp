#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kx::testsupport {

/// The device side of a serial line: a pseudo-terminal whose master this object holds raw.
/// The program under test opens slave_path() (or the link made by claim_link). Everything the
/// program writes is collected in received(); an optional handler sees each chunk as it arrives
/// and may answer with write(). Closing the master (unplug) hangs the line up: the program's
/// reads see end of file and its writes fail.
class PtyPeer {
 public:
  /// Called on the peer's reader thread with each chunk of received bytes.
  using Handler = std::function<void(const std::string& chunk)>;

  PtyPeer();
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  /// The path the program opens: a name of this peer's own for the slave (/dev/pts/N), opened
  /// to any user, which goes with the unplug, so that opening it again never reaches the
  /// pseudo-terminal that gets the number next.
  const std::string& slave_path() const { return slave; }
  /// The slave's device node (/dev/pts/N).
  const std::string& slave_node() const { return node; }

  /// Makes an atomic symlink at link_path to the slave, removed again on unplug or destruction;
  /// false when link_path exists already, cannot be made or the line is unplugged.
  bool claim_link(const std::string& link_path);
  /// Claims the first free /dev/ttyUSB<c> (c one of 0-9, A-Z); empty when none can be made
  /// (for example without the right to write /dev).
  std::string claim_tty_usb();

  /// Starts the reader thread; handler may be empty (bytes are only collected).
  void start(Handler handler = {});
  /// Writes bytes to the program; false when the master is closed, the write fails or the
  /// program has read nothing for a second while the line was full.
  bool write(const std::string& bytes);
  /// Everything received so far.
  std::string received() const;
  /// Forgets what was received so far.
  void clear_received();
  /// Whether received() collects what comes (from the start); off, what it holds is forgotten
  /// and nothing is collected: for a simulator whose handler takes every chunk and whose bytes
  /// nobody reads.
  void keep_received(bool keep);
  /// Waits until received() holds at least count bytes; false at the deadline.
  bool wait_received(std::size_t count,
                     std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  /// The baud rate the program set (for example 19200), 0 when it is not a standard one.
  unsigned baud_rate() const;
  /// Whether the program set two stop bits.
  bool two_stop_bits() const;
  /// Whether the program set software flow control (IXON and IXOFF).
  bool software_flow_control() const;
  /// Closes the master: the line is hung up for good, and its names are gone.
  void unplug();
  bool unplugged() const;
  /// Whether bytes the program wrote wait unread by the reader thread.
  bool input_waiting() const;

 private:
  void reader();
  void remove_names();

  int master = -1;
  int slave_keep = -1;
  int wake[2] = {-1, -1};
  std::string node;
  std::string own_directory;
  std::string slave;
  std::string link;
  Handler on_data;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string collected;
  bool collecting = true;
  bool closed = false;
};

}  // namespace kx::testsupport
