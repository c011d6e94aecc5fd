// The timed call and the bounds of replies, seen through the cycler client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cycler_simulator.hpp"
#include "kx/device/cycler/cycler_device.hpp"
#include "kx/device/xmlrpc/timed_call.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"

using namespace kx::device::cycler;
namespace xmlrpc = kx::device::xmlrpc;

namespace {

using Clock = std::chrono::steady_clock;

std::string nested(const std::string& open, const std::string& close, int levels, const std::string& leaf) {
  std::string body = "<?xml version=\"1.0\"?><methodResponse><params><param>";
  for (int i = 0; i < levels; ++i) body += open;
  body += leaf;
  for (int i = 0; i < levels; ++i) body += close;
  return body + "</param></params></methodResponse>";
}

std::string arrays(int levels) {
  return nested("<value><array><data>", "</data></array></value>", levels, "<value><i4>1</i4></value>");
}

/// A peer on loopback that answers every request with a start and then bytes without pause until
/// the client goes.
class Flood {
 public:
  explicit Flood(std::string start) : start(std::move(start)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
    server = std::thread([this] { serve(); });
  }
  ~Flood() {
    ending = true;
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
  }
  unsigned short port = 0;

 private:
  void serve() {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    char request[4096];
    (void)::recv(peer, request, sizeof request, 0);
    const std::string noise(65536, 'x');
    bool going = ::send(peer, start.data(), start.size(), MSG_NOSIGNAL) > 0;
    while (going && !ending) going = ::send(peer, noise.data(), noise.size(), MSG_NOSIGNAL) > 0;
    ::close(peer);
  }
  std::string start;
  int listener = -1;
  std::atomic<bool> ending{false};
  std::thread server;
};

TEST(XmlRpcCallTest, BytesWithoutPauseEndTheCallAtItsBoundOrDeadline) {
  for (const std::string& start : {std::string("HTTP/1.1 200 OK\r\n"),
                                  std::string("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n<value>")}) {
    SCOPED_TRACE(start);
    Flood flood(start);
    CyclerDevice cycler(open_cycler("127.0.0.1", flood.port, std::chrono::milliseconds(200)));
    const auto begin = Clock::now();
    EXPECT_THROW(cycler.get_serial_number(), CyclerConnectionException);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(400));
  }
}

TEST(XmlRpcCallTest, ASilentMasterFailsTheCallAtTheDeadlineAndTheNextCallWorks) {
  // At the real time-out, on the fault proxy.
  sim::CyclerSimulator simulator;
  kx::testsupport::TcpFaultProxy proxy("127.0.0.1", simulator.device().port());
  CyclerDevice cycler("127.0.0.1", proxy.port());
  EXPECT_EQ(cycler.get_serial_number(), "CYC000000001");
  proxy.set_silent(true);
  const auto start = Clock::now();
  EXPECT_THROW(cycler.get_serial_number(), CyclerConnectionException);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 9.5);
  EXPECT_LE(waited, 11.5);
  proxy.set_silent(false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cycler.get_serial_number(), "CYC000000001");
}

TEST(XmlRpcCallTest, AClosedPortFailsAtOnce) {
  sim::CyclerSimulator simulator;
  CyclerDevice cycler("127.0.0.1", simulator.device().port());
  simulator.device().down();
  const auto start = Clock::now();
  EXPECT_THROW(cycler.get_serial_number(), CyclerConnectionException);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(XmlRpcCallTest, RepliesOutOfBoundsOrUnreadableFailTheCall) {
  sim::CyclerSimulator simulator;
  CyclerDevice cycler("127.0.0.1", simulator.device().port());
  const std::vector<std::pair<const char*, std::string>> bodies{
      {"2 MiB", "<methodResponse><params><param><value>" + std::string(2 << 20, 'x') +
                    "</value></param></params></methodResponse>"},
      {"100000 levels", arrays(100000)},
      // Within the size bound; the client library's parser alone overflows the stack on it.
      {"50000 levels, unterminated", nested("<value><array><data>", "", 50000, "")},
      {"65 levels", arrays(65)},
      {"nesting hidden in a comment",
       "<methodResponse><params><param><value><array><data><!--</value>--></data></array></value>"
       "</param></params></methodResponse>"},
      {"no methodResponse", "<params><param><value>x</value></param></params>"},
      {"cut short", "<methodResponse><params><param><value><string>CYC"},
      {"blank", " "},
  };
  ASSERT_LT(bodies[2].second.size(), xmlrpc::MAX_REPLY_BYTES);
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    simulator.device().raw_body(body);
    EXPECT_THROW(cycler.get_program_list(), CyclerConnectionException);
  }
  simulator.device().raw_body("");
  EXPECT_EQ(cycler.get_serial_number(), "CYC000000001");
}

TEST(XmlRpcCallTest, BoundedParseTakesWhatTheBoundsAllow) {
  XmlRpc::XmlRpcValue value;
  EXPECT_EQ(xmlrpc::parse_reply(arrays(63), value), xmlrpc::Outcome::reply);
  EXPECT_EQ(xmlrpc::parse_reply(arrays(64), value), xmlrpc::Outcome::failed);
  const std::string fault =
      "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><i4>4"
      "</i4></value></member></struct></value></fault></methodResponse>";
  EXPECT_EQ(xmlrpc::parse_reply(fault, value), xmlrpc::Outcome::fault);
  const std::string text = "<methodResponse><params><param><value>";
  const std::string end = "</value></param></params></methodResponse>";
  const std::size_t room = xmlrpc::MAX_REPLY_BYTES - text.size() - end.size();
  EXPECT_EQ(xmlrpc::parse_reply(text + std::string(room, 'a') + end, value), xmlrpc::Outcome::reply);
  EXPECT_EQ(value.size(), static_cast<int>(room));
  EXPECT_EQ(xmlrpc::parse_reply(text + std::string(room + 1, 'a') + end, value), xmlrpc::Outcome::failed);
  EXPECT_FALSE(value.valid());
}

}  // namespace
