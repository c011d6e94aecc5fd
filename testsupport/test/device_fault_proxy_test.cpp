// The fault proxy on each transport, between a program end and an echoing device.
#include "kx/testsupport/device_fault_proxy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::testsupport::FaultProxy;
using kx::testsupport::PtyPeer;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// After a read of zero bytes from a packet socket: the peer is gone rather than an empty packet in.
bool peer_gone(int fd) {
  pollfd end{fd, POLLRDHUP, 0};
  return ::poll(&end, 1, 0) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The program's end of a connection through the proxy.
class ProgramEnd {
 public:
  ProgramEnd(int fd, bool packets, bool tty) : fd(fd), packets(packets), tty(tty) {}
  ~ProgramEnd() { ::close(fd); }
  ProgramEnd(const ProgramEnd&) = delete;
  ProgramEnd& operator=(const ProgramEnd&) = delete;

  bool send(const std::string& bytes) {
    const ssize_t n =
        tty ? ::write(fd, bytes.data(), bytes.size()) : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(bytes.size());
  }

  // One packet, or up to count bytes of a stream (fewer when the deadline passes first);
  // nothing when nothing came.
  std::optional<std::string> read(std::size_t count, milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!(packets ? !queue.empty() : buffer.size() >= count) && take(end)) {
    }
    if (packets) {
      if (queue.empty()) return std::nullopt;
      std::string packet = queue.front();
      queue.pop_front();
      return packet;
    }
    if (buffer.empty()) return std::nullopt;
    const std::string bytes = buffer.substr(0, count);
    buffer.erase(0, count);
    return bytes;
  }

  // Whether the other side closed within the deadline (what still comes is discarded).
  bool ended(milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (take(end)) {
    }
    return closed;
  }

 private:
  // One read; false at the deadline or the end.
  bool take(Clock::time_point end) {
    if (closed) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = tty ? ::read(fd, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0 || (n == 0 && (!packets || peer_gone(fd)))) {
      closed = true;
      return false;
    }
    if (packets) {
      queue.emplace_back(chunk, static_cast<std::size_t>(n));
    } else {
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd;
  bool packets;
  bool tty;
  bool closed = false;
  std::string buffer;
  std::deque<std::string> queue;
};

// A device that answers every chunk or packet on a listening socket with itself.
class SocketEcho {
 public:
  SocketEcho(int listener, bool packets) : listener(listener), packets(packets) {
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    thread = std::thread([this] { serve(); });
  }
  ~SocketEcho() {
    (void)!::write(stop[1], "x", 1);
    thread.join();
    for (int client : clients) ::close(client);
    ::close(listener);
    ::close(stop[0]);
    ::close(stop[1]);
  }
  SocketEcho(const SocketEcho&) = delete;
  SocketEcho& operator=(const SocketEcho&) = delete;

 private:
  void serve() {
    while (true) {
      std::vector<pollfd> fds{{stop[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (int client : clients) fds.push_back({client, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) clients.push_back(client);
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (n < 0 || (n == 0 && (!packets || peer_gone(fds[i].fd)))) {
          ::close(fds[i].fd);
          clients.remove(fds[i].fd);
          continue;
        }
        (void)::send(fds[i].fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  int listener;
  bool packets;
  int stop[2] = {-1, -1};
  std::list<int> clients;
  std::thread thread;
};

int listen_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  // A refused loopback connection is known at once.
  pollfd done{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (::poll(&done, 1, 1000) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

int listen_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  return fd;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_un address = unix_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_tty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios raw{};
  if (fd >= 0 && ::tcgetattr(fd, &raw) == 0) {
    ::cfmakeraw(&raw);
    (void)::tcsetattr(fd, TCSANOW, &raw);
  }
  return fd;
}

// An echoing device, the proxy in front of it, and how the program reaches the proxy.
struct Rig {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<PtyPeer> line;
  std::unique_ptr<SocketEcho> echo;
  std::unique_ptr<FaultProxy> proxy;
  std::function<int()> open_program;
  unsigned short device_port = 0;
  bool packets = false;
  bool tty = false;

  // The program's end; empty when the proxy refuses it.
  std::unique_ptr<ProgramEnd> connect() const {
    const int fd = open_program();
    return fd < 0 ? nullptr : std::make_unique<ProgramEnd>(fd, packets, tty);
  }
};

struct Transport {
  const char* name;
  std::function<void(Rig&)> device;
  std::function<void(Rig&)> proxy;
};

const Transport TRANSPORTS[] = {
    {"pty",
     [](Rig& rig) {
       rig.tty = true;
       rig.line = std::make_unique<PtyPeer>();
       rig.line->start([line = rig.line.get()](const std::string& chunk) { line->write(chunk); });
     },
     [](Rig& rig) {
       auto proxy = std::make_unique<kx::testsupport::PtyFaultProxy>(rig.line->slave_path());
       rig.open_program = [path = proxy->path()] { return open_tty(path); };
       rig.proxy = std::move(proxy);
     }},
    {"tcp", [](Rig& rig) { rig.echo = std::make_unique<SocketEcho>(listen_loopback(rig.device_port), false); },
     [](Rig& rig) {
       auto proxy = std::make_unique<kx::testsupport::TcpFaultProxy>("127.0.0.1", rig.device_port);
       rig.open_program = [port = proxy->port()] { return connect_loopback(port); };
       rig.proxy = std::move(proxy);
     }},
    {"seqpacket",
     [](Rig& rig) {
       rig.packets = true;
       rig.dir = std::make_unique<TempDir>();
       rig.echo = std::make_unique<SocketEcho>(listen_unix(rig.dir->file("device.sock")), true);
     },
     [](Rig& rig) {
       rig.proxy = std::make_unique<kx::testsupport::SeqpacketFaultProxy>(rig.dir->file("device.sock"),
                                                                          rig.dir->file("proxy.sock"));
       rig.open_program = [path = rig.dir->file("proxy.sock")] { return connect_unix(path); };
     }},
};

// Test names and messages show the transport's name.
void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

class DeviceFaultProxyTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    GetParam().device(rig);
    baseline = open_descriptors();
    GetParam().proxy(rig);
    program = rig.connect();
    ASSERT_NE(program, nullptr);
  }

  FaultProxy& proxy() { return *rig.proxy; }

  // Sends a request and waits until the device's answer reached the proxy.
  void request(const std::string& bytes) {
    const std::size_t before = proxy().replies();
    ASSERT_TRUE(program->send(bytes));
    ASSERT_TRUE(proxy().wait_replies(before + 1, 2s)) << bytes;
  }

  // A request whose echo must come back unchanged.
  void expect_echo(const std::string& bytes) {
    request(bytes);
    EXPECT_EQ(program->read(bytes.size(), 1s), bytes);
  }

  Rig rig;
  std::size_t baseline = 0;
  std::unique_ptr<ProgramEnd> program;
};

TEST_P(DeviceFaultProxyTest, PassesTrafficUnchangedAndRecordsIt) {
  expect_echo("ping");
  EXPECT_EQ(proxy().requests(), 1u);
  const auto traffic = proxy().traffic();
  ASSERT_EQ(traffic.size(), 2u);
  EXPECT_TRUE(traffic[0].from_program);
  EXPECT_EQ(traffic[0].bytes, "ping");
  EXPECT_FALSE(traffic[1].from_program);
  EXPECT_EQ(traffic[1].bytes, "ping");
  EXPECT_LE(traffic[0].time, traffic[1].time);
  proxy().clear_traffic();
  EXPECT_TRUE(proxy().traffic().empty());
}

TEST_P(DeviceFaultProxyTest, DelayedReplyArrivesAfterLaterOnes) {
  proxy().delay_next(150ms);
  const auto sent = Clock::now();
  request("late");
  request("next");
  EXPECT_EQ(program->read(4, 1s), "next");
  EXPECT_LT(Clock::now() - sent, 120ms);
  EXPECT_EQ(program->read(4, 1s), "late");
  EXPECT_GE(Clock::now() - sent, 150ms);
  expect_echo("once");

  // The held reply as it happened: after its request, due 150 ms after it came, sent then (the
  // proxy notes the sending once the bytes are out, which the program may read first).
  ASSERT_TRUE(wait_for([&] {
    const auto now = proxy().held_replies();
    return now.size() == 1 && now[0].sent.has_value();
  }));
  const auto held = proxy().held_replies();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_GE(held[0].requested, sent);
  EXPECT_LE(held[0].requested, held[0].arrived);
  EXPECT_EQ(held[0].due - held[0].arrived, 150ms);
  ASSERT_TRUE(held[0].sent.has_value());
  EXPECT_GE(*held[0].sent, held[0].due);
  EXPECT_FALSE(held[0].dropped);
  std::size_t marked = 0;
  for (const auto& record : proxy().traffic()) {
    if (!record.held_since) continue;
    ++marked;
    EXPECT_EQ(record.bytes, "late");
    EXPECT_EQ(*record.held_since, held[0].arrived);
  }
  EXPECT_EQ(marked, 1u);
}

// A reply held for a request waits past its time until the next request and goes on right behind
// it, ahead of that request's own reply: the program meets it inside the exchange. Bytes of the
// proxy's own go the same way, marked as no reply of the device (and a clear takes them back).
TEST_P(DeviceFaultProxyTest, HeldForARequestGoesBehindTheNextRequestAheadOfItsReply) {
  proxy().hold_next_for_request(50ms);
  request("late");
  EXPECT_TRUE(wait_for([&] { return proxy().held_replies().at(0).ready.has_value(); }, 2s));
  // Free to go, it still waits: nothing reaches the program until the next request.
  EXPECT_EQ(program->read(4, 100ms), std::nullopt);
  const auto before = Clock::now();
  request("next");
  EXPECT_EQ(program->read(4, 1s), "late");
  EXPECT_EQ(program->read(4, 1s), "next");
  const auto held = proxy().held_replies().at(0);
  EXPECT_TRUE(held.meets_request);
  EXPECT_GE(*held.ready, held.due);
  ASSERT_TRUE(held.sent.has_value());
  EXPECT_GE(*held.sent, before);

  proxy().send_behind_next_request("own bytes");
  proxy().send_behind_next_request("cleared");
  proxy().clear();
  proxy().send_behind_next_request("ahead");
  request("asked");
  EXPECT_EQ(program->read(5, 1s), "ahead");
  EXPECT_EQ(program->read(5, 1s), "asked");
  EXPECT_EQ(program->read(1, 100ms), std::nullopt);
  std::size_t unasked = 0;
  for (const auto& record : proxy().traffic()) {
    if (!record.unasked) continue;
    ++unasked;
    EXPECT_EQ(record.bytes, "ahead");
    EXPECT_FALSE(record.held_since.has_value());
  }
  EXPECT_EQ(unasked, 1u);
  EXPECT_EQ(proxy().replies(), 3u);
}

// With a lead, a request goes on to the device that long after what went behind it: the program
// has those bytes alone for that long, a reply held for the request as well as bytes of the
// proxy's own; a clear keeps the lead.
TEST_P(DeviceFaultProxyTest, WhatGoesBehindARequestLeadsItsReplyByTheLead) {
  proxy().set_lead_behind_request(80ms);
  proxy().hold_next_for_request(0ms);
  request("late");
  EXPECT_TRUE(wait_for([&] { return proxy().held_replies().at(0).ready.has_value(); }, 2s));
  request("next");
  EXPECT_EQ(program->read(4, 1s), "late");
  EXPECT_EQ(program->read(4, 1s), "next");
  proxy().clear();
  proxy().send_behind_next_request("ahead");
  request("asked");
  EXPECT_EQ(program->read(5, 1s), "ahead");
  EXPECT_EQ(program->read(5, 1s), "asked");
  // From when the proxy sent the bytes behind a request to when it had the device's reply to it.
  const auto traffic = proxy().traffic();
  std::vector<Clock::duration> leads;
  for (std::size_t i = 0; i + 1 < traffic.size(); ++i) {
    const bool behind = traffic[i].held_since.has_value() || traffic[i].unasked;
    if (behind && !traffic[i + 1].from_program) leads.push_back(traffic[i + 1].time - traffic[i].time);
  }
  ASSERT_EQ(leads.size(), 2u);
  for (const auto lead : leads) EXPECT_GE(lead, 80ms);
}

// A held reply that goes on while a request waits unread at the proxy (its reading thread held up)
// is marked as behind that request, which the record shows only after it; one that goes on with
// nothing waiting is not.
TEST_P(DeviceFaultProxyTest, AHeldReplyThatWentWhileARequestWaitedUnreadIsMarked) {
  proxy().delay_next(20ms);
  request("one");
  EXPECT_EQ(program->read(3, 1s), "one");
  // Due once the request below waits unread (with room for a loaded machine), and well before
  // the reading thread has waited out the lead.
  proxy().delay_next(400ms);
  request("two");
  ASSERT_TRUE(proxy().wait_replies(2, 2s));
  // The reading thread waits out the lead behind the request that the proxy's bytes go behind.
  proxy().set_lead_behind_request(1200ms);
  proxy().send_behind_next_request("ahead");
  ASSERT_TRUE(program->send("asked"));
  EXPECT_EQ(program->read(5, 1s), "ahead");
  ASSERT_TRUE(program->send("waits"));
  EXPECT_EQ(program->read(3, 1s), "two");
  EXPECT_EQ(program->read(5, 2s), "asked");
  EXPECT_EQ(program->read(5, 2s), "waits");
  std::vector<std::pair<std::string, bool>> held;
  for (const auto& record : proxy().traffic()) {
    if (record.held_since) held.emplace_back(record.bytes, record.behind_unread_request);
  }
  const std::vector<std::pair<std::string, bool>> expected{{"one", false}, {"two", true}};
  EXPECT_EQ(held, expected);
}

// On TCP a reply held for a request goes into the connection that sends the next request: a device
// behind a gateway answers an earlier connection's request on the new one.
TEST(TcpFaultProxyTest, HeldForARequestGoesIntoTheNextConnectionsExchange) {
  Rig rig;
  TRANSPORTS[1].device(rig);
  TRANSPORTS[1].proxy(rig);
  {
    auto first = rig.connect();
    ASSERT_NE(first, nullptr);
    rig.proxy->hold_next_for_request(30ms);
    ASSERT_TRUE(first->send("old"));
    ASSERT_TRUE(rig.proxy->wait_replies(1, 2s));
  }
  auto second = rig.connect();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(wait_for([&] { return rig.proxy->held_replies().at(0).ready.has_value(); }, 2s));
  ASSERT_TRUE(second->send("new"));
  EXPECT_EQ(second->read(3, 1s), "old");
  EXPECT_EQ(second->read(3, 1s), "new");
}

// A held reply whose program side is gone when it is due never goes.
TEST_P(DeviceFaultProxyTest, HeldReplyOfAnUnpluggedProgramIsDropped) {
  proxy().delay_next(50ms);
  request("late");
  EXPECT_FALSE(proxy().held_replies().at(0).done());
  proxy().unplug();
  EXPECT_TRUE(wait_for([&] { return proxy().held_replies().at(0).done(); }, 2s));
  EXPECT_TRUE(proxy().held_replies().at(0).dropped);
  EXPECT_FALSE(proxy().held_replies().at(0).sent.has_value());
}

// Each one-shot fault changes the next reply only.
TEST_P(DeviceFaultProxyTest, OneShotFaultsChangeTheNextReplyOnly) {
  struct Case {
    const char* fault;
    std::function<void(FaultProxy&)> arm;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"drop", [](FaultProxy& p) { p.drop_next(); }, std::nullopt},
      {"cut", [](FaultProxy& p) { p.cut_next(2); }, "ab"},
      {"corrupt", [](FaultProxy& p) { p.corrupt_next(1, 0x20); }, "aBcd"},
      {"corrupt past the end", [](FaultProxy& p) { p.corrupt_next(9); }, "abcd"},
      {"replace", [](FaultProxy& p) { p.replace_next("XYZ"); }, "XYZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    c.arm(proxy());
    request("abcd");
    EXPECT_EQ(program->read(4, 100ms), c.seen);
    EXPECT_EQ(program->read(1, 30ms), std::nullopt);
    expect_echo("next");
  }
}

TEST_P(DeviceFaultProxyTest, SilenceSwallowsEveryReplyWhileOn) {
  proxy().set_silent(true);
  request("q1");
  request("q2");
  EXPECT_EQ(program->read(2, 50ms), std::nullopt);
  proxy().set_silent(false);
  expect_echo("q3");
}

TEST_P(DeviceFaultProxyTest, NoiseComesUntilStopped) {
  // On the packet transport the noise is empty packets.
  const std::string noise = rig.packets ? "" : "N";
  proxy().start_noise(noise, 10ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(program->read(1, 1s), noise) << i;
  proxy().stop_noise();
  // Once stopped, nothing more goes on: what the program still reads was sent before.
  const std::size_t sent = proxy().traffic().size();
  while (program->read(1, 30ms)) {
  }
  EXPECT_EQ(program->read(1, 40ms), std::nullopt);
  EXPECT_EQ(proxy().traffic().size(), sent);
  EXPECT_FALSE(proxy().traffic().empty());
  EXPECT_EQ(proxy().traffic().back().bytes, noise);
  expect_echo("ok");
}

TEST_P(DeviceFaultProxyTest, UnplugEndsTheProgramsSideForGood) {
  expect_echo("here");
  EXPECT_FALSE(proxy().unplugged());
  proxy().unplug();
  EXPECT_TRUE(proxy().unplugged());
  EXPECT_TRUE(program->ended(1s));
  if (!rig.tty) {
    EXPECT_EQ(rig.connect(), nullptr);
  }
  if (rig.packets) {
    EXPECT_FALSE(std::filesystem::exists(rig.dir->file("proxy.sock")));
  }
  proxy().clear();
  EXPECT_TRUE(proxy().unplugged());
}

TEST_P(DeviceFaultProxyTest, EndsCleanlyWhileTrafficFlows) {
  std::atomic<bool> running{true};
  std::thread traffic([&] {
    while (running && program->send("busy")) (void)program->read(4, 5ms);
  });
  proxy().start_noise("noise", 1ms);
  proxy().delay_next(1s);
  EXPECT_TRUE(proxy().wait_requests(20, 2s));
  const auto start = Clock::now();
  rig.proxy.reset();
  EXPECT_LT(Clock::now() - start, 500ms);
  running = false;
  traffic.join();
  program.reset();
  // The device closes its ends of the proxy's connections in its own time.
  EXPECT_TRUE(wait_for([&] { return open_descriptors() == baseline; }, 2s))
      << open_descriptors() << " open, " << baseline << " before the proxy";
}

// A simulator that checks the line settings sees those the program set on its own line.
TEST(PtyFaultProxyTest, DeviceLineFollowsTheProgramsSpeedAndStopBits) {
  PtyPeer line;
  line.start();
  kx::testsupport::PtyFaultProxy proxy(line.slave_path());
  const int fd = open_tty(proxy.path());
  ASSERT_GE(fd, 0);
  termios attributes{};
  ASSERT_EQ(::tcgetattr(fd, &attributes), 0);
  ::cfsetspeed(&attributes, B19200);
  attributes.c_cflag |= CSTOPB;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &attributes), 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_TRUE(line.wait_received(1, 2s));
  EXPECT_EQ(line.baud_rate(), 19200u);
  EXPECT_TRUE(line.two_stop_bits());
  ::close(fd);
}

// A failed check names every other process that has one of the proxy's lines open.
TEST(PtyFaultProxyTest, NamesOtherProcessesThatHaveItsLinesOpen) {
  PtyPeer line;
  line.start();
  kx::testsupport::PtyFaultProxy proxy(line.slave_path());
  EXPECT_EQ(proxy.other_openers(), "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const int fd = ::open(proxy.path().c_str(), O_RDWR | O_NOCTTY);
    (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  char opened = 0;
  EXPECT_EQ(::read(ready[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'y');
  const std::string openers = proxy.other_openers();
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_NE(openers.find(std::to_string(other) + " "), std::string::npos) << openers;
  EXPECT_NE(openers.find(std::filesystem::canonical(proxy.path()).string()), std::string::npos) << openers;
}

// The kernel gives an unplugged line's number to the next pseudo-terminal at once: a program that
// opens its names again must not reach that one, another test's line.
TEST(PtyPeerTest, AnUnpluggedLinesNamesNeverReachTheLineThatGetsItsNumber) {
  TempDir dir;
  auto line = std::make_unique<PtyPeer>();
  const std::string path = line->slave_path();
  const std::string claimed = dir.file("ttyUSB0");
  ASSERT_TRUE(line->claim_link(claimed));
  line->start();
  const int fd = open_tty(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_TRUE(line->wait_received(1, 2s));
  ::close(fd);

  line->unplug();
  EXPECT_FALSE(line->claim_link(dir.file("ttyUSB1")));
  // Several new lines, so that one of them takes the freed number.
  std::list<PtyPeer> next(4);
  for (const std::string& name : {path, claimed}) {
    SCOPED_TRACE(name);
    errno = 0;
    const int again = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (again >= 0) ::close(again);
    EXPECT_LT(again, 0);
    EXPECT_EQ(errno, ENOENT);
  }
  for (const PtyPeer& other : next) EXPECT_NE(other.slave_path(), path);
  line.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));

  // A process killed with its lines open leaves their names: the next line made sweeps them.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string left = "/tmp/kx-pty-" + std::to_string(ended) + "-left";
  ASSERT_TRUE(std::filesystem::create_directory(left));
  std::filesystem::create_symlink("/dev/pts/0", left + "/tty");
  PtyPeer after;
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(after.slave_path()).parent_path()));
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceFaultProxyTest, ::testing::ValuesIn(TRANSPORTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
