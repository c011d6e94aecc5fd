/*
 * Relays traffic between a program and a device simulator over a pty, a TCP connection or Unix
 * seqpacket sockets, and injects faults into the device's replies. Each transport's Relay moves
 * bytes and passes every chunk to the shared FaultEngine. from_program counts and logs requests
 * and releases bytes waiting behind the next request. from_device groups the device's traffic into
 * replies, applies the one-shot faults that the FaultProxy calls armed, and either delivers at
 * once or queues the bytes for the scheduler thread. A Channel keeps one connection's reply state
 * under the engine mutex and its write side under write_mutex. The proxies' destructors stop the
 * engine before they destroy the relay.
 */
#include "kx/testsupport/device_fault_proxy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "kx/testsupport/pty_peer.hpp"

namespace kx::testsupport {
// Named rather than anonymous: the transports' relays, classes of the header, hold these.
namespace fault_relay {

using Clock = FaultProxy::Clock;
using std::chrono::milliseconds;

// errno is read when the exception is built. Callers that close a descriptor first save and
// restore errno, as listen_at does.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

/// Written once, then readable for good: every poll of a relay watches it.
class StopPipe {
 public:
  StopPipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  }
  ~StopPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;

  // The exchange lets only the first call write. Nothing ever reads the pipe, so its single byte
  // keeps it readable for every later poll. The pipe is non-blocking, so this write never blocks.
  void raise() {
    if (!raised.exchange(true)) {
      const char stop = 'x';
      (void)!::write(fds[1], &stop, 1);
    }
  }
  int fd() const { return fds[0]; }

 private:
  int fds[2] = {-1, -1};
  std::atomic<bool> raised{false};
};

// TTY uses write(). The socket media use send with MSG_NOSIGNAL, so a closed peer gives EPIPE
// rather than SIGPIPE.
enum class Medium { TTY, STREAM, PACKET };

/// Writes all bytes (a packet as one) to a non-blocking descriptor; false when the write fails,
/// the stop pipe is raised or the reader has taken nothing for a second.
bool write_all(int fd, const std::string& bytes, int stop, Medium medium) {
  std::size_t done = 0;
  do {
    const char* data = bytes.data() + done;
    const std::size_t size = bytes.size() - done;
    const ssize_t n = medium == Medium::TTY ? ::write(fd, data, size) : ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
      // Waits at most 1000 ms for room to write. A timeout, a poll error or a raised stop pipe
      // ends with false, and part of the bytes may already have gone.
      if (::poll(fds, 2, 1000) <= 0 || fds[1].revents != 0) return false;
      continue;
    }
    // A packet is sent whole or not at all. A short count counts as failure and the rest is not
    // retried.
    if (medium == Medium::PACKET) return static_cast<std::size_t>(n) == size;
    done += static_cast<std::size_t>(n);
  } while (done < bytes.size());
  return true;
}

/// After a read of zero bytes from a packet socket: whether the peer is gone (rather than an
/// empty packet having arrived).
bool peer_gone(int fd) {
  // The zero timeout makes this a check without waiting. POLLRDHUP reports that the peer has shut
  // down its side.
  pollfd end{fd, POLLRDHUP, 0};
  return ::poll(&end, 1, 0) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void set_non_blocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

/// The faults a reply takes with it when it starts.
struct Faults {
  std::optional<milliseconds> delay;
  /// The delayed reply waits for the next request once it is due (hold_next_for_request).
  bool meet = false;
  bool drop = false;
  // Keep only this many bytes of the reply, counted from its first byte across all its chunks.
  std::optional<std::size_t> cut;
  // Byte index within the reply and the XOR mask applied to that byte.
  std::optional<std::pair<std::size_t, std::uint8_t>> corrupt;
  // The whole reply becomes these bytes. They are sent in place of its first chunk, and its later
  // chunks are dropped.
  std::optional<std::string> replace;
};

/// One connection of the program (the pty, or one accepted socket).
struct Channel {
  /// Writes to the program; called under write_mutex while not closed.
  std::function<bool(const std::string&)> write;
  /// Closes the program's side; called under write_mutex while not closed.
  std::function<void()> hang_up;
  /// Whether bytes of the program wait unread by the proxy; called under write_mutex while not
  /// closed.
  std::function<bool()> program_waiting;
  std::mutex write_mutex;
  /// Set when the program's side is hung up, and by the channel's owner before it closes its
  /// descriptors.
  bool closed = false;

  // The reply in progress, under the engine's mutex.
  bool in_reply = false;
  // Set by each request, so the next chunk from the device starts a new reply even inside
  // reply_gap.
  bool request_since = false;
  Clock::time_point last_request{};
  Clock::time_point last_device{};
  /// The reply in progress is held back: its entry in the engine's held replies.
  std::optional<std::size_t> held;
  // Bytes of the current reply seen so far. Cut and corrupt indices count from the start of the
  // reply, across chunks.
  std::size_t offset = 0;
  // The reply began while the proxy was silent. The whole reply stays suppressed even if silence
  // is turned off partway through it.
  bool silenced = false;
  bool replaced = false;
  Faults faults;
  // Delayed chunks of this channel not yet delivered. Hanging up after device_closed waits until
  // this count reaches zero.
  std::size_t pending = 0;
  bool device_gone = false;

  // closed is read under write_mutex, so hang_up runs at most once and never while deliver is
  // writing.
  void close_program_side() {
    std::lock_guard<std::mutex> lock(write_mutex);
    if (!closed) hang_up();
    closed = true;
  }
};

/// The fault logic of every transport: cuts the device's traffic into replies, applies the faults
/// and sends on, at once or later from its scheduler thread (delayed replies, noise).
class FaultEngine {
 public:
  // scheduler is declared last, so every other member is built before run() starts using them.
  FaultEngine() : scheduler([this] { run(); }) {}
  virtual ~FaultEngine() { stop(); }
  FaultEngine(const FaultEngine&) = delete;
  FaultEngine& operator=(const FaultEngine&) = delete;

  // With packets, each packet is a reply of its own and the gap is not used.
  void configure(bool packet_transport, milliseconds gap) {
    std::lock_guard<std::mutex> lock(mutex);
    packets = packet_transport;
    reply_gap = gap;
  }
  /// What unplug does to the transport.
  void set_unplug(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    unplug_action = std::move(action);
  }
  /// Ends the scheduler and forgets the transport's unplug; the transport ends its own threads after.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(hook_mutex);
      unplug_action = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (scheduler.joinable()) scheduler.join();
  }

  void attach(const std::shared_ptr<Channel>& channel) {
    std::lock_guard<std::mutex> lock(mutex);
    channels.push_back(channel);
  }
  // Also removes entries whose channel no longer exists.
  void detach(const std::shared_ptr<Channel>& channel) {
    std::lock_guard<std::mutex> lock(mutex);
    channels.remove_if([&](const std::weak_ptr<Channel>& held) {
      const auto alive = held.lock();
      return !alive || alive == channel;
    });
  }

  /// Bytes (a chunk or a packet) from the program, before they go on to the device.
  void from_program(Channel& channel, const std::string& bytes) {
    // behind_next is swapped out under the lock, so each waiting item goes exactly once, with the
    // first request that arrives after it was queued. Those bytes are written on the thread that
    // reads the program, before the request is forwarded.
    std::vector<Behind> behind;
    Clock::time_point requested;
    milliseconds lead;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++request_count;
      channel.request_since = true;
      channel.last_request = requested = Clock::now();
      log.push_back({channel.last_request, true, bytes});
      behind.swap(behind_next);
      lead = behind_lead;
    }
    changed.notify_all();
    // What waits for a request goes on ahead of the device's reply to it.
    for (Behind& waiting : behind) {
      // Held replies carry their arrival time from the device. The proxy's own bytes are marked
      // unasked.
      const auto went = deliver(channel, waiting.bytes, waiting.held ? std::optional(waiting.arrived) : std::nullopt,
                                !waiting.held);
      if (!waiting.held) continue;
      std::unique_lock<std::mutex> lock(mutex);
      FaultProxy::HeldReply& reply = held[*waiting.held];
      if (went) {
        // A held reply counts as sent at the time of the request it met.
        reply.sent = requested;
      } else if (!reply.sent) {
        reply.dropped = true;
      }
      // The delayed chunk came from another channel. If it was that channel's last chunk and its
      // device has closed, that channel's program side is hung up now. The channel this request
      // arrived on is not closed here.
      if (--waiting.from->pending == 0 && waiting.from->device_gone && waiting.from.get() != &channel) {
        lock.unlock();
        waiting.from->close_program_side();
      }
    }
    // The request goes on to the device (once this returns) that much after them.
    if (!behind.empty() && lead > milliseconds(0)) std::this_thread::sleep_for(lead);
  }

  /// Bytes (a chunk or a packet) from the device.
  void from_device(const std::shared_ptr<Channel>& channel, std::string bytes) {
    // A new reply starts with every packet, or when no reply is in progress, or when a request
    // arrived since the last chunk, or after reply_gap without device bytes. With a gap of 20 ms
    // and chunks at 0, 5 and 30 ms with no request between them, the first two make one reply and
    // the third starts another.
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      Channel& c = *channel;
      if (packets || !c.in_reply || c.request_since || now - c.last_device >= reply_gap) {
        c.in_reply = true;
        c.request_since = false;
        c.offset = 0;
        c.replaced = false;
        c.silenced = silent;
        // A reply that starts while silent takes no faults. The armed faults stay for the next
        // reply.
        c.faults = silent ? Faults{} : std::exchange(armed, Faults{});
        c.held.reset();
        if (c.faults.delay) {
          // Entries of held are never erased, so the index stays valid for the rest of the
          // engine's life.
          c.held = held.size();
          FaultProxy::HeldReply reply;
          // Falls back to the arrival time when no request has ever been seen on the channel.
          reply.requested = c.last_request == Clock::time_point{} ? now : c.last_request;
          reply.arrived = now;
          reply.due = now + *c.faults.delay;
          reply.meets_request = c.faults.meet;
          held.push_back(reply);
        }
        ++reply_count;
        changed.notify_all();
      }
      c.last_device = now;
      const std::size_t offset = c.offset;
      c.offset += bytes.size();
      if (c.silenced || silent) return;
      const Faults& f = c.faults;
      if (f.replace) {
        if (c.replaced) return;
        c.replaced = true;
        bytes = *f.replace;
      } else if (f.drop) {
        return;
      } else {
        // Applies only when the index falls inside this chunk. For index 10 and a chunk covering
        // reply offsets 8 to 15, bytes[2] is XORed with the mask.
        if (f.corrupt && f.corrupt->first >= offset && f.corrupt->first - offset < bytes.size()) {
          bytes[f.corrupt->first - offset] = static_cast<char>(bytes[f.corrupt->first - offset] ^ f.corrupt->second);
        }
        // With cut 5 and chunks of 3 then 4 bytes, the first chunk passes whole and the second
        // keeps 2. Later chunks become empty. deliver skips an empty chunk on a stream, but on
        // packets it still sends an empty packet.
        if (f.cut) bytes.resize(offset >= *f.cut ? 0 : std::min(bytes.size(), *f.cut - offset));
      }
      // Each chunk of a delayed reply is queued at its own arrival time plus the delay, and the
      // held entry's due time moves to the latest chunk. The sequence number keeps first-in,
      // first-out order among chunks due at the same time.
      if (f.delay) {
        ++c.pending;
        held[*c.held].due = now + *f.delay;
        later.push({now + *f.delay, ++sequence, channel, std::move(bytes), c.held, now, f.meet});
        wake.notify_all();
        return;
      }
    }
    // Delivered outside the engine mutex, so a slow reader does not block the other threads.
    deliver(*channel, bytes);
  }

  /// The device closed its side: the program's side follows once the delayed replies have gone.
  void device_closed(const std::shared_ptr<Channel>& channel) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      channel->device_gone = true;
      if (channel->pending > 0) return;
    }
    channel->close_program_side();
  }

  void delay_next(milliseconds by) {
    arm([&](Faults& f) { f.delay = by; });
  }
  void hold_next_for_request(milliseconds by) {
    arm([&](Faults& f) {
      f.delay = by;
      f.meet = true;
    });
  }
  // The proxy's own bytes: not held and from no channel. Each goes out once, ahead of the next
  // request's forwarding.
  void send_behind_next_request(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    behind_next.push_back({std::move(bytes), std::nullopt, Clock::now(), nullptr});
  }
  void set_lead_behind_request(milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex);
    behind_lead = by;
  }
  void drop_next() {
    arm([](Faults& f) { f.drop = true; });
  }
  void cut_next(std::size_t bytes) {
    arm([&](Faults& f) { f.cut = bytes; });
  }
  void corrupt_next(std::size_t index, std::uint8_t mask) {
    arm([&](Faults& f) { f.corrupt = {index, mask}; });
  }
  void replace_next(std::string bytes) {
    arm([&](Faults& f) { f.replace = std::move(bytes); });
  }
  void set_silent(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    silent = on;
  }
  // The period is at least 1 ms. The first chunk is due at once.
  void start_noise(std::string bytes, milliseconds period) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      noise = std::move(bytes);
      noise_period = std::max(period, milliseconds(1));
      noise_next = Clock::now();
    }
    wake.notify_all();
  }
  // Once either returns, no noise chunk is sent any more (not even one the scheduler had taken).
  void stop_noise() {
    std::unique_lock<std::mutex> lock(mutex);
    noise.reset();
    noise_sent.wait(lock, [this] { return !noise_in_flight; });
  }
  // Held replies waiting for a request, and chunks already queued in later, stay as they are. Only
  // the proxy's own waiting bytes are removed.
  void clear() {
    std::unique_lock<std::mutex> lock(mutex);
    armed = Faults{};
    silent = false;
    behind_next.erase(std::remove_if(behind_next.begin(), behind_next.end(), [](const Behind& b) { return !b.held; }),
                      behind_next.end());
    noise.reset();
    noise_sent.wait(lock, [this] { return !noise_in_flight; });
  }

  // The flag is set before the hook runs. The hook runs under hook_mutex, so stop() cannot clear
  // it in the middle of the call.
  void unplug() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      is_unplugged = true;
    }
    std::lock_guard<std::mutex> lock(hook_mutex);
    if (unplug_action) unplug_action();
  }
  bool unplugged() const {
    std::lock_guard<std::mutex> lock(mutex);
    return is_unplugged;
  }

  std::size_t requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return request_count;
  }
  std::size_t replies() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reply_count;
  }
  // changed is notified by every request and by the start of every reply.
  bool wait_requests(std::size_t count, milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return request_count >= count; });
  }
  bool wait_replies(std::size_t count, milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return reply_count >= count; });
  }
  std::vector<FaultProxy::Record> traffic() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  // Bumping the generation keeps a deliver that is in progress from writing its time into an entry
  // of the new, cleared log.
  void clear_traffic() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
    ++log_generation;
  }
  std::vector<FaultProxy::HeldReply> held_replies() const {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
  }
  milliseconds gap() const {
    std::lock_guard<std::mutex> lock(mutex);
    return packets ? milliseconds(0) : reply_gap;
  }

 private:
  struct Later {
    Clock::time_point at;
    std::uint64_t sequence;
    std::shared_ptr<Channel> channel;
    std::string bytes;
    /// The held reply it belongs to, and when it came from the device.
    std::optional<std::size_t> held;
    Clock::time_point arrived;
    /// Once due, it waits for the next request.
    bool meet = false;
    // With std::greater this makes the queue a min-heap: earliest time first, then lowest
    // sequence.
    bool operator>(const Later& other) const { return at != other.at ? at > other.at : sequence > other.sequence; }
  };

  /// Bytes that go on behind the next request: a held reply that is due (held, from the channel
  /// whose device sent it), or bytes of the proxy's own.
  struct Behind {
    std::string bytes;
    std::optional<std::size_t> held;
    Clock::time_point arrived;
    std::shared_ptr<Channel> from;
  };

  template <typename Change>
  void arm(Change change) {
    std::lock_guard<std::mutex> lock(mutex);
    change(armed);
  }

  /// Sends to the program and records what passed (held_since: a held reply's arrival); when
  /// it went, nullopt when the program's side had closed.
  std::optional<Clock::time_point> deliver(Channel& channel, const std::string& bytes,
                                           std::optional<Clock::time_point> held_since = std::nullopt,
                                           bool unasked = false) {
    bool packet_transport;
    {
      std::lock_guard<std::mutex> lock(mutex);
      packet_transport = packets;
    }
    if (bytes.empty() && !packet_transport) return Clock::now();
    // Recorded first: once the program has the bytes, traffic() shows them.
    std::lock_guard<std::mutex> write_lock(channel.write_mutex);
    if (channel.closed) return std::nullopt;
    // A request the proxy has not read yet (its reading thread waits for a CPU) went before.
    const bool behind_unread = held_since && channel.program_waiting && channel.program_waiting();
    const auto now = Clock::now();
    std::size_t entry;
    std::uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(mutex);
      entry = log.size();
      generation = log_generation;
      log.push_back({now, false, bytes, held_since, std::nullopt, unasked, behind_unread});
    }
    (void)channel.write(bytes);
    const auto written = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The size check guards the case where the log was cleared but the generation matched.
      if (generation == log_generation && entry < log.size()) log[entry].written = written;
    }
    return now;
  }

  // Each loop first sends one due item from later, then one noise chunk if it is due, and
  // otherwise sleeps until the earliest due time or until notified. The mutex is released around
  // every deliver, because a write can block for up to write_all's one-second timeout.
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      const auto now = Clock::now();
      if (!later.empty() && later.top().at <= now) {
        Later due = later.top();
        later.pop();
        // A reply that meets requests is not written here. It moves to behind_next and stays
        // pending until from_program delivers it.
        if (due.meet && due.held) {
          // Free to go: it waits for the next request (pending until then).
          FaultProxy::HeldReply& reply = held[*due.held];
          if (!reply.ready) reply.ready = now;
          behind_next.push_back({std::move(due.bytes), due.held, due.arrived, due.channel});
          continue;
        }
        lock.unlock();
        const auto went = deliver(*due.channel, due.bytes, due.arrived);
        lock.lock();
        if (due.held) {
          FaultProxy::HeldReply& reply = held[*due.held];
          if (went) {
            reply.sent = *went;
          } else if (!reply.sent) {
            reply.dropped = true;
          }
        }
        if (--due.channel->pending == 0 && due.channel->device_gone) {
          lock.unlock();
          due.channel->close_program_side();
          lock.lock();
        }
        continue;
      }
      if (noise && noise_next <= now) {
        const std::string bytes = *noise;
        // Missed periods are not made up one by one. After a stall with noise_next 0 ms, a period
        // of 10 ms and now 35 ms, noise_next becomes 35 rather than 10.
        noise_next = std::max(noise_next + noise_period, now);
        std::vector<std::shared_ptr<Channel>> targets;
        // Only channels that still exist receive noise.
        for (const auto& held : channels) {
          if (auto channel = held.lock()) targets.push_back(std::move(channel));
        }
        noise_in_flight = true;
        lock.unlock();
        for (const auto& channel : targets) deliver(*channel, bytes);
        lock.lock();
        noise_in_flight = false;
        noise_sent.notify_all();
        continue;
      }
      auto until = Clock::time_point::max();
      if (!later.empty()) until = later.top().at;
      if (noise) until = std::min(until, noise_next);
      if (until == Clock::time_point::max()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, until);
      }
    }
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::condition_variable wake;
  bool packets = false;
  milliseconds reply_gap{20};
  Faults armed;
  bool silent = false;
  std::optional<std::string> noise;
  milliseconds noise_period{0};
  Clock::time_point noise_next{};
  /// The scheduler is sending a noise chunk; noise_sent tells when it is done.
  bool noise_in_flight = false;
  std::condition_variable noise_sent;
  bool is_unplugged = false;
  bool stopping = false;
  std::size_t request_count = 0;
  std::size_t reply_count = 0;
  std::vector<FaultProxy::Record> log;
  /// Counts the clearings of log, so that a write's time goes only to its own entry.
  std::uint64_t log_generation = 0;
  std::list<std::weak_ptr<Channel>> channels;
  std::priority_queue<Later, std::vector<Later>, std::greater<Later>> later;
  std::uint64_t sequence = 0;
  std::vector<FaultProxy::HeldReply> held;
  std::vector<Behind> behind_next;
  milliseconds behind_lead{0};
  std::mutex hook_mutex;
  std::function<void()> unplug_action;
  std::thread scheduler;
};

/// A listening socket whose connections are relayed, each to a new connection to the device.
class SocketRelay {
 public:
  /// connect_device gives a connected socket to the device, -1 when it cannot; closed runs once
  /// the listener is closed.
  SocketRelay(FaultEngine& engine, int listener, Medium medium, std::function<int()> connect_device,
              std::function<void()> closed = {})
      : engine(engine),
        listener(listener),
        medium(medium),
        connect_device(std::move(connect_device)),
        closed(std::move(closed)),
        acceptor([this] { accept_loop(); }) {}
  ~SocketRelay() { shut_down(); }
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  /// Closes the listener and every connection, and ends the threads.
  void shut_down() {
    std::lock_guard<std::mutex> lock(shut_down_mutex);
    if (!acceptor.joinable()) return;
    stop.raise();
    acceptor.join();
    for (auto& connection : connections) connection->thread.join();
    connections.clear();
  }

 private:
  // Kept in a list through unique_ptr, so its address stays fixed for the reference its thread
  // holds.
  struct Connection {
    std::shared_ptr<Channel> channel;
    int program;
    int device;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      // Any poll error other than EINTR ends the accept loop.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int program = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (program < 0) continue;
      if (medium == Medium::STREAM) {
        // What the engine records as passed goes out at once, not when an earlier chunk is acknowledged.
        const int on = 1;
        (void)::setsockopt(program, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      // Connecting to the device happens on the accept thread. When it fails, the program's
      // connection is closed at once.
      const int device = connect_device();
      if (device < 0) {
        ::close(program);
        continue;
      }
      set_non_blocking(device);
      // Finished connections are joined before a new one is added, so the list does not keep ended
      // threads.
      reap();
      auto connection = std::make_unique<Connection>();
      connection->program = program;
      connection->device = device;
      connection->channel = std::make_shared<Channel>();
      connection->channel->write = [this, program](const std::string& bytes) {
        return write_all(program, bytes, stop.fd(), medium);
      };
      connection->channel->hang_up = [program] { ::shutdown(program, SHUT_RDWR); };
      connection->channel->program_waiting = [program] {
        int waiting = 0;
        return ::ioctl(program, FIONREAD, &waiting) == 0 && waiting > 0;
      };
      engine.attach(connection->channel);
      // The reference is taken before the move. The object stays in place because the unique_ptr
      // owns it.
      Connection& started = *connection;
      connections.push_back(std::move(connection));
      started.thread = std::thread([this, &started] { serve(started); });
    }
    ::close(listener);
    // Runs after the listener is closed. For seqpacket it removes the socket file.
    if (closed) closed();
  }

  /// Joins the connections that have ended.
  void reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  enum class Read { UNIT, NOTHING, END };

  /// Reads one chunk or packet.
  Read receive(int fd, std::string& bytes) const {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Read::NOTHING;
      // Zero bytes mean end of stream on TCP. On packets they mean an empty packet, unless
      // peer_gone shows the peer has left.
      if (n < 0 || (n == 0 && (medium != Medium::PACKET || peer_gone(fd)))) return Read::END;
      bytes.assign(buffer, static_cast<std::size_t>(n));
      return Read::UNIT;
    }
  }

  // Ends on the stop pipe, a poll error or the program's end. When the device ends, poll only
  // stops watching it (fd -1) and the engine later hangs up the program's side. The program's read
  // then reports END.
  void serve(Connection& connection) {
    bool device_open = true;
    std::string bytes;
    while (true) {
      pollfd fds[3] = {
          {connection.program, POLLIN, 0}, {device_open ? connection.device : -1, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        const Read read = receive(connection.program, bytes);
        if (read == Read::END) break;
        if (read == Read::UNIT) {
          // The engine sees the request before the device does, so bytes behind the request go
          // ahead of the reply.
          engine.from_program(*connection.channel, bytes);
          (void)write_all(connection.device, bytes, stop.fd(), medium);
        }
      }
      if (fds[1].revents != 0) {
        const Read read = receive(connection.device, bytes);
        if (read == Read::END) {
          device_open = false;
          engine.device_closed(connection.channel);
        } else if (read == Read::UNIT) {
          engine.from_device(connection.channel, bytes);
        }
      }
    }
    {
      // closed is set and both descriptors are closed under write_mutex, so no deliver writes to a
      // closed or reused descriptor.
      std::lock_guard<std::mutex> lock(connection.channel->write_mutex);
      connection.channel->closed = true;
      ::close(connection.program);
      ::close(connection.device);
    }
    engine.detach(connection.channel);
    // Set last, so reap joins only threads that have finished their work.
    connection.done = true;
  }

  FaultEngine& engine;
  int listener;
  Medium medium;
  std::function<int()> connect_device;
  std::function<void()> closed;
  StopPipe stop;
  std::list<std::unique_ptr<Connection>> connections;
  std::mutex shut_down_mutex;
  std::thread acceptor;
};

// Tries each resolved address until one connects. Returns a blocking socket with TCP_NODELAY set,
// or -1 when the lookup fails or no address connects.
int connect_tcp(const std::string& host, unsigned short port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL; on Linux sun_path holds 108 bytes, so at
  // most 107 characters.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw std::invalid_argument("socket path empty or too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace fault_relay

class FaultProxy::Engine : public fault_relay::FaultEngine {};

FaultProxy::FaultProxy() : state(std::make_unique<Engine>()) {}
FaultProxy::~FaultProxy() = default;

// Each FaultProxy call forwards to the engine. Armed faults apply to the next reply that starts.
void FaultProxy::delay_next(std::chrono::milliseconds by) { state->delay_next(by); }
void FaultProxy::hold_next_for_request(std::chrono::milliseconds by) { state->hold_next_for_request(by); }
void FaultProxy::send_behind_next_request(std::string bytes) { state->send_behind_next_request(std::move(bytes)); }
void FaultProxy::set_lead_behind_request(std::chrono::milliseconds by) { state->set_lead_behind_request(by); }
void FaultProxy::drop_next() { state->drop_next(); }
void FaultProxy::cut_next(std::size_t bytes) { state->cut_next(bytes); }
void FaultProxy::corrupt_next(std::size_t index, std::uint8_t mask) { state->corrupt_next(index, mask); }
void FaultProxy::replace_next(std::string bytes) { state->replace_next(std::move(bytes)); }
void FaultProxy::set_silent(bool on) { state->set_silent(on); }
void FaultProxy::start_noise(std::string bytes, std::chrono::milliseconds period) {
  state->start_noise(std::move(bytes), period);
}
void FaultProxy::stop_noise() { state->stop_noise(); }
void FaultProxy::unplug() { state->unplug(); }
bool FaultProxy::unplugged() const { return state->unplugged(); }
void FaultProxy::clear() { state->clear(); }
std::size_t FaultProxy::requests() const { return state->requests(); }
bool FaultProxy::wait_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  return state->wait_requests(count, deadline);
}
std::size_t FaultProxy::replies() const { return state->replies(); }
bool FaultProxy::wait_replies(std::size_t count, std::chrono::milliseconds deadline) const {
  return state->wait_replies(count, deadline);
}
std::vector<FaultProxy::Record> FaultProxy::traffic() const { return state->traffic(); }
std::vector<FaultProxy::HeldReply> FaultProxy::held_replies() const { return state->held_replies(); }
void FaultProxy::clear_traffic() { state->clear_traffic(); }
std::chrono::milliseconds FaultProxy::reply_gap() const { return state->gap(); }

// The serial line: the device line read on a thread of its own, the program's line a PtyPeer.
class PtyFaultProxy::Relay {
 public:
  Relay(fault_relay::FaultEngine& engine, const std::string& device_path) : engine(engine) {
    device = ::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device < 0) fault_relay::fail("open " + device_path);
    char node[256] = {};
    // The device's node name is kept for other_openers.
    if (::readlink(("/proc/self/fd/" + std::to_string(device)).c_str(), node, sizeof node - 1) > 0) device_node = node;
    // Raw mode passes bytes through unchanged, with no echo or line editing.
    termios raw{};
    if (::tcgetattr(device, &raw) == 0) {
      ::cfmakeraw(&raw);
      (void)::tcsetattr(device, TCSANOW, &raw);
    }
    channel->write = [this](const std::string& bytes) { return peer.write(bytes); };
    channel->hang_up = [this] { peer.unplug(); };
    channel->program_waiting = [this] { return peer.input_waiting(); };
    engine.attach(channel);
    // The device line takes on the program's speed and stop bits before the request is forwarded.
    peer.start([this](const std::string& chunk) {
      peer.clear_received();
      follow_line_settings();
      this->engine.from_program(*channel, chunk);
      (void)fault_relay::write_all(device, chunk, stop.fd(), fault_relay::Medium::TTY);
    });
    // The reader starts last, after the channel is attached.
    reader = std::thread([this] { read_device(); });
  }
  // The reader is joined before the peer is unplugged and the descriptor closed, so it never reads
  // from a closed descriptor.
  ~Relay() {
    stop.raise();
    if (reader.joinable()) reader.join();
    peer.unplug();
    engine.detach(channel);
    ::close(device);
  }

  void read_device() {
    char buffer[4096];
    while (true) {
      pollfd fds[2] = {{device, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(device, buffer, sizeof buffer);
      if (n > 0) {
        engine.from_device(channel, std::string(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The simulator closed its side of the line.
        engine.device_closed(channel);
        return;
      }
    }
  }

  /// Gives the device line the speed and stop bits the program set on its line.
  void follow_line_settings() {
    const unsigned baud = peer.baud_rate();
    const bool two_stop = peer.two_stop_bits();
    // The last applied settings are cached so only changes touch the device. line_baud starts at
    // 0, so the first call applies.
    if (baud == line_baud && two_stop == line_two_stop) return;
    line_baud = baud;
    line_two_stop = two_stop;
    termios attributes{};
    if (::tcgetattr(device, &attributes) != 0) return;
    static const std::pair<unsigned, speed_t> SPEEDS[] = {{1200, B1200},   {2400, B2400},    {4800, B4800},
                                                          {9600, B9600},   {19200, B19200},  {38400, B38400},
                                                          {57600, B57600}, {115200, B115200}};
    for (const auto& [rate, speed] : SPEEDS) {
      // A rate not in the table leaves the speed unchanged. The stop bits are still applied.
      if (rate == baud) ::cfsetspeed(&attributes, speed);
    }
    attributes.c_cflag = two_stop ? (attributes.c_cflag | CSTOPB) : (attributes.c_cflag & ~tcflag_t(CSTOPB));
    (void)::tcsetattr(device, TCSANOW, &attributes);
  }

  fault_relay::FaultEngine& engine;
  int device = -1;
  /// The device line's node (/dev/pts/N).
  std::string device_node;
  fault_relay::StopPipe stop;
  PtyPeer peer;
  std::shared_ptr<fault_relay::Channel> channel = std::make_shared<fault_relay::Channel>();
  unsigned line_baud = 0;
  bool line_two_stop = false;
  std::thread reader;
};

PtyFaultProxy::PtyFaultProxy(const std::string& device_path, std::chrono::milliseconds reply_gap) {
  // The engine is configured before the relay starts reading. Unplug hangs up only the program's
  // side of the pty. The relay keeps running.
  engine().configure(false, reply_gap);
  relay = std::make_unique<Relay>(engine(), device_path);
  engine().set_unplug([this] { relay->channel->close_program_side(); });
}

PtyFaultProxy::~PtyFaultProxy() {
  // The engine is stopped first: the scheduler ends and the unplug hook, which captures the relay,
  // is cleared before the relay is destroyed.
  engine().stop();
  relay.reset();
}

const std::string& PtyFaultProxy::path() const { return relay->peer.slave_path(); }
bool PtyFaultProxy::claim_link(const std::string& link_path) { return relay->peer.claim_link(link_path); }

std::string PtyFaultProxy::other_openers() const {
  const std::string lines[] = {relay->peer.slave_node(), relay->device_node};
  std::string found;
  const std::string self = std::to_string(::getpid());
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return found;
  while (const dirent* process = ::readdir(processes)) {
    const std::string pid = process->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* descriptors = ::opendir(fds.c_str());
    if (descriptors == nullptr) continue;
    while (const dirent* fd = ::readdir(descriptors)) {
      char target[256] = {};
      if (::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
      for (const std::string& line : lines) {
        if (line.empty() || line != target) continue;
        std::string name;
        std::ifstream(std::string("/proc/") + pid + "/comm") >> name;
        found += pid + " " + name + ": " + line + "\n";
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return found;
}
std::string PtyFaultProxy::claim_tty_usb() { return relay->peer.claim_tty_usb(); }

class TcpFaultProxy::Relay {
 public:
  // port is declared before listener, so its 0 is set first and the value that listen_loopback
  // writes during listener's initialisation stays.
  Relay(fault_relay::FaultEngine& engine, const std::string& host, unsigned short device_port)
      : listener(listen_loopback()), sockets(engine, listener, fault_relay::Medium::STREAM, [host, device_port] {
          return fault_relay::connect_tcp(host, device_port);
        }) {}

  int listen_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fault_relay::fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding to port 0 on loopback lets the kernel choose the port. getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      fault_relay::fail("listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
  }

  unsigned short port = 0;
  int listener;
  fault_relay::SocketRelay sockets;
};

TcpFaultProxy::TcpFaultProxy(const std::string& host, unsigned short port, std::chrono::milliseconds reply_gap) {
  engine().configure(false, reply_gap);
  relay = std::make_unique<Relay>(engine(), host, port);
  // Unplug shuts the relay down for good: existing connections close and no new ones are accepted.
  engine().set_unplug([this] { relay->sockets.shut_down(); });
}

TcpFaultProxy::~TcpFaultProxy() {
  engine().stop();
  relay.reset();
}

unsigned short TcpFaultProxy::port() const { return relay->port; }

class SeqpacketFaultProxy::Relay {
 public:
  // Each accepted connection opens a new seqpacket connection to the device address, which is
  // captured by value. Closing the listener removes the socket file.
  Relay(fault_relay::FaultEngine& engine, const std::string& device_socket_path, const std::string& own_socket_path)
      : own_path(own_socket_path),
        device_address(fault_relay::unix_address(device_socket_path)),
        listener(listen_at(own_socket_path)),
        sockets(
            engine, listener, fault_relay::Medium::PACKET,
            [device = device_address] {
              const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
              if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&device), sizeof device) != 0) {
                ::close(fd);
                return -1;
              }
              return fd;
            },
            [path = own_socket_path] { ::unlink(path.c_str()); }) {}

  static int listen_at(const std::string& path) {
    const sockaddr_un address = fault_relay::unix_address(path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) fault_relay::fail("socket");
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      fault_relay::fail("listen on " + path);
    }
    return fd;
  }

  std::string own_path;
  sockaddr_un device_address;
  int listener;
  fault_relay::SocketRelay sockets;
};

SeqpacketFaultProxy::SeqpacketFaultProxy(const std::string& device_socket_path, const std::string& own_socket_path) {
  // Packets: each packet is a reply, so no gap is needed.
  engine().configure(true, std::chrono::milliseconds(0));
  relay = std::make_unique<Relay>(engine(), device_socket_path, own_socket_path);
  engine().set_unplug([this] { relay->sockets.shut_down(); });
}

SeqpacketFaultProxy::~SeqpacketFaultProxy() {
  engine().stop();
  relay.reset();
}

const std::string& SeqpacketFaultProxy::path() const { return relay->own_path; }

}  // namespace kx::testsupport
