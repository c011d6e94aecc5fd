/*
 * Tests the B4874 Connection on a pseudo-terminal whose other end, a PtyPeer, plays the device:
 * its callback receives each chunk and writes replies back. The tests cover the line settings and
 * request bytes of both protocol variants, checksums that contain a CR, a leading noise byte,
 * replies that come late or have another telegram behind them, hostile input, and ports that
 * cannot be opened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "kx/device/freezer/b4874_connection.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::freezer::B4874 {
namespace {

using kx::testsupport::error_of;
using kx::testsupport::PtyPeer;

// Kept short, so each exchange that gets no usable reply fails quickly.
const auto timeout = boost::posix_time::milliseconds(100);

std::string hex_of(const std::string& bytes) { return kx::testsupport::hex({bytes.begin(), bytes.end()}); }

/// A reply telegram with its checksum (type 1) or without.
std::string reply_telegram(char command, const std::string& text, bool with_checksum) {
  // Builds a reply as the device sends it: '#', address byte 0x80 for address 0, command, text and
  // CR, then optionally the checksum, low byte first.
  std::string reply = std::string("#\x80") + command + text + "\r";
  if (with_checksum) {
    const std::uint16_t crc = calculateCRC(reply);
    reply += static_cast<char>(crc & 0xFF);
    reply += static_cast<char>(crc >> 8);
  }
  return reply;
}

/// A peer that answers each received chunk with the next scripted reply.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    // Runs on the peer's thread for each chunk; with no reply queued, the device stays silent. The
    // lock covers only the queue, which answer() shares from the test thread, so the write happens
    // outside it.
    peer.start([this](const std::string&) {
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (replies.empty()) return;
        reply = replies.front();
        replies.pop_front();
      }
      peer.write(reply);
    });
  }
  void answer(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    replies.push_back(reply);
  }
  // Public so tests can read the line settings and the bytes the connection sent.
  PtyPeer peer;

 private:
  std::mutex mutex;
  std::deque<std::string> replies;
};

TEST(B4874Link, StatusExchangeOnTheWireInBothVariants) {
  for (const bool with_checksum : {false, true}) {
    SCOPED_TRACE(with_checksum);
    ScriptedPeer device;
    Connection link(device.peer.slave_path(), with_checksum ? PROTOCOL_TYPE::B4874_CRC : PROTOCOL_TYPE::B4874_PLAIN,
                    timeout);
    // The plain variant runs at 9600 baud with one stop bit, the checksum variant at 38400 baud
    // with two.
    EXPECT_EQ(device.peer.baud_rate(), with_checksum ? 38400u : 9600u);
    EXPECT_EQ(device.peer.two_stop_bits(), with_checksum);
    device.answer(reply_telegram('!', "1,A,5", with_checksum));
    const Reply reply = link.exchangeCommand(0, COMMAND::STATUS, "");
    EXPECT_EQ(reply.data, "1,A,5");
    EXPECT_EQ(reply.address, 0);
    // These are the bytes request_telegram builds; the checksum variant adds two checksum bytes.
    EXPECT_EQ(hex_of(device.peer.received()), with_checksum ? "80 21 0d 32 d4" : "80 21 0d");
  }
}

TEST(B4874Link, ChecksumIsReadByCountAfterTheCr) {
  // A reply text whose checksum holds a CR byte.
  std::string text;
  // Tries the texts "0", "1" and so on until one's checksum contains 0x0D, so a reader that took
  // the checksum up to the next CR would cut it short.
  for (int n = 0; text.empty(); ++n) {
    const std::uint16_t crc = calculateCRC(reply_telegram('T', std::to_string(n), false));
    if ((crc & 0xFF) == 0x0D || (crc >> 8) == 0x0D) text = std::to_string(n);
  }
  ScriptedPeer device;
  Connection link(device.peer.slave_path(), PROTOCOL_TYPE::B4874_CRC, timeout);
  device.answer(reply_telegram('T', text, true));
  EXPECT_EQ(link.exchangeCommand(0, COMMAND::READ_TEMPERATURE, "").data, text);
}

TEST(B4874Link, LeadingNoiseByteOnlyUnderTheChecksumVariant) {
  ScriptedPeer crc_device;
  Connection crc_link(crc_device.peer.slave_path(), PROTOCOL_TYPE::B4874_CRC, timeout);
  // A NUL before the telegram passes under the checksum variant; under the plain variant it is
  // refused, and the error text ends at the NUL.
  crc_device.answer(std::string(1, '\0') + reply_telegram('T', "-80", true));
  EXPECT_EQ(crc_link.exchangeCommand(0, COMMAND::READ_TEMPERATURE, "").data, "-80");

  ScriptedPeer plain_device;
  Connection plain_link(plain_device.peer.slave_path(), PROTOCOL_TYPE::B4874_PLAIN, timeout);
  plain_device.answer(std::string(1, '\0') + reply_telegram('T', "-80", false));
  EXPECT_EQ(error_of<DeviceConnectionError>([&] { plain_link.exchangeCommand(0, COMMAND::READ_TEMPERATURE, ""); }),
            "Wrong reply format: ");
}

TEST(B4874Link, LateReplyDoesNotAnswerTheNextRequest) {
  PtyPeer peer;
  std::atomic<int> requests{0};
  std::atomic<bool> late_sent{false};
  peer.start([&](const std::string&) {
    const int n = ++requests;
    // The first reply comes 300 ms late, after the 100 ms timeout; later requests get "-n" at
    // once.
    if (n == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      peer.write(reply_telegram('T', "-1", false));
      late_sent = true;
    } else {
      peer.write(reply_telegram('T', "-" + std::to_string(n), false));
    }
  });
  Connection link(peer.slave_path(), PROTOCOL_TYPE::B4874_PLAIN, timeout);
  EXPECT_NE(error_of<DeviceConnectionError>([&] { link.exchangeCommand(0, COMMAND::READ_TEMPERATURE, ""); }),
            "<no exception>");
  // Waits until the late reply is on the line before the next request, so the connection must skip
  // it to return "-2".
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return late_sent.load(); }));
  EXPECT_EQ(link.exchangeCommand(0, COMMAND::READ_TEMPERATURE, "").data, "-2");
  EXPECT_EQ(link.exchangeCommand(0, COMMAND::READ_TEMPERATURE, "").data, "-3");
}

// On a line in doubt (a new one), a reply with another one behind it within the window is
// refused, whatever command the one behind answers; the request after it gets its own reply.
TEST(B4874Link, InDoubtAReplyWithAnotherWithinTheWindowBehindItIsRefused) {
  // The quiet a reply must be followed by while the line is in doubt.
  constexpr std::chrono::milliseconds window(80);
  // After this many tries, the case is judged whatever the spread.
  constexpr int attempts = 3;
  const struct {
    const char* name;
    char behind;
    std::chrono::milliseconds after;
  } cases[] = {{"same command at once", 'T', std::chrono::milliseconds(0)},
               {"same command 40 ms behind", 'T', std::chrono::milliseconds(40)},
               {"another command 40 ms behind", 'Q', std::chrono::milliseconds(40)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 1;; ++attempt) {
      PtyPeer peer;
      std::atomic<int> requests{0};
      // From the first reply's writing to the end of the second's.
      std::atomic<std::int64_t> spread_ms{-1};
      // For request 1 the peer writes the expected reply, waits c.after, then writes a second
      // telegram; later requests get only their own reply.
      peer.start([&](const std::string&) {
        const int n = ++requests;
        const auto first = std::chrono::steady_clock::now();
        peer.write(reply_telegram('T', "-" + std::to_string(n), false));
        if (n > 1) return;
        std::this_thread::sleep_for(c.after);
        peer.write(reply_telegram(c.behind, "-99", false));
        spread_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count();
      });
      Connection link(peer.slave_path(), PROTOCOL_TYPE::B4874_PLAIN, timeout);
      const std::string first = error_of<DeviceConnectionError>([&] { link.exchangeCommand(0, COMMAND::READ_TEMPERATURE, ""); });
      // Waits until both telegrams are written, so the second is on the line before the next
      // request.
      ASSERT_TRUE(kx::testsupport::wait_for([&] { return spread_ms.load() >= 0; }));
      // A loaded machine may write the reply behind beyond the window: the plan did not happen.
      if (spread_ms.load() >= window.count() && attempt < attempts) {
        std::cout << "[ re-run   ] the reply behind went " << spread_ms.load() << " ms after the first" << std::endl;
        continue;
      }
      // The error names the command of the telegram behind, even when it is T like the request.
      EXPECT_EQ(first, std::string("Reply command not expected: ") + c.behind);
      // The telegram behind was dropped, so the second request gets its own reply.
      EXPECT_EQ(link.exchangeCommand(0, COMMAND::READ_TEMPERATURE, "").data, "-2");
      break;
    }
  }
}

TEST(B4874Link, HostileRepliesEndInTheFamilysError) {
  // A fixed seed gives the same noise on every run.
  std::mt19937 random(46);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random() % 256 == 13 ? 0 : random() % 256);
  std::string wrong_checksum = reply_telegram('T', "-80", true);
  // Flips the lowest bit of the checksum's last byte.
  wrong_checksum.back() = static_cast<char>(wrong_checksum.back() ^ 1);
  const struct {
    const char* name;
    bool with_checksum;
    std::string reply;
    std::string error;  // empty: any text
  } cases[] = {
      {"random bytes", false, noise, ""},
      {"random bytes, checksum variant", true, noise, ""},
      {"64 KiB without CR", false, std::string(64 * 1024 + 10, 'A'), ""},
      {"64 KiB without CR, checksum variant", true, std::string(64 * 1024 + 10, 'A'), ""},
      {"wrong checksum", true, wrong_checksum, "Checksums are not identical."},
      {"no checksum", true, reply_telegram('T', "-80", false), ""},
      {"LF in the text", false, reply_telegram('T', "-8\n0", false), "Wrong reply format: #\x80T-8\n0\r"},
      {"other command", false, reply_telegram('T', "-80", false), "Reply command not expected: T"},
      {"empty text", false, reply_telegram('Q', "", false), "<no exception>"},
  };
  // The line just opened is in doubt: a hostile reply must come, and be judged, within a
  // time-out that a loaded machine keeps.
  const auto hostile_timeout = boost::posix_time::milliseconds(400);
  // Each case gets a fresh peer and connection, so leftovers from one case cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer device;
    Connection link(device.peer.slave_path(), c.with_checksum ? PROTOCOL_TYPE::B4874_CRC : PROTOCOL_TYPE::B4874_PLAIN,
                    hostile_timeout);
    device.answer(c.reply);
    const std::string text =
        error_of<DeviceConnectionError>([&] { link.exchangeCommand(0, COMMAND::READ_SET_POINT, ""); });
    // An empty expected text accepts any exception, but not the absence of one.
    if (c.error.empty()) {
      EXPECT_NE(text, "<no exception>");
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

TEST(B4874Link, RefusesTheModbusTypeAndMissingPorts) {
  // The Modbus type is refused with a logic_error when the Connection is built.
  EXPECT_EQ(error_of<std::logic_error>([] { Connection("/dev/null", PROTOCOL_TYPE::M127, timeout); }),
            "Protocol type not supported by this freezer type.");
  // A port that cannot be opened gives DeviceConnectionClosed carrying the system's error text.
  EXPECT_NE(error_of<DeviceConnectionClosed>([] { Connection("/nonexistent/tty", PROTOCOL_TYPE::B4874_CRC, timeout); })
                .find("No such file or directory"),
            std::string::npos);
  PtyPeer peer;
  Connection link(peer.slave_path(), PROTOCOL_TYPE::B4874_PLAIN, timeout);
  // Unplugging after a successful open makes the next exchange throw DeviceConnectionClosed.
  peer.unplug();
  EXPECT_NE(error_of<DeviceConnectionClosed>([&] { link.exchangeCommand(0, COMMAND::STATUS, ""); }), "<no exception>");
}

}  // namespace
}  // namespace kx::device::freezer::B4874
