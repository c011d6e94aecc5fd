#pragma once

// A device-fault proxy: sits between a device simulator and the program under test, passes the
// traffic on unchanged until the test arms a fault, and then makes the device misbehave.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kx::testsupport {

/// The faults, common to every transport. Traffic from the program to the device is a request;
/// what the device sends is a reply: on a packet transport each packet, on a byte stream the bytes
/// that follow one another with gaps shorter than the reply gap, with no request in between.
/// A fault armed with a *_next call applies once, to the next reply that starts after it was armed.
/// Thread-safe; the relay runs on threads of its own.
class FaultProxy {
 public:
  using Clock = std::chrono::steady_clock;

  /// One unit that passed the proxy, after the faults (a noise chunk is a reply too).
  struct Record {
    Clock::time_point time;
    bool from_program;
    std::string bytes;
    /// Held back by delay_next: when it came from the device (time is when it went on).
    std::optional<Clock::time_point> held_since = std::nullopt;
    /// Of the device's bytes: when the program's side had them (time is when they went on).
    std::optional<Clock::time_point> written = std::nullopt;
    /// Sent by send_behind_next_request: bytes of the proxy's own, no reply of the device.
    bool unasked = false;
    /// Of a held reply: bytes of the program waited unread by the proxy when it went on, so the
    /// request the record shows next went before it.
    bool behind_unread_request = false;
  };

  /// A reply held back by delay_next, as it happened: when the request before it passed, when
  /// the device began the reply, when its last bytes were due and when they went on (unset while
  /// held, and for good when the program's side had closed by then).
  struct HeldReply {
    Clock::time_point requested;
    Clock::time_point arrived;
    Clock::time_point due;
    std::optional<Clock::time_point> sent;
    /// The program's side had closed when it was due: it never went.
    bool dropped = false;
    /// Held by hold_next_for_request: when it was free to go (unset before), and it went on
    /// behind the first request after that (sent is when that request passed).
    bool meets_request = false;
    std::optional<Clock::time_point> ready;
    /// Sent, or dropped: nothing of it is still to come.
    bool done() const { return sent.has_value() || dropped; }
  };

  FaultProxy();
  virtual ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  /// The next reply is held back by this long, counted from its arrival; replies after it pass
  /// on at once meanwhile, so that it arrives in the middle of later traffic.
  void delay_next(std::chrono::milliseconds by);
  /// The next reply is held back at least this long, counted from its arrival, and then goes on
  /// right behind the first request that reaches the proxy after that (on whichever connection),
  /// before the device can answer it: the program meets it inside that exchange, ahead of its own
  /// reply. Replies after it pass on at once meanwhile.
  void hold_next_for_request(std::chrono::milliseconds by);
  /// These bytes go on to the program right behind the next request that reaches the proxy, before
  /// the device can answer it (a reply that the request did not ask for, ahead of its own).
  void send_behind_next_request(std::string bytes);
  /// What goes on behind a request (the two above) leads that request's own reply by at least
  /// this: the request goes on to the device that long after it (none by default; clear() keeps
  /// it). A line in step then meets those bytes alone, however the program's thread is scheduled.
  void set_lead_behind_request(std::chrono::milliseconds by);
  /// The next reply is swallowed.
  void drop_next();
  /// Only the first bytes of the next reply pass; the rest of that reply is swallowed.
  void cut_next(std::size_t bytes);
  /// Byte index of the next reply is XORed with mask (a shorter reply passes unchanged).
  void corrupt_next(std::size_t index, std::uint8_t mask = 0xFF);
  /// The program gets these bytes instead of the next reply (one packet on a packet transport).
  void replace_next(std::string bytes);
  /// While on, every reply is swallowed.
  void set_silent(bool on);
  /// Sends bytes to the program every period, without end, until stop_noise() or clear()
  /// (one packet each on a packet transport; an empty string is an empty packet there). Once
  /// either has returned, no more noise goes on.
  void start_noise(std::string bytes, std::chrono::milliseconds period);
  void stop_noise();
  /// The program's side is closed for good: a pty is hung up, TCP connections are closed and new
  /// ones refused, a packet socket is closed and removed.
  void unplug();
  bool unplugged() const;
  /// Every armed fault, the silence and the noise are gone (an unplug stays; replies already held
  /// back still go on).
  void clear();

  /// Requests seen so far (chunks or packets from the program).
  std::size_t requests() const;
  /// Waits until at least count requests were seen; false at the deadline.
  bool wait_requests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  /// Replies the device started so far, before the faults (the noise is not counted).
  std::size_t replies() const;
  /// Waits until the device started at least count replies; false at the deadline.
  bool wait_replies(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  /// Everything that passed, in order.
  std::vector<Record> traffic() const;
  void clear_traffic();
  /// Every reply held back by delay_next so far, in the order they came (clear_traffic keeps them).
  std::vector<HeldReply> held_replies() const;
  /// The pause in the device's bytes after which they start a new reply (zero on a packet
  /// transport, where each packet is one).
  std::chrono::milliseconds reply_gap() const;
  /// Other processes that have one of the proxy's lines open, a line each ("pid name: line"):
  /// on a serial line nothing else may read or write them. Empty on the other transports.
  virtual std::string other_openers() const { return {}; }

 protected:
  class Engine;
  Engine& engine() const { return *state; }

 private:
  std::unique_ptr<Engine> state;
};

/// A serial line: relays between the device line at device_path (a simulator's pty slave, opened
/// raw) and a pty of its own, whose slave the program opens.
class PtyFaultProxy : public FaultProxy {
 public:
  explicit PtyFaultProxy(const std::string& device_path,
                         std::chrono::milliseconds reply_gap = std::chrono::milliseconds(20));
  ~PtyFaultProxy() override;

  /// The path the program opens (PtyPeer::slave_path).
  const std::string& path() const;
  /// As PtyPeer::claim_link and PtyPeer::claim_tty_usb, for programs that want a certain name.
  bool claim_link(const std::string& link_path);
  std::string claim_tty_usb();
  std::string other_openers() const override;

 private:
  class Relay;
  std::unique_ptr<Relay> relay;
};

/// TCP: listens on 127.0.0.1 and relays each accepted connection to host:port.
class TcpFaultProxy : public FaultProxy {
 public:
  TcpFaultProxy(const std::string& host, unsigned short port,
                std::chrono::milliseconds reply_gap = std::chrono::milliseconds(20));
  ~TcpFaultProxy() override;

  unsigned short port() const;

 private:
  class Relay;
  std::unique_ptr<Relay> relay;
};

/// The fake USB bus's report socket (SOCK_SEQPACKET, one report a packet): listens at
/// own_socket_path (which a device's "hid" in devices.json names) and relays each connection to
/// the simulator's socket at device_socket_path.
class SeqpacketFaultProxy : public FaultProxy {
 public:
  SeqpacketFaultProxy(const std::string& device_socket_path, const std::string& own_socket_path);
  ~SeqpacketFaultProxy() override;

  const std::string& path() const;

 private:
  class Relay;
  std::unique_ptr<Relay> relay;
};

}  // namespace kx::testsupport
