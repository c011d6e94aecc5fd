#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "kx/device/serial/serial_line.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::serial {
namespace {

using kx::testsupport::error_of;
using kx::testsupport::PtyPeer;
using namespace std::chrono_literals;

template <typename F>
std::chrono::milliseconds elapsed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The failures as the line hands them to its owner.
struct Raised {
  Failure failure;
  boost::system::error_code error;
};

FailureHandler raise_raw() {
  return [](Failure failure, const boost::system::error_code& error) {
    throw Raised{failure, error};
  };
}

TEST(SerialLine, DropsNulCharactersWhenAsked) {
  PtyPeer peer;
  SerialLine line(Options{false, true}, raise_raw());
  line.open(peer.slave_path(), 9600, 1, 0, 0, 8, boost::posix_time::milliseconds(500));
  peer.write(std::string("A\0B\r\0\n", 6));
  EXPECT_EQ(line.read_until("\r\n"), "AB\r\n");
}

TEST(SerialLine, RawTimingAtOpenSetsVminAndVtime) {
  PtyPeer peer;
  SerialLine line(Options{true, false}, raise_raw());
  peer.write("stale");
  line.open(peer.slave_path(), 38400, 0, 2, 0, 8, boost::posix_time::milliseconds(100));
  termios attributes{};
  int slave = ::open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(tcgetattr(slave, &attributes), 0);
  ::close(slave);
  EXPECT_EQ(attributes.c_cc[VMIN], 1);
  EXPECT_EQ(attributes.c_cc[VTIME], 1);
  EXPECT_EQ(peer.baud_rate(), 38400u);
  EXPECT_TRUE(peer.two_stop_bits());
  // Pending input was discarded at open.
  try {
    line.read(1);
    FAIL() << "stale input was read";
  } catch (const Raised& raised) {
    EXPECT_EQ(raised.failure, Failure::read_error);
    EXPECT_EQ(raised.error, boost::asio::error::operation_aborted);
  }
}

TEST(SerialLine, HandsTheErrorToTheOwnersMapping) {
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  EXPECT_FALSE(line.is_open());
  line.open(peer.slave_path(), 9600, 0, 0, 0, 8, boost::posix_time::milliseconds(300));
  peer.unplug();
  try {
    line.read_until("\n");
    FAIL();
  } catch (const Raised& raised) {
    EXPECT_EQ(raised.failure, Failure::read_error);
    EXPECT_EQ(raised.error, boost::asio::error::eof);
  }
  try {
    line.write("x");
    FAIL();
  } catch (const Raised& raised) {
    EXPECT_EQ(raised.failure, Failure::write_error);
  }
}

TEST(SerialLine, DiscardInputDropsBufferedAndUnreadBytes) {
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  line.open(peer.slave_path(), 9600, 0, 0, 0, 8, boost::posix_time::milliseconds(300));
  peer.write("one\rtwo\r");
  EXPECT_EQ(line.read_until("\r"), "one\r");  // "two\r" stays buffered
  peer.write("three\r");
  // The input queue belongs to the terminal, so a second descriptor sees what is unread.
  const int probe = ::open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  EXPECT_TRUE(kx::testsupport::wait_for([&] {
    int unread = 0;
    return ::ioctl(probe, FIONREAD, &unread) == 0 && unread == 6;
  }));
  ::close(probe);
  EXPECT_EQ(line.discard_input(), 0);
  peer.write("four\r");
  EXPECT_EQ(line.read_until("\r"), "four\r");
}

// A reader whose thread comes to the line after its deadline (a loaded machine): the bytes that
// came by then are taken, once; what is missing after them still fails the read at once.
TEST(SerialLine, BytesThereByTheDeadlineAreTakenByALateReader) {
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  line.open(peer.slave_path(), 9600, 0, 0, 0, 8, boost::posix_time::milliseconds(300));
  const auto waiting = [&](int count) {
    const int probe = ::open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    const bool there = probe >= 0 && kx::testsupport::wait_for([&] {
      int unread = 0;
      return ::ioctl(probe, FIONREAD, &unread) == 0 && unread == count;
    });
    if (probe >= 0) ::close(probe);
    return there;
  };
  peer.write("abc");
  ASSERT_TRUE(waiting(3));
  EXPECT_EQ(line.read(3, boost::posix_time::milliseconds(0)), "abc");
  peer.write("one\r");
  ASSERT_TRUE(waiting(4));
  line.begin_exchange(boost::posix_time::milliseconds(0));
  EXPECT_EQ(line.read_until("\r"), "one\r");
  line.end_exchange();

  peer.write("de");
  ASSERT_TRUE(waiting(2));
  const auto took = elapsed([&] {
    try {
      line.read(3, boost::posix_time::milliseconds(0));
      ADD_FAILURE() << "a read short of its bytes ended without failing";
    } catch (const Raised& raised) {
      EXPECT_EQ(raised.error, boost::asio::error::operation_aborted);
    }
  });
  EXPECT_LT(took, 100ms);
}

TEST(SerialLine, RefusesOptionValuesOutsideTheirEnumeration) {
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  EXPECT_EQ(error_of<std::out_of_range>([&] {
              line.open(peer.slave_path(), 9600, 7, 0, 0, 8, boost::posix_time::milliseconds(1));
            }),
            "invalid flow_control value");
}

}  // namespace
}  // namespace kx::device::serial
