#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kx/device/centrifuge/legacy_connection.hpp"
#include "kx/device/centrifuge/legacy_protocol.hpp"
#include "kx/device/centrifuge/proto_def.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "legacy_simulator.hpp"

namespace kx::device::centrifuge {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProtoDefTest, ReplyLengthsPerModel) {
  const C9547 c9547;
  const C9272 c9272;
  const C9267 c9267;
  const C9587 c9587;
  const std::vector<const ICentrifugeProtoDef*> all = {&c9547, &c9272, &c9267, &c9587};
  EXPECT_EQ(c9547.getLengthOfTelegram(0x41), 34);
  EXPECT_EQ(c9272.getLengthOfTelegram(0x41), 34);
  EXPECT_EQ(c9587.getLengthOfTelegram(0x41), 34);
  EXPECT_EQ(c9267.getLengthOfTelegram(0x41), 11);
  EXPECT_EQ(c9587.getLengthOfTelegram(0x47), 18);
  EXPECT_EQ(c9272.getLengthOfTelegram(0x47), 14);
  for (const auto* def : all) {
    EXPECT_EQ(def->getLengthOfTelegram(0x83), 0);
    for (const std::uint8_t unknown : {0x12, 0x00, 0xFF}) EXPECT_EQ(def->getLengthOfTelegram(unknown), -1);
  }
  // The short-identity model differs exactly in these commands.
  const std::map<std::uint8_t, int> c9267_only = {{0x41, 11}, {0x45, 27}, {0x49, 19}, {0x4B, 12}, {0x57, 5},
                                                  {0x80, 27}, {0x81, 11}, {0x82, 7},  {0x84, 23}};
  int listed = 0;
  for (int command = 0; command < 256; ++command) {
    const auto c = static_cast<std::uint8_t>(command);
    EXPECT_EQ(c9547.getLengthOfTelegram(c), c9272.getLengthOfTelegram(c));
    if (c9272.getLengthOfTelegram(c) >= 0) ++listed;
    const auto found = c9267_only.find(c);
    EXPECT_EQ(c9267.getLengthOfTelegram(c), found != c9267_only.end() ? found->second : c9272.getLengthOfTelegram(c));
  }
  EXPECT_EQ(listed, 36);
}

TEST(LegacyProtocolTest, ChecksumAndFields) {
  Bytes request{0x84, 0x01};
  legacy::add_checksum_and_length(request);
  EXPECT_EQ(request, (Bytes{0x84, 0x01, 0x85}));
  Bytes longer{0x91, 0x00, 0x01, 0x04, 0x00, 0x00, 0x2E, 0xE0};
  legacy::add_checksum_and_length(longer);
  EXPECT_EQ(longer, (Bytes{0x91, 0x07, 0x01, 0x04, 0x00, 0x00, 0x2E, 0xE0, 0x5D}));

  EXPECT_FALSE(legacy::verify_data({}));
  EXPECT_TRUE(legacy::verify_data({0x00}));
  EXPECT_FALSE(legacy::verify_data({0x01}));
  EXPECT_TRUE(legacy::verify_data({0x84, 0x01, 0x85}));
  EXPECT_FALSE(legacy::verify_data({0x84, 0x01, 0x84}));

  const Bytes reply{0x80, 0x12, 0x34, 0x56, 0x78, 0xAA};  // checksum byte not valid, not read
  EXPECT_EQ(legacy::be16_at(reply, 1), 0x1234);
  EXPECT_EQ(legacy::be32_at(reply, 1), 0x12345678u);
  EXPECT_FALSE(legacy::be32_at(reply, 2));  // would reach the checksum byte
  EXPECT_FALSE(legacy::be16_at(reply, 4));
  EXPECT_EQ(legacy::byte_at(reply, 4), 0x78);
  EXPECT_FALSE(legacy::byte_at(reply, 5));
  EXPECT_FALSE(legacy::byte_at({}, 0));
  EXPECT_FALSE(legacy::be16_at(reply, SIZE_MAX));
  EXPECT_FALSE(legacy::text_at(reply, 1, SIZE_MAX));
  EXPECT_EQ(legacy::text_at(reply, 1, 0), "");
  EXPECT_TRUE(legacy::accepted({0x90, 0x06, 0x96}));
  EXPECT_FALSE(legacy::accepted({0x90, 0x06}));
}

class LegacyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1);
    ::setenv("KX_FAKEMODEM_LOG", log_path.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KX_FAKEMODEM_ADDRESS");
    ::unsetenv("KX_FAKEMODEM_LOG");
  }
  std::vector<std::string> bus_writes() const { return lines_of(testsupport::read_file(log_path)); }
  /// The line's timings with a read deadline that a loaded machine keeps, for the cases whose
  /// replies all come: a connection then never needs its second attempt.
  static LegacyLineTimings patient() {
    LegacyLineTimings timings;
    timings.read_deadline = std::chrono::seconds(3);
    return timings;
  }

  testsupport::TempDir dir;
  std::string log_path = dir.file("bus.log");
};

TEST_F(LegacyLineTest, ConnectsAndReleasesTheAdapter) {
  struct Case {
    std::string model;
    std::vector<std::string> writes;
    std::size_t identities;
  };
  const std::vector<Case> cases = {
      {"009272", {"41 03 00", "41 01 f3", "41 01 f1"}, 2},
      {"009280", {"41 03 00", "41 01 f3", "41 01 f1", "41 01 f9"}, 2},
      {"009281", {"41 03 00", "41 01 f3", "41 01 f1", "41 01 f9"}, 2},
      {"9267", {"41 03 00", "41 01 f3", "41 01 f1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::remove(log_path.c_str());
    sim::LegacySimulator device(c.model);
    {
      LegacyCentrifugeUsbConnection line(device.port(), patient());
      EXPECT_EQ(bus_writes(), c.writes);
      EXPECT_EQ(device.requests(), std::vector<std::string>(c.identities, "41 01 40"));
      EXPECT_EQ(device.peer().baud_rate(), 9600u);
    }
    auto writes = c.writes;
    writes.push_back("41 01 f3");
    EXPECT_EQ(bus_writes(), writes);
  }
}

TEST_F(LegacyLineTest, SecondAddressIsKept) {
  ::setenv("KX_FAKEMODEM_ADDRESS", "20", 1);
  sim::LegacySimulator device("009272");
  {
    LegacyCentrifugeUsbConnection line(device.port(), patient());
    EXPECT_EQ(line.busAddress(), 0x20);
  }
  EXPECT_EQ(bus_writes(), (std::vector<std::string>{"20 03 00", "20 01 f3", "20 01 f1", "20 01 f3"}));
}

TEST_F(LegacyLineTest, RefusesWithoutAdapterOrAnswer) {
  const auto expect_refused = [](const std::string& port, const std::string& text) {
    try {
      LegacyCentrifugeUsbConnection line(port);
      ADD_FAILURE() << "connected to " << port;
    } catch (const DeviceConnectionClosed& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  {
    ::setenv("KX_FAKEMODEM_ADDRESS", "none", 1);
    sim::LegacySimulator device("009272");
    expect_refused(device.port(), "Could not connect to device");
    EXPECT_TRUE(device.requests().empty());
  }
  {
    // A pty without the shim refuses the modem-line requests.
    ::unsetenv("KX_FAKEMODEM_ADDRESS");
    sim::LegacySimulator device("009272");
    expect_refused(device.port(), "Could not connect to device");
  }
  {
    ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1);
    sim::LegacySimulator device("009272");
    device.lock(), device.state().silent = true;
    expect_refused(device.port(), "Could not connect to device");
    EXPECT_GE(device.count(0x41), 2u);
  }
  expect_refused("", "device disconnected or couldn't be opened");
  expect_refused(dir.file("missing"), "device disconnected or couldn't be opened");
  expect_refused(std::string(100000, 'x'), "device disconnected or couldn't be opened");
}

TEST_F(LegacyLineTest, ExchangeFramesAndVerifies) {
  sim::LegacySimulator device("009272");
  LegacyCentrifugeUsbConnection line(device.port(), patient());
  device.clear_requests();
  Bytes request{0x84, 0x01}, response;
  ASSERT_TRUE(line.exchangeCommand(request, response, 5));
  EXPECT_EQ(device.requests(), std::vector<std::string>{"84 01 85"});
  EXPECT_EQ(response.size(), 27u);
  EXPECT_EQ(response[0], 0x84);

  // Variable-length reply: two bytes, then as many as byte 1 says.
  Bytes variable{0x83, 0x01};
  ASSERT_TRUE(line.exchangeCommand(variable, response, 0));
  EXPECT_EQ(response, (Bytes{0x83, 0x03, 0x12, 0x34, 0x83 ^ 0x03 ^ 0x12 ^ 0x34}));

  // A command outside the table: sent, then false at once.
  device.clear_requests();
  Bytes unknown{0x12, 0x01};
  EXPECT_FALSE(line.exchangeCommand(unknown, response, 5));
  EXPECT_EQ(device.requests(), std::vector<std::string>{"12 01 13"});

  Bytes never{0x11, 0x01};
  device.clear_requests();
  EXPECT_FALSE(line.exchangeCommand(never, response, -1));
  EXPECT_TRUE(device.requests().empty());
}

TEST_F(LegacyLineTest, BadRepliesAreRetriedAndReconnect) {
  sim::LegacySimulator device("009272");
  LegacyCentrifugeUsbConnection line(device.port(), patient());
  {
    auto guard = device.lock();
    device.state().corrupt_replies = 1000;
  }
  device.clear_requests();
  std::remove(log_path.c_str());
  Bytes request{0x84, 0x01}, response;
  EXPECT_FALSE(line.exchangeCommand(request, response, 5));
  EXPECT_EQ(device.count(0x84), 6u);
  // Four failed attempts; the fifth begins with a reconnect (bus handshake, identification twice:
  // once in connect, once after it), then the request.
  const auto seen = device.requests();
  ASSERT_GE(seen.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], "84 01 85");
  EXPECT_EQ(seen[4], "41 01 40");
  // The failed identifications count as well: the sixth attempt reconnects once more.
  const std::vector<std::string> handshake = {"41 03 00", "41 01 f3", "41 01 f1"};
  auto twice = handshake;
  twice.insert(twice.end(), handshake.begin(), handshake.end());
  EXPECT_EQ(bus_writes(), twice);

  // The count spans exchanges: the next one still begins with a reconnect (connect identifies
  // twice, once as the short model; then once more), and succeeds.
  {
    auto guard = device.lock();
    device.state().corrupt_replies = 0;
  }
  device.clear_requests();
  Bytes again{0x84, 0x01};
  EXPECT_TRUE(line.exchangeCommand(again, response, 0));
  EXPECT_EQ(device.requests(), (std::vector<std::string>{"41 01 40", "41 01 40", "41 01 40", "41 01 40", "84 01 85"}));
  device.clear_requests();
  Bytes third{0x84, 0x01};
  EXPECT_TRUE(line.exchangeCommand(third, response, 0));
  EXPECT_EQ(device.requests(), std::vector<std::string>{"84 01 85"});
}

// A reconnection puts the line in doubt, also when it was in step before: the device may still
// answer a request of the connection before. Here a centrifuge with the short identity (so that
// the first identification after the reconnection could succeed) begins each reply 40 ms after its
// request, and the reply to an identification of the connection before goes on right behind the
// first identification after the reconnection. The line waits for the quiet after it, meets the
// device's own reply there and refuses it: it asks nothing more before that own reply has come.
TEST_F(LegacyLineTest, AReconnectionRefusesAReplyToTheConnectionBefore) {
  using namespace std::chrono_literals;
  const LegacyLineTimings timings{5ms, 5ms, 5ms, 100ms, 100ms};
  // The line's promise: in doubt for ten read deadlines after its opening or a failure.
  const auto doubt_bound = 10 * timings.read_deadline;
  sim::LegacySimulator device("9267");
  device.lock(), device.state().reply_after = 40ms;
  testsupport::PtyFaultProxy relay(device.port());
  LegacyCentrifugeUsbConnection line(relay.path(), timings);
  Bytes response;
  // An identification whose reply is held back until the line is in step again.
  relay.hold_next_for_request(doubt_bound);
  Bytes identify{0x41, 0x01};
  EXPECT_THROW(line.exchangeCommand(identify, response, 0), DeviceConnectionClosed);
  // Four replies with a wrong checksum: the next exchange begins with a reconnection.
  device.lock(), device.state().corrupt_replies = 4;
  Bytes ranges{0x84, 0x01};
  EXPECT_FALSE(line.exchangeCommand(ranges, response, 3));
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + doubt_bound);
  ASSERT_TRUE(testsupport::wait_for([&] { return relay.held_replies().at(0).ready.has_value(); }));

  relay.clear_traffic();
  Bytes speed{0x80, 0x01};
  EXPECT_TRUE(line.exchangeCommand(speed, response, 0));
  const auto held = relay.held_replies().at(0);
  ASSERT_TRUE(held.meets_request && held.sent) << "the earlier reply never went";
  // The request it went behind, the device's own reply to that request, and the line's next one.
  const auto records = relay.traffic();
  const auto met = std::find_if(records.begin(), records.end(), [&](const testsupport::FaultProxy::Record& r) {
    return r.from_program && r.time == *held.sent;
  });
  ASSERT_NE(met, records.end());
  EXPECT_EQ(sim::hex(Bytes(met->bytes.begin(), met->bytes.end())), "41 01 40");
  const auto own = std::find_if(met + 1, records.end(), [](const testsupport::FaultProxy::Record& r) {
    return !r.from_program && !r.held_since && !r.unasked;
  });
  const auto next = std::find_if(met + 1, records.end(), [](const testsupport::FaultProxy::Record& r) {
    return r.from_program;
  });
  ASSERT_NE(own, records.end());
  EXPECT_LT(own - records.begin(), next - records.begin()) << "the line went on without the quiet after the reply";
}

TEST_F(LegacyLineTest, WrongEchoFailsTheAttempt) {
  sim::LegacySimulator device("009272");
  LegacyCentrifugeUsbConnection line(device.port());
  device.lock(), device.state().silent = true;
  // Bytes waiting before the request do not answer it.
  device.peer().write(std::string("\x11\x80\x91", 3));
  // A well-formed reply to another command, once the request came: right length and checksum,
  // wrong echo.
  std::thread answer([&] {
    if (kx::testsupport::wait_for([&] { return device.count(0x11) >= 1; })) device.peer().write(std::string("\x90\x06\x96", 3));
  });
  Bytes request{0x11, 0x01}, response;
  EXPECT_THROW(line.exchangeCommand(request, response, 1), DeviceConnectionClosed);
  answer.join();
  EXPECT_EQ(device.count(0x11), 2u);  // the first attempt failed, the second timed out
}

TEST_F(LegacyLineTest, SilentCentrifugeEndsTheExchange) {
  sim::LegacySimulator device("009272");
  LegacyCentrifugeUsbConnection line(device.port());
  device.lock(), device.state().silent = true;
  device.clear_requests();
  Bytes request{0x84, 0x01}, response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(line.exchangeCommand(request, response, 5), DeviceConnectionClosed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(370));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(device.count(0x84), 1u);
}

TEST_F(LegacyLineTest, ReadDeadlineAndHangUp) {
  sim::LegacySimulator device("009272");
  LegacyCentrifugeUsbConnection line(device.port());
  device.lock(), device.state().silent = true;
  EXPECT_THROW(line.serialRead(0), DeviceConnectionClosed);
  EXPECT_THROW(line.serialRead(65535), DeviceConnectionClosed);
  device.peer().write("abc");
  EXPECT_EQ(line.serialRead(3), (Bytes{'a', 'b', 'c'}));
  device.peer().unplug();
  EXPECT_THROW(line.serialRead(1), DeviceConnectionClosed);
}

TEST_F(LegacyLineTest, UnlistedModelHasNoDefinition) {
  sim::LegacySimulator device("009999");
  LegacyCentrifugeUsbConnection line(device.port(), patient());
  device.clear_requests();
  Bytes request{0x84, 0x01}, response;
  try {
    line.exchangeCommand(request, response, 5);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "exchangeCommand called without a valid protocol definition!");
  }
  EXPECT_EQ(device.requests(), std::vector<std::string>{"84 01 85"});
}

TEST_F(LegacyLineTest, ClosedPortSkipsWritesAndBus) {
  sim::LegacySimulator device("009272");
  LegacyCentrifugeUsbConnection line(device.port(), patient());
  line.closeSerialPort();
  EXPECT_FALSE(line.serialWrite({0x11, 0x01, 0x10}));
  line.flush();
  EXPECT_FALSE(line.writeToI2C(0x41, 1, 0xF3));
  EXPECT_THROW(line.serialRead(3), DeviceConnectionClosed);
  line.openSerialPort();
  EXPECT_NO_THROW(line.setBaudrate(19200));
  EXPECT_EQ(device.peer().baud_rate(), 19200u);
  EXPECT_THROW(line.setBaudrate(1234), std::system_error);
}

}  // namespace
}  // namespace kx::device::centrifuge
