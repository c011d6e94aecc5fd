/*
 * Runs OrlentaSerialConnection against a PtyPeer, the other end of a pseudo-terminal whose
 * received bytes, port settings and unplugging the tests control. The tests cover the port
 * settings on opening, command exchange with \r\n framing, and reads served from bytes already
 * buffered. They also check that time-outs, a vanished peer and an overlong line all end in
 * DeviceConnectionClosed with one text, and how read_to_timeout splits lines. Two tests flood the
 * line from a thread that is stopped through an atomic flag and then joined.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <thread>

#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/incubator/orlenta_serial_connection.hpp"
#include "kx/testsupport/elapsed.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::incubator {
namespace {

using kx::testsupport::error_of;
using kx::testsupport::PtyPeer;
using namespace std::chrono_literals;

// This is the text every DeviceConnectionClosed carries here, whether the port went away, timed
// out or filled up.
const std::string closed_text = "device disconnected or couldn't be opened";

using kx::testsupport::elapsed;

TEST(OrlentaSerialConnection, OpensAt19200AndExchangesACommand) {
  PtyPeer peer;
  peer.start([&](const std::string&) {
    // The peer answers only once a full \r\n has arrived in its buffer, so a command sent in
    // pieces gets a single reply.
    if (peer.received().find("\r\n") != std::string::npos) peer.write("OK\r\n");
  });
  OrlentaSerialConnection line(peer.slave_path(), 100ms);
  EXPECT_EQ(peer.baud_rate(), 19200u);
  EXPECT_FALSE(peer.two_stop_bits());

  // The last argument is how many reply lines to collect: one here, none for Y. A value of -1 ends
  // in std::length_error from vector::reserve.
  EXPECT_EQ(line.exchangeCommand("X", "1", 1), std::vector<std::string>{"OK\r\n"});
  EXPECT_EQ(peer.received(), std::string("\x58\x31\x0d\x0a"));

  peer.clear_received();
  EXPECT_TRUE(line.exchangeCommand("Y", "", 0).empty());
  // With no reply wanted, the call can return before the peer has read the bytes, so the test
  // waits for all three.
  ASSERT_TRUE(peer.wait_received(3));
  EXPECT_EQ(peer.received(), "Y\r\n");

  EXPECT_EQ(error_of<std::length_error>([&] { line.exchangeCommand("Z", "", -1); }),
            "vector::reserve");
}

TEST(OrlentaSerialConnection, TimeOutIsKeptInMilliseconds) {
  PtyPeer peer;
  OrlentaSerialConnection line(peer.slave_path(), 100ms);
  EXPECT_EQ(line.get_timeout(), 100ms);
  line.set_timeout(250ms);
  EXPECT_EQ(line.get_timeout(), 250ms);
}

TEST(OrlentaSerialConnection, SplitTerminatorCompletesAtOnce) {
  PtyPeer peer;
  OrlentaSerialConnection line(peer.slave_path(), 2000ms);
  peer.write("X\r\nAB\r");
  EXPECT_EQ(line.read_until("\r\n"), "X\r\n");
  peer.write("\nCD\r\n");
  std::string reply;
  // The \r held back from the last read and the \n now arriving complete the terminator, so the
  // read must not wait out the 2 s time-out.
  EXPECT_LT(elapsed([&] { reply = line.read_until("\r\n"); }), 1000ms);
  EXPECT_EQ(reply, "AB\r\n");
  EXPECT_EQ(line.read_until_message_terminator(), "CD\r\n");
}

TEST(OrlentaSerialConnection, BufferedTailIsServedWithoutThePort) {
  PtyPeer peer;
  OrlentaSerialConnection line(peer.slave_path(), 500ms);
  peer.write("L1\r\nL2\r\nrest");
  EXPECT_EQ(line.read_until("\r\n"), "L1\r\n");
  // The first read already buffered everything after L1, so the next reads succeed with the peer
  // gone; only read(1), which needs the port, fails.
  peer.unplug();
  EXPECT_EQ(line.read_until("\r\n"), "L2\r\n");
  EXPECT_EQ(line.read(0), "");
  EXPECT_EQ(line.read(4), "rest");
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { line.read(1); }), closed_text);
}

TEST(OrlentaSerialConnection, SilentDeviceTimesOutAndTheLineStaysUsable) {
  PtyPeer peer;
  OrlentaSerialConnection line(peer.slave_path(), 100ms);
  std::string error;
  const auto took = elapsed([&] { error = error_of<DeviceConnectionClosed>([&] { line.read_until("\r\n"); }); });
  EXPECT_EQ(error, closed_text);
  // The bounds are the 100 ms time-out, with slack below for timer granularity and above for a
  // loaded machine.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { line.read(3); }), closed_text);

  // A time-out leaves the connection open: new bytes are read as before.
  peer.write("back\r\n");
  EXPECT_EQ(line.read_until("\r\n"), "back\r\n");
}

TEST(OrlentaSerialConnection, UnpluggedLineFailsReadsAndWrites) {
  PtyPeer peer;
  OrlentaSerialConnection line(peer.slave_path(), 200ms);
  peer.unplug();
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { line.read_until("\r\n"); }), closed_text);
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { line.write("S\r\n"); }), closed_text);
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { line.exchangeCommand("S", "", 1); }), closed_text);
  line.close();
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { line.read(1); }), closed_text);
}

TEST(OrlentaSerialConnection, MissingPortThrowsTheOpenError) {
  EXPECT_THROW(OrlentaSerialConnection("/nonexistent/ttyUSB0", 100ms), boost::system::system_error);
}

TEST(OrlentaSerialConnection, ReadToTimeoutSplitsLines) {
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"A\r\nB\r\n", {"A", "B"}},
      {"A\n\nB", {"A", "", "B"}},
      {"A\r\r\n", {"A\r"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    PtyPeer peer;
    OrlentaSerialConnection line(peer.slave_path(), 100ms);
    peer.write(c.bytes);
    // Lines split at \n, and only one \r before it is dropped, so "A\r\r\n" keeps a \r. Two \n in
    // a row give an empty line, and an unterminated last line is kept.
    EXPECT_EQ(line.read_to_timeout(50ms), c.lines) << c.bytes;
  }
}

TEST(OrlentaSerialConnection, ReadToTimeoutEndsOnAFloodingDevice) {
  PtyPeer peer;
  OrlentaSerialConnection line(peer.slave_path(), 100ms);
  std::atomic<bool> stop{false};
  std::atomic<int> floods{0};
  std::thread flood([&] {
    while (!stop) {
      peer.write(std::string(256, 'x') + "\r\n");
      ++floods;
    }
  });
  // The flood has begun: a loaded machine may not run its thread within the read's gap.
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return floods > 0; }));
  std::vector<std::string> lines;
  // The 50 ms silence never comes here, yet the read must still end within 3 s with the lines it
  // has.
  const auto took = elapsed([&] { lines = line.read_to_timeout(50ms); });
  stop = true;
  flood.join();
  EXPECT_LT(took, 3000ms);
  EXPECT_FALSE(lines.empty());
}

TEST(OrlentaSerialConnection, OverlongLineFailsLikeAnyRead) {
  PtyPeer peer;
  OrlentaSerialConnection line(peer.slave_path(), 2000ms);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) peer.write(std::string(1024, 'y'));
  });
  // The flood never sends a terminator. The read ends in the same DeviceConnectionClosed as a
  // time-out or an unplug.
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { line.read_until("\r\n"); }), closed_text);
  stop = true;
  flood.join();
}

}  // namespace
}  // namespace kx::device::incubator
