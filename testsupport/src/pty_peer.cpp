/*
 * Opens a raw pseudo-terminal pair and acts as the device end of a serial line. The reader thread,
 * started by start(), reads the master side, appends the bytes to collected while collecting is on
 * and hands each chunk to the handler; write() sends bytes to the program. The program opens a
 * symlink in a private /tmp directory rather than the /dev/pts name, and claim_link adds at most
 * one more name. unplug() sets closed, removes the names, wakes the reader through the pipe, joins
 * it and then closes both descriptors. The mutex guards collected, closed, link and the
 * descriptors.
 */
#include "kx/testsupport/pty_peer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kx::testsupport {

namespace {

/// Each line's own name lives in a directory of its own, /tmp/kx-pty-<pid>-<random>, named after
/// the process that made it.
constexpr const char* NAMES_DIRECTORY = "/tmp";
constexpr const char* NAMES_PREFIX = "kx-pty-";

/// The names of lines whose process ended without unplugging them (killed, say) go: their
/// numbers may belong to other lines by now.
void sweep_names_of_ended_processes() {
  DIR* names = ::opendir(NAMES_DIRECTORY);
  if (names == nullptr) return;
  const std::string prefix = NAMES_PREFIX;
  while (const dirent* entry = ::readdir(names)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    // For "kx-pty-4321-Ab3xYz" strtol reads 4321 and stops at '-', so the entry is taken; for
    // "kx-pty-abc" it reads 0 and the entry is skipped.
    if (pid <= 0 || end == nullptr || *end != '-') continue;
    // Signal 0 only probes whether the pid exists. EPERM means a live process of another user, so
    // only ESRCH counts as ended.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // The tty link goes first because rmdir only removes an empty directory.
    const std::string directory = std::string(NAMES_DIRECTORY) + "/" + name;
    (void)::unlink((directory + "/tty").c_str());
    (void)::rmdir(directory.c_str());
  }
  ::closedir(names);
}

}  // namespace

PtyPeer::PtyPeer() {
  char name[128] = {};
  termios raw{};
  // A raw line carries bytes unchanged, with no echo or line editing, from the moment it exists.
  cfmakeraw(&raw);
  if (openpty(&master, &slave_keep, name, &raw, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  node = name;
  // The program gets a name of this peer's own: once the line is unplugged and its /dev/pts
  // number goes to another pseudo-terminal (the kernel hands out the lowest free one at once), a
  // program that opens the name again must not reach another test's line.
  sweep_names_of_ended_processes();
  std::string pattern =
      std::string(NAMES_DIRECTORY) + "/" + NAMES_PREFIX + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) {
    own_directory = pattern;
    (void)::chmod(own_directory.c_str(), 0755);
    const std::string own = own_directory + "/tty";
    if (::symlink(node.c_str(), own.c_str()) == 0) slave = own;
  }
  // If the directory or the link could not be made, the /dev/pts name is used, so slave is never
  // empty.
  if (slave.empty()) slave = node;
  (void)fchmod(slave_keep, 0666);
  (void)fcntl(master, F_SETFD, FD_CLOEXEC);
  (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  (void)fcntl(slave_keep, F_SETFD, FD_CLOEXEC);
  if (pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
}

PtyPeer::~PtyPeer() {
  unplug();
  if (thread.joinable()) thread.join();
  if (wake[0] >= 0) ::close(wake[0]);
  if (wake[1] >= 0) ::close(wake[1]);
  // This rmdir only works because unplug already unlinked the tty link inside the directory.
  if (!own_directory.empty()) ::rmdir(own_directory.c_str());
}

void PtyPeer::remove_names() {
  // Only the private link is unlinked, never the /dev/pts node.
  if (slave != node) ::unlink(slave.c_str());
  if (!link.empty()) ::unlink(link.c_str());
}

bool PtyPeer::claim_link(const std::string& link_path) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!link.empty() || closed) return false;
  // symlink fails when link_path already exists, which lets claim_tty_usb step past names that are
  // taken.
  if (::symlink(node.c_str(), link_path.c_str()) != 0) return false;
  link = link_path;
  return true;
}

std::string PtyPeer::claim_tty_usb() {
  // Tries /dev/ttyUSB0 to 9 and then A to Z (36 names) and returns the first one it could create,
  // or an empty string.
  const std::string names = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (char c : names) {
    const std::string path = std::string("/dev/ttyUSB") + c;
    if (claim_link(path)) return path;
  }
  return {};
}

void PtyPeer::start(Handler handler) {
  on_data = std::move(handler);
  // start is meant to be called once, because assigning to a joinable std::thread calls
  // std::terminate.
  thread = std::thread([this] { reader(); });
}

void PtyPeer::reader() {
  char chunk[4096];
  while (true) {
    pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A byte on the wake pipe ends the loop even when data is still waiting on the master.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      // Nobody has the slave open at the moment (POLLHUP): wait and look again.
      if (::poll(fds + 1, 1, 5) > 0) return;
      continue;
    }
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) {
      // EAGAIN comes from the non-blocking master, and EIO from a master whose slave is closed;
      // both are retried. A read of 0 ends the thread.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) continue;
      return;
    }
    const std::string bytes(chunk, static_cast<std::size_t>(n));
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (collecting) collected += bytes;
    }
    changed.notify_all();
    // The handler runs without the lock, so it may call write(), which takes the mutex; an echoing
    // handler does exactly that.
    if (on_data) on_data(bytes);
  }
}

bool PtyPeer::write(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Partial writes are resumed from done until every byte is out.
    const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A program that stops reading must not block the peer for good.
      pollfd out{master, POLLOUT, 0};
      // Each EAGAIN waits up to 1000 ms for room. If none comes, false is returned with part of
      // the bytes possibly already sent.
      if (errno == EAGAIN && ::poll(&out, 1, 1000) > 0) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string PtyPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex);
  return collected;
}

void PtyPeer::clear_received() {
  std::lock_guard<std::mutex> lock(mutex);
  collected.clear();
}

void PtyPeer::keep_received(bool keep) {
  std::lock_guard<std::mutex> lock(mutex);
  collecting = keep;
  // Swapping with an empty string also releases the buffer's memory, which clear() would keep.
  if (!keep) std::string().swap(collected);
}

bool PtyPeer::wait_received(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is checked first, so enough bytes already present (or a count of 0) return true
  // at once; false means the deadline passed.
  return changed.wait_for(lock, deadline, [&] { return collected.size() >= count; });
}

unsigned PtyPeer::baud_rate() const {
  termios attributes{};
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The closed check keeps tcgetattr off the -1 descriptor left by unplug.
    if (closed || tcgetattr(master, &attributes) != 0) return 0;
  }
  // Speeds other than these eight give 0, the same as a failed query.
  switch (cfgetospeed(&attributes)) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

bool PtyPeer::two_stop_bits() const {
  termios attributes{};
  std::lock_guard<std::mutex> lock(mutex);
  if (closed || tcgetattr(master, &attributes) != 0) return false;
  return (attributes.c_cflag & CSTOPB) != 0;
}

bool PtyPeer::software_flow_control() const {
  termios attributes{};
  std::lock_guard<std::mutex> lock(mutex);
  if (closed || tcgetattr(master, &attributes) != 0) return false;
  // Both IXON and IXOFF must be set; either one alone gives false.
  return (attributes.c_iflag & IXON) != 0 && (attributes.c_iflag & IXOFF) != 0;
}

void PtyPeer::unplug() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A second unplug returns here, so the destructor may call it again.
    if (closed) return;
    closed = true;
    // The names go before the number is free.
    remove_names();
    if (wake[1] >= 0) {
      const char stop = 'x';
      (void)!::write(wake[1], &stop, 1);
    }
  }
  // The join happens outside the lock because the reader takes the mutex for each chunk. It is
  // skipped when unplug runs on the reader thread itself, for example from the handler, since a
  // thread cannot join itself.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  // Both descriptors are closed only after the reader ended, so it never polls a closed or reused
  // number.
  std::lock_guard<std::mutex> lock(mutex);
  ::close(master);
  ::close(slave_keep);
  master = -1;
  slave_keep = -1;
}

bool PtyPeer::unplugged() const {
  std::lock_guard<std::mutex> lock(mutex);
  return closed;
}

bool PtyPeer::input_waiting() const {
  std::lock_guard<std::mutex> lock(mutex);
  int waiting = 0;
  // FIONREAD on the master counts bytes the program sent that the reader has not taken yet.
  return !closed && ::ioctl(master, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace kx::testsupport
