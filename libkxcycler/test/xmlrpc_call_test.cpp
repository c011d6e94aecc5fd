// The timed call and the bounds of replies, seen through the cycler client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cycler_simulator.hpp"
#include "kx/device/cycler/cycler_device.hpp"
#include "kx/device/xmlrpc/timed_call.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"

using namespace kx::device::cycler;
namespace xmlrpc = kx::device::xmlrpc;

namespace {

using Clock = std::chrono::steady_clock;

// Wraps a leaf in levels copies of open and close inside a methodResponse. Passing an empty close
// leaves the nesting unterminated.
std::string nested(const std::string& open, const std::string& close, int levels, const std::string& leaf) {
  std::string body = "<?xml version=\"1.0\"?><methodResponse><params><param>";
  for (int i = 0; i < levels; ++i) body += open;
  body += leaf;
  for (int i = 0; i < levels; ++i) body += close;
  return body + "</param></params></methodResponse>";
}

/// A methodResponse holding the value's XML.
std::string response(const std::string& value_xml) {
  // Line ends are CR LF, matching HTTP-framed bodies.
  return "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value>" + value_xml +
         "</value></param></params></methodResponse>\r\n";
}

/// An HTTP reply with the status line and the body.
std::string http(const std::string& status_line, const std::string& body, const std::string& end = "\r\n") {
  // Content-Length is computed from body, so only the status line or the line end varies between
  // cases.
  return status_line + end + "Content-Type: text/xml" + end + "Content-Length: " + std::to_string(body.size()) + end +
         end + body;
}

std::string arrays(int levels) {
  // Builds a value nested levels arrays deep. Since a plain value counts as depth 1, arrays(63)
  // has depth 64.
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
    // Port 0 lets the system pick a free port, which getsockname then reads back.
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
    server = std::thread([this] { serve(); });
  }
  ~Flood() {
    // Setting ending stops the send loop, and shutdown wakes an accept that no client reached, so
    // join cannot hang.
    ending = true;
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
  }
  unsigned short port = 0;

 private:
  void serve() {
    // Accepts one client only, because each test case builds its own Flood.
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    char request[4096];
    (void)::recv(peer, request, sizeof request, 0);
    const std::string noise(65536, 'x');
    // MSG_NOSIGNAL makes a send to a closed client return an error instead of raising SIGPIPE. A
    // failed send ends the loop.
    bool going = ::send(peer, start.data(), start.size(), MSG_NOSIGNAL) > 0;
    while (going && !ending) going = ::send(peer, noise.data(), noise.size(), MSG_NOSIGNAL) > 0;
    ::close(peer);
  }
  std::string start;
  int listener = -1;
  std::atomic<bool> ending{false};
  std::thread server;
};

// The first start never ends its header, so the header grows past its bound. The second promises
// 1048576 bytes, which arrive as noise that cannot be parsed. Either way the call must end within
// 400 ms, twice the 200 ms time-out.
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
  // The proxy sits between client and simulator so that the test can make it silent.
  kx::testsupport::TcpFaultProxy proxy("127.0.0.1", simulator.device().port());
  CyclerDevice cycler("127.0.0.1", proxy.port());
  EXPECT_EQ(cycler.get_serial_number(), "CYC000000001");
  proxy.set_silent(true);
  const auto start = Clock::now();
  EXPECT_THROW(cycler.get_serial_number(), CyclerConnectionException);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // The window brackets the 10 s CALL_TIMEOUT that the two-argument constructor runs at.
  EXPECT_GE(waited, 9.5);
  EXPECT_LE(waited, 11.5);
  proxy.set_silent(false);
  // After a silent call closes the connection, later calls must open a new one and succeed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cycler.get_serial_number(), "CYC000000001");
}

TEST(XmlRpcCallTest, AClosedPortFailsAtOnce) {
  sim::CyclerSimulator simulator;
  CyclerDevice cycler("127.0.0.1", simulator.device().port());
  // With the port closed the connection is refused, so failure comes long before any time-out.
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
  // 50000 copies of the 20-byte opening make 1,000,000 bytes, below 1,048,576, so this body fails
  // on depth rather than size.
  ASSERT_LT(bodies[2].second.size(), xmlrpc::MAX_REPLY_BYTES);
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    simulator.device().raw_body(body);
    EXPECT_THROW(cycler.get_program_list(), CyclerConnectionException);
  }
  // The empty body lets the set serial number answer again, showing the failed replies left the
  // client usable.
  simulator.device().raw_body("");
  EXPECT_EQ(cycler.get_serial_number(), "CYC000000001");
}

// The client library reads a number by its leading characters (and wraps an int): a value whose
// text is not the whole number is a reply of the wrong kind, also deep in a list, and a per-cycler
// call then reads no cycler list.
TEST(XmlRpcCallTest, NumbersAndBooleansAreReadWholeOrTheReplyIsOfTheWrongKind) {
  sim::CyclerSimulator simulator;
  CyclerDevice cycler("127.0.0.1", simulator.device().port());
  // Each operation maps its result to text, so all kinds compare against one expected string.
  const auto integer = [](CyclerDevice& c) { return std::to_string(c.get_standby_state()); };
  const auto real = [](CyclerDevice& c) {
    const double value = c.get_block_temperature("CYC000000001", 0);
    return std::isnan(value) ? std::string("nan") : std::to_string(value);
  };
  const auto boolean = [](CyclerDevice& c) { return std::string(c.set_nickname("CYC000000001", "Lab A") ? "1" : "0"); };
  const auto list = [](CyclerDevice& c) { return std::to_string(c.get_cycler_list().size()); };
  const std::string wrong = "wrong kind";
  const struct {
    std::string value;
    std::function<std::string(CyclerDevice&)> operation;
    std::string expected;
    /// getCyclerList requests the operation makes itself.
    int lists = 0;
  } cases[] = {
      {"<i4>8x</i4>", integer, wrong},
      {"<i4>4294967297</i4>", integer, wrong},
      {"<i4>2147483648</i4>", integer, wrong},
      {"<i4>abc</i4>", integer, wrong},
      {"<i4></i4>", integer, wrong},
      {"<i4/>", integer, wrong},
      {"<int>1 2</int>", integer, wrong},
      {"<int> -2147483648\n</int>", integer, "-2147483648"},
      {"<i4>+7</i4>", integer, "7"},
      {"<double>1x0.0</double>", real, wrong},
      {"<double>1e999</double>", real, wrong},
      {"<double>0x10</double>", real, wrong},
      {"<double>5e</double>", real, wrong},
      {"<double>1.5e2</double>", real, "150.000000"},
      {"<double>-.5</double>", real, "-0.500000"},
      {"<double>nan</double>", real, "nan"},
      {"<boolean>1x</boolean>", boolean, wrong},
      {"<boolean>2</boolean>", boolean, wrong},
      {"<boolean>1</boolean>", boolean, "1"},
      {"<struct><member><name>CYC000000001</name><value><array><data><value><i4>0</i4></value>"
       "<value><i4>1x</i4></value></data></array></value></member></struct>",
       list, wrong, 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.value);
    simulator.device().raw_body(response(test.value));
    // Counting before each case isolates the getCyclerList requests that this operation makes.
    const int lists = simulator.device().count("getCyclerList");
    std::string got;
    try {
      got = test.operation(cycler);
    } catch (const CyclerResponseException& error) {
      EXPECT_STREQ(error.what(), "received unexpected response from device");
      got = wrong;
    }
    EXPECT_EQ(got, test.expected);
    // The per-cycler cases expect 0 extra list reads after a malformed reply. The list case
    // expects 1, its own request.
    EXPECT_EQ(simulator.device().count("getCyclerList"), lists + test.lists);
  }
}

TEST(XmlRpcCallTest, OnlyTheStatus200CarriesAnAnswer) {
  sim::CyclerSimulator simulator;
  kx::testsupport::TcpFaultProxy proxy("127.0.0.1", simulator.device().port());
  CyclerDevice cycler("127.0.0.1", proxy.port());
  const std::string serial = response("<string>CYC000000009</string>");
  const struct {
    std::string reply;
    bool answer;
  } cases[] = {
      {http("HTTP/1.1 500 Internal Server Error", serial), false},
      {http("HTTP/1.1 404 Not Found", serial), false},
      {http("HTTP/1.1 201 Created", serial), false},
      {http("HTTP/1.1 2000 OK", serial), false},
      {http("HTTP/1.1 200OK", serial), false},
      {http("XTTP/1.1 200 OK", serial), false},
      {http("HTTP/1.1 200 OK", serial), true},
      {http("HTTP/1.0 200", serial), true},
      {http("HTTP/1.1 200 OK", serial, "\n"), true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.reply.substr(0, test.reply.find('\n')));
    // The proxy swaps only the next reply for this text; later replies come from the simulator.
    proxy.replace_next(test.reply);
    if (test.answer) {
      EXPECT_EQ(cycler.get_serial_number(), "CYC000000009");
    } else {
      EXPECT_THROW(cycler.get_serial_number(), CyclerConnectionException);
    }
    // The next call has its own answer.
    EXPECT_EQ(cycler.get_serial_number(), "CYC000000001");
  }
}

// A call on behalf of a cycler and the cycler-list read after its failure share one deadline: a
// master that lets the call run out of time is not asked again (a fault answered at once still
// is, see CyclerTest.AFailedCallForAVanishedCyclerIsAnIxuLoss).
TEST(XmlRpcCallTest, AMasterSilentForTheWholeDeadlineIsNotAskedForItsCyclerList) {
  sim::CyclerSimulator simulator;
  kx::testsupport::TcpFaultProxy proxy("127.0.0.1", simulator.device().port());
  // A 300 ms time-out keeps the silent case short.
  CyclerDevice cycler(open_cycler("127.0.0.1", proxy.port(), std::chrono::milliseconds(300)));
  // The first call succeeds, so the connection is open before the proxy goes silent.
  EXPECT_EQ(cycler.get_lid_status("CYC000000001", 0), 0);
  proxy.set_silent(true);
  const std::size_t before = proxy.requests();
  const auto start = Clock::now();
  EXPECT_THROW(cycler.get_lid_status("CYC000000001", 0), CyclerSilentException);
  // Under two time-outs, which shows the call and any list read share one deadline.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300) * 2);
  // Exactly one request reached the proxy, so the silent master was not asked for its cycler list.
  EXPECT_EQ(proxy.requests(), before + 1);
  // A refused connection is no silence.
  proxy.unplug();
  try {
    cycler.get_serial_number();
    ADD_FAILURE() << "no exception";
  } catch (const CyclerConnectionException& error) {
    // A refused connection raises the base exception, never its silent subclass.
    EXPECT_EQ(dynamic_cast<const CyclerSilentException*>(&error), nullptr);
  }
}

TEST(XmlRpcCallTest, BoundedParseTakesWhatTheBoundsAllow) {
  XmlRpc::XmlRpcValue value;
  // Depth 64 is within MAX_REPLY_DEPTH; arrays(64) reaches 65 and fails.
  EXPECT_EQ(xmlrpc::parse_reply(arrays(63), value), xmlrpc::Outcome::reply);
  EXPECT_EQ(xmlrpc::parse_reply(arrays(64), value), xmlrpc::Outcome::failed);
  const std::string fault =
      "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><i4>4"
      "</i4></value></member></struct></value></fault></methodResponse>";
  EXPECT_EQ(xmlrpc::parse_reply(fault, value), xmlrpc::Outcome::fault);
  const std::string text = "<methodResponse><params><param><value>";
  const std::string end = "</value></param></params></methodResponse>";
  // room is the string length at which the whole body is exactly MAX_REPLY_BYTES long.
  const std::size_t room = xmlrpc::MAX_REPLY_BYTES - text.size() - end.size();
  EXPECT_EQ(xmlrpc::parse_reply(text + std::string(room, 'a') + end, value), xmlrpc::Outcome::reply);
  EXPECT_EQ(value.size(), static_cast<int>(room));
  EXPECT_EQ(xmlrpc::parse_reply(text + std::string(room + 1, 'a') + end, value), xmlrpc::Outcome::failed);
  // A failed parse leaves the result invalid rather than holding the previous value.
  EXPECT_FALSE(value.valid());
}

}  // namespace
