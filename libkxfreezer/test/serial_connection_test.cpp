#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/freezer/serial_connection.hpp"
#include "kx/testsupport/elapsed.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/pty_peer.hpp"

namespace kx::device::freezer {
namespace {

using kx::testsupport::error_of;
using kx::testsupport::PtyPeer;
using Line = SerialConnection;

const auto timeout = boost::posix_time::milliseconds(150);

void open_38400(SerialConnection& line, const std::string& port) {
  line.open(port, 38400, Line::flow_control::none, Line::stop_bits::two, Line::parity::none, 8, timeout);
}

using kx::testsupport::elapsed;

TEST(SerialConnection, MissingPortIsAClosedConnectionWithTheSystemsText) {
  SerialConnection line;
  const std::string text = error_of<DeviceConnectionClosed>([&] { open_38400(line, "/nonexistent/ttyUSB7"); });
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

TEST(SerialConnection, OpenSetsTheLineAndDiscardsStaleInput) {
  PtyPeer peer;
  peer.write("stale\r");
  SerialConnection line;
  open_38400(line, peer.slave_path());
  EXPECT_EQ(peer.baud_rate(), 38400u);
  EXPECT_TRUE(peer.two_stop_bits());
  termios attributes{};
  const int fd = ::open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tcgetattr(fd, &attributes), 0);
  ::close(fd);
  EXPECT_EQ(attributes.c_cc[VMIN], 1);
  EXPECT_EQ(attributes.c_cc[VTIME], 1);
  EXPECT_EQ(line.getTimeout(), timeout);
  // A device that never answers: a failed exchange after the time-out, not a lost line.
  std::string text;
  const auto waited = elapsed([&] { text = error_of<DeviceConnectionError>([&] { line.readUntil("\r"); }); });
  EXPECT_NE(text, "<no exception>");
  EXPECT_GE(waited, std::chrono::milliseconds(140));
}

TEST(SerialConnection, BufferedRepliesAreServedWithoutThePort) {
  PtyPeer peer;
  peer.start();
  SerialConnection line;
  open_38400(line, peer.slave_path());
  peer.write("#A\r#B\rx");
  EXPECT_EQ(line.readUntil("\r"), "#A\r");
  EXPECT_LT(elapsed([&] { EXPECT_EQ(line.readUntil("\r"), "#B\r"); }), std::chrono::milliseconds(100));
  // One character buffered, the second never comes: it fails after the time-out and the
  // buffered one is gone.
  EXPECT_NE(error_of<DeviceConnectionError>([&] { line.read(2); }), "<no exception>");
  peer.write("yz");
  EXPECT_EQ(line.read(2), "yz");
}

// A line that sends without a line end, the deadline passing while much of it is still
// pending, and then goes quiet: the read ends at its own deadline, not at the hang-up later.
TEST(SerialConnection, EndlessLineThenSilenceEndsAtTheDeadline) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    milliseconds timeout;
    /// Bytes sent in one write, and how long the writes go on.
    std::size_t burst;
    milliseconds sending;
    std::function<void(SerialConnection&)> read;
  } cases[] = {
      // A time-out of zero: the deadline has passed at the first read, the whole burst pending.
      {"a burst, to a line end", milliseconds(0), 4000, milliseconds(0), [](Line& line) { line.readUntil("\r"); }},
      {"a burst, by count", milliseconds(0), 4000, milliseconds(0), [](Line& line) { line.read(50000); }},
      {"a stream, to a line end", milliseconds(150), 600, milliseconds(400), [](Line& line) { line.readUntil("\r"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPeer peer;
    SerialConnection line;
    line.open(peer.slave_path(), 38400, Line::flow_control::none, Line::stop_bits::two, Line::parity::none, 8,
              boost::posix_time::milliseconds(c.timeout.count()));
    std::atomic<bool> reading{true};
    peer.write(std::string(c.burst, 'x'));
    std::thread sender([&] {
      const auto start = std::chrono::steady_clock::now();
      while (reading && std::chrono::steady_clock::now() - start < c.sending) {
        peer.write(std::string(c.burst, 'x'));
        std::this_thread::sleep_for(milliseconds(2));
      }
      // Silence; the hang-up only frees a read that missed its deadline.
      const auto silence = std::chrono::steady_clock::now();
      while (reading && std::chrono::steady_clock::now() - silence < milliseconds(1500))
        std::this_thread::sleep_for(milliseconds(5));
      peer.unplug();
    });
    bool timed_out = false;
    const auto waited = elapsed([&] {
      try {
        c.read(line);
      } catch (const DeviceConnectionError&) {
        timed_out = true;
      } catch (const std::exception&) {
      }
    });
    reading = false;
    sender.join();
    EXPECT_TRUE(timed_out);
    EXPECT_LT(waited, c.timeout + milliseconds(100));
  }
}

TEST(SerialConnection, HungUpLineIsClosedForReadsAndWrites) {
  PtyPeer peer;
  SerialConnection line;
  open_38400(line, peer.slave_path());
  peer.unplug();
  EXPECT_NE(error_of<DeviceConnectionClosed>([&] { line.readUntil("\r"); }), "<no exception>");
  EXPECT_NE(error_of<DeviceConnectionClosed>([&] { line.write("x"); }), "<no exception>");
}

}  // namespace
}  // namespace kx::device::freezer
