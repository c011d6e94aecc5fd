// The HID stream on the fake bus: report framing both ways, claiming, refusing other devices.

#include <chrono>
#include <future>
#include <vector>

#include "kx/device/mixer/hid_device_stream.hpp"
#include "kx/device/mixer/mixer_command.hpp"
#include "kx/testsupport/error_text.hpp"
#include "mixer_rig.hpp"

namespace kx::device::mixer {
namespace {

using test::Bytes;
using test::FakeBus;
using test::HidPeer;

// Values count up from 1 so that no payload byte equals the zero padding checked after it; length
// 3 gives {1, 2, 3}.
Bytes sequence(int length) {
  Bytes bytes(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  }
  return bytes;
}

TEST(HidDeviceStream, ChunksLeaveAsReportsOfTheirSize) {
  FakeBus bus;
  HidPeer peer(bus.socket_path());
  CHidDeviceStream stream(bus.port, 1, 4);

  Bytes five = sequence(5);
  stream.PutData(five.data(), 5);
  EXPECT_EQ(stream.Flush(), 0u);
  // Report id 0x02 marks the 8-byte size; then come the chunk length, the five bytes and one zero
  // byte of padding.
  EXPECT_EQ(peer.receive(), (Bytes{0x02, 0x05, 1, 2, 3, 4, 5, 0x00}));

  struct Case {
    int length;
    std::size_t size;
    std::uint8_t id;
  };
  // A chunk goes into the smallest report of 8, 16, 32 or 63 bytes that holds the id, the length,
  // the chunk and at least one spare byte, with ids 2, 4, 6 and 8 in turn: 5 bytes fit 8 but 6
  // need 16, 13 fit 16 but 14 need 32, 29 fit 32 but 30 need 63, and 60 is the largest chunk. An
  // empty chunk still leaves as an 8-byte report.
  for (const Case& c : {Case{0, 8, 2}, Case{6, 16, 4}, Case{13, 16, 4}, Case{14, 32, 6}, Case{29, 32, 6},
                        Case{30, 63, 8}, Case{60, 63, 8}}) {
    SCOPED_TRACE(c.length);
    Bytes chunk = sequence(c.length);
    stream.PutData(chunk.data(), c.length);
    EXPECT_EQ(stream.Flush(), 0u);
    const Bytes report = peer.receive();
    ASSERT_EQ(report.size(), c.size);
    EXPECT_EQ(report[0], c.id);
    EXPECT_EQ(report[1], c.length);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), report.begin() + 2));
    // Every byte after the chunk must be zero padding.
    EXPECT_TRUE(std::all_of(report.begin() + 2 + c.length, report.end(), [](std::uint8_t b) { return b == 0; }));
  }

  // A chunk too long for a report is dropped and reported; the chunks around it still leave.
  Bytes one{0xAA};
  Bytes too_long = sequence(61);
  stream.PutData(one.data(), 1);
  stream.PutData(too_long.data(), 61);
  stream.PutData(one.data(), 1);
  // 61 bytes is one past the 60 a 63-byte report can carry, so Flush returns 5 for the dropped
  // chunk instead of 0, while the chunks on either side still arrive in order.
  EXPECT_EQ(stream.Flush(), 5u);
  EXPECT_EQ(peer.receive(), (Bytes{2, 1, 0xAA, 0, 0, 0, 0, 0}));
  EXPECT_EQ(peer.receive(), (Bytes{2, 1, 0xAA, 0, 0, 0, 0, 0}));

  // Sync drops what was not flushed.
  stream.PutData(one.data(), 1);
  // Sync discards the queued one-byte chunk, so the next Flush has nothing to send and the peer
  // sees nothing within 100 ms.
  stream.Sync();
  EXPECT_EQ(stream.Flush(), 0u);
  EXPECT_TRUE(peer.receive(100).empty());
}

TEST(HidDeviceStream, InputReportsFillTheFifo) {
  FakeBus bus;
  HidPeer peer(bus.socket_path());
  CHidDeviceStream stream(bus.port, 1, 4);
  // Bounds how long a read waits for a report, which the short read near the end of this test
  // relies on.
  stream.SetInputTimeout(200);

  Bytes full(64, 0x55);
  full[0] = 0x00;
  full[1] = 0x03;
  full[2] = 0xAA;
  full[3] = 0xBB;
  full[4] = 0xCC;
  struct Case {
    Bytes report;
    Bytes payload;
  };
  // The payload is the lesser of the length byte and the bytes that arrived after it: the 64-byte
  // report gives 3 bytes and ignores its 0x55 filler, a length of 9 over 3 bytes gives those 3,
  // and a length of 5 with nothing after it gives none.
  for (const Case& c : {Case{full, {0xAA, 0xBB, 0xCC}}, Case{{0x00, 0x09, 0xAA, 0xBB, 0xCC}, {0xAA, 0xBB, 0xCC}},
                        Case{{0x00, 0x05}, {}}}) {
    peer.send(c.report);
    // Each call takes one report off the bus and appends its payload to the FIFO that GetCount and
    // GetData read.
    EXPECT_TRUE(stream.readDataFromUSBStream());
    EXPECT_EQ(stream.GetCount(), static_cast<int>(c.payload.size()));
    Bytes read(c.payload.size());
    EXPECT_EQ(stream.GetData(read.data(), static_cast<int>(read.size())), 0u);
    EXPECT_EQ(read, c.payload);
  }

  // A read is served across reports; one that stays short delivers nothing.
  peer.send({0x00, 0x02, 0x01, 0x02});
  peer.send({0x00, 0x02, 0x03, 0x04});
  Bytes four(4);
  // Neither report holds four bytes, so GetData pulls both and returns 0 once the FIFO has enough.
  EXPECT_EQ(stream.GetData(four.data(), 4), 0u);
  EXPECT_EQ(four, (Bytes{1, 2, 3, 4}));
  peer.send({0x00, 0x01, 0x07});
  Bytes two{0xEE, 0xEE};
  // Only one byte arrives, so GetData returns 6, leaves the buffer untouched and keeps the byte in
  // the FIFO for a later read.
  EXPECT_EQ(stream.GetData(two.data(), 2), 6u);
  EXPECT_EQ(two, (Bytes{0xEE, 0xEE}));
  EXPECT_EQ(stream.GetCount(), 1);

  // The device going away while a read waits.
  peer.close();
  // A closed peer ends the waiting read with DeviceConnectionClosed rather than the short-read
  // code.
  EXPECT_EQ(testsupport::error_of<DeviceConnectionClosed>([&] { stream.GetData(two.data(), 2); }),
            "device disconnected or couldn't be claimed");
}

TEST(HidDeviceStream, TimeoutsAreKeptInRange) {
  FakeBus bus;
  HidPeer peer(bus.socket_path());
  CHidDeviceStream stream(bus.port, 1, 4);
  // The input time-out is held to 1 to 1000 ms: 0 becomes 1, 5000 becomes 1000 and 250 stays; the
  // output time-out below is stored as given.
  for (const auto& [given, stored] : std::vector<std::pair<unsigned, unsigned>>{{0, 1}, {5000, 1000}, {250, 250}}) {
    stream.SetInputTimeout(given);
    EXPECT_EQ(stream.GetInputTimeout(), stored);
  }
  stream.SetOutputTimeout(5000);
  EXPECT_EQ(stream.GetOutputTimeout(), 5000u);
}

// A mixer that stops taking reports: once the bus holds no more, a flush fails within its output
// time-out, whatever number of chunks it has to send.
TEST(HidDeviceStream, AFlushToAMixerThatTakesNothingEndsWithinTheOutputTimeout) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  constexpr milliseconds TIMEOUT(200);
  // Room for a loaded machine, well below a time-out per chunk.
  constexpr milliseconds BOUND = TIMEOUT + milliseconds(150);
  // A bus that holds a few reports only.
  test::FakeDevice device{1, 4};
  // A 4096-byte send buffer fills after a few reports, so once the peer stops reading, writes can
  // no longer complete.
  device.send_buffer = 4096;
  FakeBus bus({device});
  HidPeer peer(bus.socket_path());
  CHidDeviceStream stream(bus.port, 1, 4);
  // Connected, and from now on never read.
  EXPECT_TRUE(peer.receive(0).empty());
  stream.SetOutputTimeout(TIMEOUT.count());
  Bytes chunk = sequence(5);
  struct Flush {
    int chunks;
    std::uint32_t code;
    milliseconds took;
  };
  // Queues the given number of five-byte chunks and times only the Flush call.
  const auto flush = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) stream.PutData(chunk.data(), static_cast<int>(chunk.size()));
    const auto start = Clock::now();
    const std::uint32_t code = stream.Flush();
    return Flush{chunks, code, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
  };
  // In a thread of its own: a flush that does not keep its time-out is freed by closing the peer.
  auto flushes = std::async(std::launch::async, [&] {
    std::vector<Flush> done;
    // Single-chunk flushes go on until one returns a non-zero code, at most 1000 of them; a
    // three-chunk flush follows, so the last two entries are the first failure and the three-chunk
    // flush.
    for (int sent = 0; sent < 1000 && (done.empty() || done.back().code == 0); ++sent) done.push_back(flush(1));
    done.push_back(flush(3));
    return done;
  });
  // If twenty seconds run out, closing the peer below frees the blocked thread so that get can
  // return.
  const bool ended = flushes.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "a flush blocks while the mixer takes nothing";
  if (!ended) {
    peer.close();
  }
  try {
    const std::vector<Flush> done = flushes.get();
    ASSERT_GE(done.size(), 3u);
    // Both must return 5 and finish under 350 ms, which three chunks waiting a full 200 ms each
    // would exceed.
    for (const Flush& f : {done[done.size() - 2], done.back()}) {
      SCOPED_TRACE(f.chunks);
      EXPECT_EQ(f.code, 5u);
      EXPECT_LT(f.took.count(), BOUND.count());
    }
  } catch (const DeviceConnectionClosed&) {
    ADD_FAILURE() << "the flush ended only when the mixer went away";
  }
}

TEST(HidDeviceStream, ClaimsRetryABusyDeviceAndRefuseAccess) {
  FakeBus bus;
  HidPeer peer(bus.socket_path());
  // The fake bus refuses the next three claims as busy, then lets the fourth succeed.
  bus.dir.write("claim", "busy 3");
  const auto start = std::chrono::steady_clock::now();
  { CHidDeviceStream stream(bus.port, 1, 4); }
  const auto took = std::chrono::steady_clock::now() - start;
  // Three refused claims must cost at least 580 ms and less than 1500 ms, so the stream waits
  // between attempts instead of retrying at once or giving up.
  EXPECT_GE(took, std::chrono::milliseconds(580));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The log must show open and detach before the claims, and nothing between the four claims.
  EXPECT_NE(bus.hid_log().find("open 1 4\ndetach 1 4\nclaim 1 4 -6\nclaim 1 4 -6\nclaim 1 4 -6\nclaim 1 4\n"),
            std::string::npos)
      << bus.hid_log();
  EXPECT_NE(bus.hid_log().find("release 1 4\nattach 1 4\nclose 1 4\n"), std::string::npos) << bus.hid_log();

  // An access refusal is not retried: the constructor throws within 150 ms.
  bus.dir.write("claim", "access");
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::error_of<DeviceConnectionClosed>([&] { CHidDeviceStream stream(bus.port, 1, 4); }),
            "device disconnected or couldn't be claimed");
  EXPECT_LT(std::chrono::steady_clock::now() - refused, std::chrono::milliseconds(150));
}

TEST(MixerCommunicationService, WithoutTheFrameworkExchangesNothing) {
  FakeBus bus;
  HidPeer peer(bus.socket_path());
  // CommandExchange returns 10 and no report reaches the peer within 50 ms.
  CMixerUSBCommunicationService service(bus.port, 1, 4);
  CMessageMixerCommand message;
  message.Create(CMD_SERIAL_NUMBER);
  EXPECT_EQ(service.CommandExchange(message), 10u);
  EXPECT_TRUE(peer.receive(50).empty());
}

TEST(HidDeviceStream, OpensOnlyAMixer) {
  // Address 4 holds a device with other vendor and product ids and address 9 holds none; both are
  // refused before anything is opened, so the HID log stays empty.
  FakeBus bus({{1, 4, 0x1234, 0x0001}, {1, 5}});
  for (const int address : {4, 9}) {
    EXPECT_EQ(testsupport::error_of<DeviceConnectionClosed>(
                  [&] { CHidDeviceStream stream(bus.port, 1, static_cast<unsigned char>(address)); }),
              "device disconnected or couldn't be claimed");
  }
  EXPECT_EQ(bus.hid_log(), "");
}

}  // namespace
}  // namespace kx::device::mixer
