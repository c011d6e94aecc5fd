/*
 * Runs an MQTT client connection on two threads: an event loop that owns the socket, and a
 * dispatcher that calls user callbacks. Public methods check their input and push Requests into a
 * bounded RequestQueue, whose eventfd wakes the loop. The Session encodes each request, tracks the
 * packet ids still awaiting PUBACK, SUBACK or UNSUBACK, and writes through a nonblocking output
 * buffer. Received PUBLISH messages travel through an unbounded IncomingChannel to
 * dispatch_callbacks, which matches them against the SubscriptionTable that the public methods
 * also edit under its mutex. When the loop ends it closes the queue and the channel's sending end;
 * this stops the dispatcher and makes ended() ready.
 */
#include "kxltbox/connection/mqtt_connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kxltbox/connection/mqtt_connection_properties.hpp"
#include "kxltbox/mqtt_packet.hpp"
#include "kxltbox/topic.hpp"
#include "kxltbox/utf8.hpp"

namespace kxltbox::connection::mqtt_connection {

using mqtt_connection_properties::MqttConnectionProperties;

namespace {

using Clock = std::chrono::steady_clock;

// At most 10 requests wait, so an 11th push blocks its caller until the loop pops one; this passes
// back-pressure from the broker to publishers.
constexpr std::size_t REQUEST_QUEUE_CAPACITY = 10;
// Limit on publishes awaiting PUBACK; at 100, take_requests stops popping and the queue soon
// blocks callers.
constexpr std::size_t MAX_IN_FLIGHT = 100;
// Limit on SUBSCRIBE and UNSUBSCRIBE packets awaiting their acknowledgement, counted separately
// from publishes.
constexpr std::size_t MAX_PENDING_ACKNOWLEDGEMENTS = 1000;
// Requests are taken from the queue only while less than this waits in the socket's output.
constexpr std::size_t OUTPUT_HIGH_WATER = 64 * 1024;
// One deadline covers both the TCP connect and the wait for CONNACK, since run() uses the same
// time point for both.
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(5);
// How long written packets, DISCONNECT last, may take to leave before the socket is closed.
constexpr auto DISCONNECT_FLUSH_TIMEOUT = std::chrono::seconds(1);

// A default-constructed Request is a DISCONNECT; the destructor relies on this by pushing
// Request{}.
struct Request {
  enum class Kind { PUBLISH, SUBSCRIBE, UNSUBSCRIBE, DISCONNECT };
  Kind kind = Kind::DISCONNECT;
  std::string topic;  // the filter of SUBSCRIBE and UNSUBSCRIBE
  std::string payload;
  bool retain = false;
};

// Bounded queue from the callers to the event loop; its eventfd is readable after a push.
class RequestQueue {
 public:
  // The counter starts at zero and the fd is nonblocking, so clear_wakeup never blocks even when
  // no push happened.
  RequestQueue() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wake_fd < 0) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
  }
  ~RequestQueue() { ::close(wake_fd); }
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Waits while the queue is full; false once it is closed.
  bool push(Request request) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate also checks closed, so pushers blocked on a full queue wake and fail once
      // close() runs.
      not_full.wait(lock, [this] { return closed || items.size() < REQUEST_QUEUE_CAPACITY; });
      if (closed) {
        return false;
      }
      items.push_back(std::move(request));
    }
    const std::uint64_t one = 1;
    // The write happens after the lock is released; each push adds one to the counter, and the fd
    // stays readable until clear_wakeup reads it.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof(one));
    return true;
  }

  // Never waits, because the event loop calls it; notify_one runs after unlocking and frees one
  // pusher blocked on a full queue.
  std::optional<Request> try_pop() {
    std::optional<Request> request;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (items.empty()) {
        return request;
      }
      request = std::move(items.front());
      items.pop_front();
    }
    not_full.notify_one();
    return request;
  }

  // Refuses every later push and wakes every waiting one.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      // Requests still queued are dropped, so nothing pushed before close but not yet taken is
      // ever sent.
      items.clear();
    }
    not_full.notify_all();
  }

  int event_fd() const { return wake_fd; }
  // Without EFD_SEMAPHORE, one read returns the whole counter and resets it to zero, however many
  // pushes came before; on an empty counter the read fails with EAGAIN, which is ignored.
  void clear_wakeup() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd, &count, sizeof(count));
  }

 private:
  std::mutex mutex;
  std::condition_variable not_full;
  std::deque<Request> items;
  bool closed = false;
  int wake_fd;
};

struct IncomingMessage {
  std::string topic;
  std::string payload;
  std::uint8_t flags = 0;
};

// Unbounded channel from the event loop to the callback-dispatch thread.
class IncomingChannel {
 public:
  // Never waits; false when the receiving end is gone.
  bool send(IncomingMessage message) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // After close_receiver, sends are refused, and the Session then ends with NO_RECEIVER.
      if (!receiver_open) {
        return false;
      }
      items.push_back(std::move(message));
    }
    available.notify_one();
    return true;
  }

  // Waits for the next message; nothing once the sending end is closed and all are taken.
  std::optional<IncomingMessage> receive() {
    std::unique_lock<std::mutex> lock(mutex);
    // Messages still queued when the sender closes are handed out first; nullopt comes only once
    // both conditions hold.
    available.wait(lock, [this] { return !items.empty() || !sender_open; });
    if (items.empty()) {
      return std::nullopt;
    }
    IncomingMessage message = std::move(items.front());
    items.pop_front();
    return message;
  }

  void close_sender() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sender_open = false;
    }
    available.notify_all();
  }

  // Called when the dispatch thread stops; it drops undelivered messages so they do not pile up.
  void close_receiver() {
    std::lock_guard<std::mutex> lock(mutex);
    receiver_open = false;
    items.clear();
  }

 private:
  std::mutex mutex;
  std::condition_variable available;
  std::deque<IncomingMessage> items;
  bool sender_open = true;
  bool receiver_open = true;
};

// Maps filter to subscription id to callback. The dispatcher holds this mutex while callbacks run,
// so a callback must not call a method here that locks it again on the same thread.
struct SubscriptionTable {
  std::mutex mutex;
  std::unordered_map<std::string,
                     std::unordered_map<SubscriptionId, MessageCallback, SubscriptionIdHash>>
      entries;
};

// Set by a thread that ended by an exception; read after it was joined.
struct ThreadOutcome {
  std::string failure;
};

Result<void> request_error() { return Error(std::string(REQUEST_ERROR)); }

// A filter the broker takes: anything else would make it drop the connection.
bool is_well_formed_filter(const std::string& filter) {
  // The size limit uses the encoded SUBSCRIBE size for the filter's length, so an over-long filter
  // fails here before any request is queued.
  return has_valid_wildcards(filter) && is_valid_topic_text(filter) &&
         mqtt::subscribe_packet_size(filter.size()) <= mqtt::MAX_PACKET_SIZE;
}

// Opens a TCP connection to host:port before the deadline; -1 on failure.
int connect_socket(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  // An empty host fails at once, with no name lookup.
  if (host.empty()) {
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as a decimal string, and AI_NUMERICSERV keeps getaddrinfo from looking it
  // up as a service name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) {
    return -1;
  }
  int connected = -1;
  // Resolved addresses are tried in order until one connects; all of them share the single
  // deadline, so a slow first address can leave no time for the rest.
  for (addrinfo* address = addresses; address != nullptr && connected < 0;
       address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address->ai_protocol);
    if (fd < 0) {
      continue;
    }
    bool ok = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
    // A nonblocking connect reports EINPROGRESS; completion is judged by POLLOUT followed by
    // SO_ERROR, since writability alone does not mean success.
    if (!ok && errno == EINPROGRESS) {
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          break;
        }
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
          continue;
        }
        // A timeout (ready == 0) or another poll error leaves ok false, so the fd is closed and
        // the next address is tried.
        if (ready > 0) {
          int error = 0;
          socklen_t length = sizeof(error);
          ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        break;
      }
    }
    if (ok) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(addresses);
  return connected;
}

// The event loop of one connection: connects, sends the queued requests, acknowledges and
// forwards received messages, keeps the connection alive. run() returns at the first error.
class Session {
 public:
  // The CONNECT keepalive field is 16 bits, so a configured 100000 becomes 65535 here.
  Session(const MqttConnectionProperties& properties, std::string client_id,
          RequestQueue& requests, IncomingChannel& incoming)
      : properties(properties),
        client_id(std::move(client_id)),
        keepalive(static_cast<std::uint16_t>(std::min<std::uint64_t>(properties.keepalive, 65535))),
        requests(requests),
        incoming(incoming) {}
  ~Session() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False when the callback-dispatch thread was gone while messages arrived.
  bool run() {
    const Clock::time_point connect_deadline = Clock::now() + CONNECT_TIMEOUT;
    fd = connect_socket(properties.host, properties.port, connect_deadline);
    if (fd < 0) {
      return true;
    }
    // CONNECT is only buffered here; the first write_pending call sends it.
    append(mqtt::encode_connect(client_id, keepalive));
    const auto keepalive_period = std::chrono::seconds(keepalive);
    std::vector<mqtt::Packet> packets;
    std::vector<char> buffer(16384);
    while (true) {
      // Requests are taken only after CONNACK, so nothing precedes CONNECT's acknowledgement, and
      // none after DISCONNECT is queued.
      if (connected && !disconnecting) {
        take_requests();
      }
      if (!write_pending()) {
        return true;
      }
      const Clock::time_point now = Clock::now();
      // The disconnect ends once everything is written or the flush deadline passes, whichever
      // comes first.
      if (disconnecting && (output_empty() || now >= disconnect_deadline)) {
        close_gracefully();
        return true;
      }
      Clock::time_point wake = Clock::time_point::max();
      if (!connected) {
        if (now >= connect_deadline) {
          return true;
        }
        wake = connect_deadline;
      } else if (keepalive > 0) {
        // With keepalive 30, a PINGREQ sent at t and unanswered ends the session at t+30.
        if (ping_outstanding) {
          if (now - ping_sent >= keepalive_period) {
            return true;  // the broker did not answer the ping
          }
          wake = ping_sent + keepalive_period;
        } else if (now - last_sent >= keepalive_period) {
          append(mqtt::encode_pingreq());
          ping_outstanding = true;
          ping_sent = now;
          continue;
        } else {
          wake = last_sent + keepalive_period;
        }
      }
      if (disconnecting) {
        wake = std::min(wake, disconnect_deadline);
      }
      pollfd fds[2] = {
          {fd, static_cast<short>(POLLIN | (output_empty() ? 0 : POLLOUT)), 0},
          {requests.event_fd(), POLLIN, 0},
      };
      // The eventfd is polled only when its requests would be taken; otherwise a pending wake-up
      // would make poll return at once in a loop.
      const nfds_t count = connected && !disconnecting && can_take() ? 2 : 1;
      int timeout = -1;
      if (wake != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        // The duration is truncated to milliseconds, so 1 is added to avoid waking just before the
        // deadline; 2.4 ms left becomes 2, so timeout is 3. It is clamped to 0..1 hour.
        timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 3600 * 1000));
      }
      const int ready = ::poll(fds, count, timeout);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return true;
      }
      if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        requests.clear_wakeup();
      }
      // A wake-up from POLLOUT or the eventfd alone needs no read; writing and taking requests
      // happen at the top of the loop.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      // One read per wake-up of at most 16384 bytes; anything left makes the next poll return at
      // once.
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // Zero bytes means the broker closed the stream.
      if (got == 0) {
        return true;
      }
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          continue;
        }
        return true;
      }
      packets.clear();
      try {
        // The decoder keeps partial packets across calls, so a packet split over two reads comes
        // out whole in the later one.
        decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), packets);
      } catch (const mqtt::ProtocolError&) {
        return true;
      }
      for (mqtt::Packet& packet : packets) {
        switch (handle(packet)) {
          case Outcome::GO_ON:
            break;
          case Outcome::END:
            return true;
          case Outcome::NO_RECEIVER:
            return false;
        }
      }
    }
  }

 private:
  enum class Outcome { GO_ON, END, NO_RECEIVER };

  // The first packet must be a CONNACK with return code 0; anything else ends the session before
  // any request is taken.
  Outcome handle(mqtt::Packet& packet) {
    if (!connected) {
      if (packet.type != mqtt::PacketType::CONNACK || packet.return_code != 0) {
        return Outcome::END;
      }
      connected = true;
      return Outcome::GO_ON;
    }
    switch (packet.type) {
      case mqtt::PacketType::PUBLISH:
        if (packet.qos() == 2) {
          return Outcome::END;  // never subscribed above QoS 1
        }
        // The PUBACK is queued even when the message is oversized and not forwarded.
        if (packet.qos() == 1) {
          append(mqtt::encode_puback(packet.packet_id));
        }
        if (!packet.oversized &&
            !incoming.send({std::move(packet.topic), std::move(packet.payload), packet.flags})) {
          return Outcome::NO_RECEIVER;
        }
        return Outcome::GO_ON;
      case mqtt::PacketType::PUBACK:
        // Erasing an id that is not in flight does nothing.
        in_flight.erase(packet.packet_id);
        return Outcome::GO_ON;
      case mqtt::PacketType::SUBACK:
      case mqtt::PacketType::UNSUBACK:
        pending_acknowledgements.erase(packet.packet_id);
        return Outcome::GO_ON;
      case mqtt::PacketType::PINGRESP:
        ping_outstanding = false;
        return Outcome::GO_ON;
      // Any other packet type after connecting, such as a second CONNACK, ends the session.
      default:
        return Outcome::END;
    }
  }

  // Taking stops on any of three limits: publishes in flight, acknowledgements pending, or
  // unwritten output reaching 64 KiB.
  bool can_take() const {
    return in_flight.size() < MAX_IN_FLIGHT &&
           pending_acknowledgements.size() < MAX_PENDING_ACKNOWLEDGEMENTS &&
           output.size() - output_offset < OUTPUT_HIGH_WATER;
  }

  void take_requests() {
    while (can_take()) {
      std::optional<Request> request = requests.try_pop();
      if (!request) {
        return;
      }
      switch (request->kind) {
        case Request::Kind::PUBLISH: {
          // The id stays reserved in in_flight until its PUBACK arrives, so next_packet_id will
          // not reuse it meanwhile.
          const std::uint16_t id = next_packet_id();
          in_flight.insert(id);
          append(mqtt::encode_publish(request->topic, request->payload, id, request->retain));
          break;
        }
        case Request::Kind::SUBSCRIBE: {
          const std::uint16_t id = next_packet_id();
          pending_acknowledgements.insert(id);
          append(mqtt::encode_subscribe(id, request->topic));
          break;
        }
        case Request::Kind::UNSUBSCRIBE: {
          const std::uint16_t id = next_packet_id();
          pending_acknowledgements.insert(id);
          append(mqtt::encode_unsubscribe(id, request->topic));
          break;
        }
        // After DISCONNECT, no further requests are taken; any still queued are dropped when the
        // queue is closed after run returns.
        case Request::Kind::DISCONNECT:
          append(mqtt::encode_disconnect());
          disconnecting = true;
          disconnect_deadline = Clock::now() + DISCONNECT_FLUSH_TIMEOUT;
          return;
      }
    }
  }

  // Ids wrap from 65535 to 1, never use 0, and skip any id still awaited; the limits cap awaited
  // ids at 1100, so a free id always exists.
  std::uint16_t next_packet_id() {
    do {
      last_packet_id = static_cast<std::uint16_t>(last_packet_id == 65535 ? 1 : last_packet_id + 1);
    } while (in_flight.count(last_packet_id) != 0 ||
             pending_acknowledgements.count(last_packet_id) != 0);
    return last_packet_id;
  }

  // last_sent moves when bytes are queued, not when they leave, so keepalive timing counts from
  // queueing.
  void append(const std::string& packet) {
    output.append(packet);
    last_sent = Clock::now();
  }

  bool output_empty() const { return output_offset == output.size(); }

  // Writes what the socket takes without waiting; false on a write error.
  bool write_pending() {
    while (!output_empty()) {
      const ssize_t written = ::send(fd, output.data() + output_offset, output.size() - output_offset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          break;
        }
        return false;
      }
      output_offset += static_cast<std::size_t>(written);
    }
    if (output_empty()) {
      output.clear();
      output_offset = 0;
    } else if (output_offset > OUTPUT_HIGH_WATER) {
      output.erase(0, output_offset);
      output_offset = 0;
    }
    return true;
  }

  // Ends the stream after DISCONNECT and closes without waiting for the broker; unread input is
  // drained first so that closing does not reset the connection.
  void close_gracefully() {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
    fd = -1;
  }

  const MqttConnectionProperties properties;
  const std::string client_id;
  const std::uint16_t keepalive;
  RequestQueue& requests;
  IncomingChannel& incoming;

  // Stays -1 until connect_socket succeeds and again after close_gracefully, so the destructor
  // closes it at most once.
  int fd = -1;
  bool connected = false;
  bool disconnecting = false;
  Clock::time_point disconnect_deadline;
  bool ping_outstanding = false;
  Clock::time_point ping_sent;
  Clock::time_point last_sent;
  // Holds partial packet data between reads; it is fed only bytes from this socket.
  mqtt::PacketDecoder decoder;
  std::string output;
  std::size_t output_offset = 0;
  std::uint16_t last_packet_id = 0;
  std::unordered_set<std::uint16_t> in_flight;
  std::unordered_set<std::uint16_t> pending_acknowledgements;
};

// The payload is decoded once per message. Every callback of every matching filter runs, in
// unordered_map order, so a topic matching two filters reaches both sets. Exceptions are logged
// and the loop goes on.
void dispatch_callbacks(IncomingChannel& incoming, SubscriptionTable& table) {
  while (std::optional<IncomingMessage> message = incoming.receive()) {
    const std::string payload = utf8::decode_lossy(message->payload);
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto& [filter, callbacks] : table.entries) {
      if (!topic_matches_filter(message->topic, filter)) {
        continue;
      }
      for (auto& [id, callback] : callbacks) {
        try {
          callback(message->topic, payload);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Error in MqttConnection callback: %s\n", e.what());
        } catch (...) {
          std::fputs("Error in MqttConnection callback: unknown exception\n", stderr);
        }
      }
    }
  }
}

// A thread cannot join itself, as happens when the last handle is dropped inside a callback; it is
// then detached instead. The failure text is read only after join.
void join(std::thread& thread, const ThreadOutcome& outcome, const char* message) {
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // released on its own thread; the thread holds what it uses
    return;
  }
  thread.join();
  if (!outcome.failure.empty()) {
    std::fprintf(stderr, "%s%s\n", message, outcome.failure.c_str());
  }
}

}  // namespace

// The queue, table and outcomes are shared_ptrs also held by the thread lambdas, so they outlive
// this State when a thread is detached.
struct MqttConnection::State {
  std::shared_ptr<RequestQueue> requests;
  std::shared_ptr<SubscriptionTable> table;
  std::shared_future<void> ended;
  std::thread event_loop_thread;
  std::thread callback_thread;
  std::shared_ptr<ThreadOutcome> event_loop_outcome = std::make_shared<ThreadOutcome>();
  std::shared_ptr<ThreadOutcome> callback_outcome = std::make_shared<ThreadOutcome>();
};

MqttConnection::MqttConnection(std::string name)
    : name(std::move(name)), state(std::make_unique<State>()) {}

// Reads the properties, then starts both threads, each capturing its own shared pointers; the
// connection name also serves as the MQTT client id.
MqttClientHandle MqttConnection::create(const std::string& name) {
  const MqttConnectionProperties properties = MqttConnectionProperties::load();
  std::unique_ptr<MqttConnection> connection(new MqttConnection(name));
  State& state = *connection->state;
  state.requests = std::make_shared<RequestQueue>();
  auto incoming = std::make_shared<IncomingChannel>();
  state.table = std::make_shared<SubscriptionTable>();
  auto end_notice = std::make_shared<std::promise<void>>();
  state.ended = end_notice->get_future().share();
  try {
    state.event_loop_thread = std::thread([properties, name, requests = state.requests, incoming,
                                           end_notice, outcome = state.event_loop_outcome] {
      try {
        Session session(properties, name, *requests, *incoming);
        session.run();  // an error result (no receiver) is nobody's business
      } catch (const std::exception& e) {
        outcome->failure = e.what();
      } catch (...) {
        outcome->failure = "unknown exception";
      }
      // Order matters: closing the queue fails later pushes and wakes blocked ones; closing the
      // sender lets the dispatcher drain and stop; only then is ended() made ready.
      requests->close();
      incoming->close_sender();
      end_notice->set_value();
    });
    state.callback_thread =
        std::thread([incoming, table = state.table, outcome = state.callback_outcome] {
          try {
            dispatch_callbacks(*incoming, *table);
          } catch (const std::exception& e) {
            outcome->failure = e.what();
          } catch (...) {
            outcome->failure = "unknown exception";
          }
          // Stops further sends from the event loop, which then returns with NO_RECEIVER.
          incoming->close_receiver();
        });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return MqttClientHandle(std::move(connection));
}

// Pushes a default Request, which is a DISCONNECT; this can block while the queue is full, and
// fails only if the event loop has already closed the queue.
MqttConnection::~MqttConnection() {
  if (!state->requests->push(Request{})) {
    std::fputs("Error closing MqttConnection: DISCONNECT request refused, the event loop has ended\n",
               stderr);
  }
  join(state->event_loop_thread, *state->event_loop_outcome,
       "Error joining MqttConnection event loop thread: ");
  // The callback thread stops only after the event loop closes the channel's sender, so it is
  // joined second.
  join(state->callback_thread, *state->callback_outcome,
       "Error joining MqttConnection callback thread: ");
}

Result<void> MqttConnection::publish(const std::string& topic, bool retain,
                                     std::string_view payload) {
  // A publish topic must hold no + or # wildcard and must encode within the maximum packet size.
  if (topic.find_first_of("+#") != std::string::npos || !is_valid_topic_text(topic) ||
      mqtt::publish_packet_size(topic.size(), payload.size()) > mqtt::MAX_PACKET_SIZE) {
    return request_error();
  }
  Request request;
  request.kind = Request::Kind::PUBLISH;
  request.topic = topic;
  request.payload.assign(payload);
  request.retain = retain;
  // May block while the queue is full; fails once the event loop has ended.
  if (!state->requests->push(std::move(request))) {
    return request_error();
  }
  return {};
}

Result<SubscriptionId> MqttConnection::subscribe_with_callback(const std::string& filter,
                                                               MessageCallback callback) {
  // Each call makes a new id, so one filter can hold several callbacks, and each call queues its
  // own SUBSCRIBE.
  const SubscriptionId id = SubscriptionId::generate();
  {
    std::lock_guard<std::mutex> lock(state->table->mutex);
    state->table->entries[filter][id] = std::move(callback);
  }
  if (!is_well_formed_filter(filter)) {
    return Error(std::string(REQUEST_ERROR));
  }
  Request request;
  request.kind = Request::Kind::SUBSCRIBE;
  request.topic = filter;
  if (!state->requests->push(std::move(request))) {
    return Error(std::string(REQUEST_ERROR));
  }
  return id;
}

// A malformed filter sends no UNSUBSCRIBE but still loses every local callback for that filter.
Result<void> MqttConnection::unsubscribe(const std::string& filter) {
  if (is_well_formed_filter(filter)) {
    Request request;
    request.kind = Request::Kind::UNSUBSCRIBE;
    request.topic = filter;
    if (!state->requests->push(std::move(request))) {
      return request_error();
    }
  }
  std::lock_guard<std::mutex> lock(state->table->mutex);
  state->table->entries.erase(filter);
  return {};
}

// An UNSUBSCRIBE is queued only when the filter's last callback is removed; the table mutex stays
// held during the push, which may block while the queue is full.
Result<void> MqttConnection::unsubscribe_callback(const std::string& filter,
                                                  const SubscriptionId& id) {
  std::lock_guard<std::mutex> lock(state->table->mutex);
  auto& callbacks = state->table->entries[filter];
  callbacks.erase(id);
  if (callbacks.empty() && is_well_formed_filter(filter)) {
    Request request;
    request.kind = Request::Kind::UNSUBSCRIBE;
    request.topic = filter;
    if (!state->requests->push(std::move(request))) {
      return request_error();
    }
  }
  return {};
}

std::string MqttConnection::id() const { return name; }

// Becomes ready when the event loop thread finishes, whether by disconnect or by error.
std::shared_future<void> MqttConnection::ended() const { return state->ended; }

}  // namespace kxltbox::connection::mqtt_connection
