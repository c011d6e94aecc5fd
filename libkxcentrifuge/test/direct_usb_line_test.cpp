/*
 * Tests DirectUSBConnection and its direct_usb helpers. The helpers cover little-endian payloads,
 * XPath built from a Path, reply and header checks, and loading the gzip XML object pool within
 * size and depth limits. The connection reads and writes variables on a simulator, refuses
 * malformed or doubled replies, and stays usable afterwards. It keeps its doubt rule after
 * reopening, times out on lengths that never arrive, and fails construction on a bad port or pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "kx/device/centrifuge/direct_usb_connection.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/wait.hpp"
#include "legacy_simulator.hpp"
#include "usb_simulator.hpp"

namespace kx::device::centrifuge {
namespace {

using Path = DirectUSBConnection::Path;
using Bytes = std::vector<std::uint8_t>;

// Turns any std::exception into its message and a normal return into "no exception", so every case
// compares plain strings.
template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// A reply frame: 02 command L data 0d 0a.
Bytes frame(std::uint8_t command, Bytes data, bool ack = true) {
  // The 0x06 is counted in the length. Nine data bytes plus it give length bytes 0x0A 0x00, low
  // byte first.
  if (ack) data.push_back(0x06);
  Bytes reply{0x02, command, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
  for (const auto byte : data) reply.push_back(byte);
  reply.push_back(0x0D);
  reply.push_back(0x0A);
  return reply;
}

TEST(DirectUSBProtocolTest, PayloadPathAndFrameChecks) {
  DirectUSBPayload payload;
  payload.push_value<std::uint16_t>(0x1234);
  payload.push_value<std::uint32_t>(0xA1B2C3D4);
  EXPECT_EQ(payload, (DirectUSBPayload{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
  // Bytes come off the end, so values return in the reverse order of pushing. Once the payload is
  // empty, even one byte throws.
  EXPECT_EQ(payload.pop_value(4), 0xA1B2C3D4u);
  EXPECT_EQ(payload.pop_value(2), 0x1234u);
  EXPECT_EQ(error_of([&] { payload.pop_value(1); }), "USB error: Wrong received frame format");

  // An empty third element of Path adds no record level. The two-argument form names the variable
  // directly under the record.
  EXPECT_EQ(Path("DeviceState", "bState", "", "Running").getXPathExpression(),
            "/cefu/record[@name='DeviceState']/record[@name='bState']/variable[@name='Running']");
  EXPECT_EQ(Path("A", "", "C", "v").getXPathExpression(),
            "/cefu/record[@name='A']/record[@name='C']/variable[@name='v']");
  EXPECT_EQ(Path("A", "v").getXPathExpression(), "/cefu/record[@name='A']/variable[@name='v']");

  const DirectUSBVariableParameters p{3, 7, 0, 0};
  // The header carries the index in bytes 0 to 1, the offset in bytes 4 to 5 and the size in bits
  // in bytes 6 to 7. Here that is index 3, offset 7 and 16 bits for a two-byte variable.
  const DirectUSBPayload header{3, 0, 0, 0, 7, 0, 16, 0};
  EXPECT_NO_THROW(direct_usb::check_frame(header, p, 16));
  struct Case {
    DirectUSBPayload rest;
    std::string error;
  };
  // The extra byte sits at the front, and the last eight bytes still form a valid header, so the
  // leftover byte is what gets reported. Five bytes are too few for a header.
  for (const auto& c : std::vector<Case>{{{3, 0, 0, 0, 7, 0, 8, 0}, "Wrong size returned"},
                                         {{3, 0, 0, 0, 8, 0, 16, 0}, "Wrong offset returned"},
                                         {{4, 0, 9, 9, 7, 0, 16, 0}, "Wrong index returned"},
                                         {{1, 3, 0, 0, 0, 7, 0, 16, 0}, "Additional data left in frame"},
                                         {{0, 7, 0, 16, 0}, "USB error: Wrong received frame format"},
                                         {{}, "USB error: Wrong received frame format"}})
    EXPECT_EQ(error_of([&] { direct_usb::check_frame(c.rest, p, 16); }), c.error);

  // Both commands drop CR LF, but 0xA0 keeps its 0x06 in the data while 0xA3 strips it.
  EXPECT_EQ(direct_usb::reply_data(0xA0, {1, 0x06, 0x0D, 0x0A}), (DirectUSBPayload{1, 0x06}));
  EXPECT_EQ(direct_usb::reply_data(0xA3, {1, 0x06, 0x0D, 0x0A}), (DirectUSBPayload{1}));
  EXPECT_EQ(error_of([] { direct_usb::reply_data(0xA3, {1, 0x06, 0x0A, 0x0D}); }), "No CR/LF returned");
  EXPECT_EQ(error_of([] { direct_usb::reply_data(0xA3, {1, 0x07, 0x0D, 0x0A}); }), "No ACK");
  EXPECT_EQ(error_of([] { direct_usb::reply_data(0xA3, {0x0D, 0x0A}); }), "USB error: Wrong received frame format");
  // A first byte other than 0x02 is a format error. A matching start byte with a different command
  // is a command mismatch.
  const std::uint8_t start[] = {0x03, 0xA3};
  EXPECT_EQ(error_of([&] { direct_usb::check_reply_start(start, 2, 0xA3); }), "Wrong frame format");
  const std::uint8_t other[] = {0x02, 0xA7};
  EXPECT_EQ(error_of([&] { direct_usb::check_reply_start(other, 2, 0xA3); }), "Command does not match");
}

TEST(DirectUSBProtocolTest, ObjectPoolLookUp) {
  const direct_usb::ObjectPool pool(sim::kObjectPool);
  // Lookups resolve against the simulator's pool: Running is index 3, offset 0, and CefuName is
  // offset 8, length 16.
  const auto running = pool.lookup(Path("DeviceState", "bState", "", "Running"));
  EXPECT_EQ(running.index, 3);
  EXPECT_EQ(running.offset, 0);
  const auto name = pool.lookup(Path("DeviceInfo", "CefuName"));
  EXPECT_EQ(name.offset, 8);
  EXPECT_EQ(name.length, 16);
  EXPECT_EQ(pool.lookup(Path("DeviceInfo", "Cycles", "", "Cycles")).array_size, 2);
  EXPECT_EQ(pool.lookup(Path("Misc", "Own")).index, 12);
  struct Case {
    Path path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{Path("Nope", "X"), "XML node not found"},
                                         {Path("Misc", "NoId"), "XML node has no attribute id"},
                                         {Path("Misc", "NoTyp"), "XML node has no attribute typ"},
                                         {Path("Orphan", "X"), "XML root record node not found"},
                                         {Path("Misc", "NoLength"), "XML node with type string has no attribute length"},
                                         {Path("Misc", "x']|//variable[@name='Own"), "XML node not found"}})
    EXPECT_EQ(error_of([&] { pool.lookup(c.path); }), c.error) << c.path.getXPathExpression();

  EXPECT_EQ(direct_usb::inflate_object_pool(sim::gzip("<cefu/>")), "<cefu/>");
  // 16 << 20 is 16777216 bytes; one byte more is refused once inflated. Data that is not gzip, and
  // gzip cut in half, are refused alike.
  EXPECT_EQ(error_of([] { direct_usb::inflate_object_pool(sim::gzip(std::string((16u << 20) + 1, ' '))); }),
            "Object pool too large");
  EXPECT_EQ(error_of([] { direct_usb::inflate_object_pool({1, 2, 3, 4, 5}); }), "Object pool is no valid gzip data");
  auto truncated = sim::gzip(sim::kObjectPool);
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(error_of([&] { direct_usb::inflate_object_pool(truncated); }), "Object pool is no valid gzip data");
  const auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "<r>";
    for (std::size_t i = 0; i < levels; ++i) text += "</r>";
    return text;
  };
  // Exactly kMaxObjectPoolDepth levels are accepted; one more is refused, as are 200000 levels.
  EXPECT_EQ(error_of([&] { direct_usb::ObjectPool pool(nested(direct_usb::kMaxObjectPoolDepth)); }), "no exception");
  const struct {
    std::string xml;
    std::string error;
  } refused[] = {
      {nested(direct_usb::kMaxObjectPoolDepth + 1), "Object pool nested too deeply"},
      {nested(200000), "Object pool nested too deeply"},
      {"<cefu><record></cefu>", "Object pool is no valid XML: "},
      {std::string((16u << 20) + 1, ' '), "Object pool too large"},
  };
  for (const auto& c : refused) {
    try {
      direct_usb::ObjectPool pool(c.xml);
      ADD_FAILURE() << c.error;
    } catch (const ProtocolErrorException& e) {
      // Only a prefix of the message is compared, since the XML error is followed by the parser's
      // detail.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  // Numbers of the pool are decimal 16-bit values.
  const direct_usb::ObjectPool odd(R"(<cefu><record name="A" index="x1"><variable name="V" id="1" typ="uint8"/></record>)"
                                   R"(<record name="B" index="2"><variable name="V" id="70000" typ="uint8"/></record></cefu>)");
  EXPECT_EQ(error_of([&] { odd.lookup(Path("A", "V")); }), "XML node attribute is no number: x1");
  EXPECT_EQ(error_of([&] { odd.lookup(Path("B", "V")); }), "XML node attribute is no number: 70000");
}

TEST(DirectUSBLineTest, LoadsThePoolAndReadsVariables) {
  sim::UsbSimulator device;
  DirectUSBConnection line(device.port());
  ASSERT_FALSE(device.requests().empty());
  // Opening requests the pool first with command a0 and zero length.
  EXPECT_EQ(device.requests()[0], "02 a0 00 00");
  device.clear_requests();
  device.set_number(3, 0, 1, 1);
  EXPECT_TRUE(line.get_variable<bool>(Path("DeviceState", "bState", "", "Running")));
  // A bool is asked for as index 3, offset 0, size 1 bit, with the eight header bytes giving
  // length 08 00.
  EXPECT_EQ(device.requests(), std::vector<std::string>{"02 a3 08 00 03 00 00 00 00 00 01 00"});

  device.set_number(5, 0, static_cast<std::uint16_t>(-1200), 2);
  EXPECT_EQ(line.get_variable<short>(Path("ActualData", "Rpm")), -1200);
  device.set_number(5, 4, 0xDEADBEEF, 4);
  EXPECT_EQ(line.get_variable<unsigned int>(Path("ActualData", "Time")), 0xDEADBEEFu);
  device.set_number(2, 6, 120, 1);
  EXPECT_EQ(line.get_variable<unsigned char>(Path("DispInfo", "Version_HW")), 120);
  // A string ends at its first zero, so "Abc" comes back; a string with no zero is taken whole.
  device.set(1, 8, {'A', 'b', 'c', 0, 'x'});
  EXPECT_EQ(line.get_string(Path("DeviceInfo", "CefuName")), "Abc");
  device.set(2, 0, {'1', '.', '2', '.', '3', '4'});
  EXPECT_EQ(line.get_string(Path("DispInfo", "Version_FW_Str")), "1.2.34");
  device.set(1, 40, {1, 0, 0, 0, 2, 1, 0, 0});
  // Elements are little-endian 32-bit: 02 01 00 00 gives 258.
  EXPECT_EQ(line.get_vector<unsigned int>(Path("DeviceInfo", "Cycles", "", "Cycles")), (std::vector<unsigned int>{1, 258}));
  EXPECT_EQ(error_of([&] { line.get_vector<unsigned int>(Path("ActualData", "Time")); }), "Array wrongly requested");
  // set_string needs exactly the variable's length: "short" has 5 bytes where the serial takes the
  // 12 of "ABCDEFGHIJKL".
  EXPECT_EQ(error_of([&] { line.set_string(Path("DeviceInfo", "SerialNo"), "short"); }), "String size does not match");

  device.clear_requests();
  line.set_variable<short>(Path("InputData", "Rpm"), static_cast<short>(-2));
  // Length 0x0a is the 8 header bytes plus 2 data bytes; the size is 0x10 = 16 bits, and -2 goes
  // out as fe ff.
  EXPECT_EQ(device.requests(), std::vector<std::string>{"02 a7 0a 00 07 00 00 00 00 00 10 00 fe ff"});
  line.set_variable<bool>(Path("DeviceEvents", "Control", "Event", "StartRun"), true);
  line.set_variable<unsigned int>(Path("InputData", "Time"), 600u);
  line.set_string(Path("DeviceInfo", "SerialNo"), "ABCDEFGHIJKL");
  EXPECT_EQ(line.get_string(Path("DeviceInfo", "SerialNo")), "ABCDEFGHIJKL");
}

TEST(DirectUSBLineTest, MalformedRepliesAreRefused) {
  sim::UsbSimulator device;
  DirectUSBConnection line(device.port());
  const Path running("DeviceState", "bState", "", "Running");
  const Bytes header{3, 0, 0, 0, 0, 0, 1, 0};
  struct Case {
    Bytes reply;
    std::string error;
  };
  Bytes good_value = header;
  good_value.push_back(1);
  Bytes lf_cr = frame(0xA3, good_value);
  // Swapping the last two bytes makes the frame end in LF CR.
  std::swap(lf_cr[lf_cr.size() - 1], lf_cr[lf_cr.size() - 2]);
  Bytes extra = header;
  // A byte 0x55 before the header leaves data over after the header is taken.
  extra.insert(extra.begin(), 0x55);
  extra.push_back(1);
  // Each case scripts one reply, so every read meets exactly that malformed frame.
  for (const auto& c : std::vector<Case>{{{0x03, 0xA3, 0, 0, 0x0D, 0x0A}, "Wrong frame format"},
                                         {frame(0xA7, good_value), "Command does not match"},
                                         {lf_cr, "No CR/LF returned"},
                                         {frame(0xA3, good_value, false), "No ACK"},
                                         {frame(0xA3, {}, false), "USB error: Wrong received frame format"},
                                         {frame(0xA3, {3, 0, 0, 0, 0, 0, 8, 0, 1}), "Wrong size returned"},
                                         {frame(0xA3, extra), "Additional data left in frame"}}) {
    device.script_reply(c.reply);
    EXPECT_EQ(error_of([&] { line.get_variable<bool>(running); }), c.error);
  }
  // Stale bytes before a request are flushed; the line stays usable after protocol errors.
  device.set_number(3, 0, 1, 1);
  // A normal value is read here, so no refused frame may still be pending on the line.
  EXPECT_TRUE(line.get_variable<bool>(running));
}

// A reply with another reply of the same variable right behind it is not taken, whichever of the
// two is the own: the request is made again. A frame of another command before the own reply is
// passed over.
TEST(DirectUSBLineTest, AReplyWithAnotherBehindItIsAskedAgain) {
  const Path rpm("ActualData", "Rpm");
  // Rpm is index 5, offset 0, 16 bits; value(n) puts n little-endian after this header.
  const Bytes header{5, 0, 0, 0, 0, 0, 16, 0};
  const auto value = [&](std::uint16_t number) {
    Bytes data = header;
    data.push_back(static_cast<std::uint8_t>(number));
    data.push_back(static_cast<std::uint8_t>(number >> 8));
    return frame(0xA3, data);
  };
  const auto joined = [](Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const struct {
    const char* what;
    Bytes reply;
  } cases[] = {
      {"an earlier reply before the own", joined(value(900), value(1200))},
      {"an earlier reply behind the own", joined(value(1200), value(900))},
      {"a frame of another command first", joined(frame(0xA7, header), value(1200))},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh simulator, so a scripted pair cannot leak into the next case.
    sim::UsbSimulator device;
    DirectUSBConnection line(device.port());
    device.set_number(5, 0, 1200, 2);
    device.script_reply(c.reply);
    // The first read shows the pair was refused and the request made again. The second shows
    // nothing of the pair remained.
    EXPECT_EQ(line.get_variable<short>(rpm), 1200) << c.what;
    EXPECT_EQ(line.get_variable<short>(rpm), 1200) << c.what;
  }
}

// A line opened again is in doubt, also when it was in step before: the device may still answer a
// request made before the reopening. Here the reply to such a request goes on right behind the
// first request after the reopening, the device's own reply some milliseconds behind it (within
// the window): the exchange refuses the earlier reply and gets its own.
TEST(DirectUSBLineTest, AReopenedLineRefusesAReplyToARequestMadeBefore) {
  using namespace std::chrono_literals;
  constexpr auto deadline = 100ms;
  // The line's promise: in doubt for ten read deadlines after its opening or a failure.
  constexpr auto doubt_bound = 10 * deadline;
  sim::UsbSimulator device;
  // With counting on, each hours reply carries the number of hours requests served so far, so the
  // first read returns 1.
  device.set_counting(1, 36);
  device.set_reply_after(8ms);
  testsupport::PtyFaultProxy relay(device.port());
  DirectUSBConnection line(relay.path(), deadline);
  const Path hours("DeviceInfo", "OperationHours");
  // Counts the requests that start with the hours header (index 1, offset 0x24), the same ones
  // whose number the simulator answers with.
  const auto served = [&] {
    const auto requests = device.requests();
    return static_cast<unsigned int>(std::count_if(requests.begin(), requests.end(), [](const std::string& request) {
      return request.rfind("02 a3 08 00 01 00 00 00 24 00", 0) == 0;
    }));
  };
  EXPECT_EQ(line.get_variable<unsigned int>(hours), 1u);
  // A reply held back until the line is in step again, then behind the next request.
  relay.hold_next_for_request(doubt_bound);
  EXPECT_THROW(line.get_variable<unsigned int>(hours), DeviceConnectionClosed);
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + doubt_bound);
  // The held reply must be ready to go before reopening, or the first exchange after it would
  // never meet it.
  ASSERT_TRUE(testsupport::wait_for([&] { return relay.held_replies().at(0).ready.has_value(); }));

  // Reopening puts the line in doubt again, even though it was in step before the failure.
  line.open_serial_port();
  // Each value counts the read requests so far: its own is one that came while it ran.
  for (const char* exchange : {"the first after the reopening", "the next"}) {
    SCOPED_TRACE(exchange);
    const unsigned int before = served();
    const unsigned int value = line.get_variable<unsigned int>(hours);
    // The value must exceed the count before the exchange, so the held reply, which carries an
    // older count, was not taken.
    EXPECT_GT(value, before);
    EXPECT_LE(value, served());
  }
  const auto held = relay.held_replies().at(0);
  // Without this check, the test would also pass if the held reply had never been offered to the
  // line.
  EXPECT_TRUE(held.meets_request && held.sent) << "the earlier reply never went";
}

TEST(DirectUSBLineTest, LengthsBeyondSixteenBitsAndTimeOuts) {
  sim::UsbSimulator device;
  DirectUSBConnection line(device.port());
  const Path running("DeviceState", "bState", "", "Running");
  for (const std::uint8_t high : {0xFE, 0xFF}) {
    // Lengths 65534 and 65535 wait for 65536 and 65537 bytes; only a few come.
    device.script_reply({0x02, 0xA3, 0xFF, high, 0x0D, 0x0A});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(line.get_variable<bool>(running), DeviceConnectionClosed);
    // The throw comes only after the reads have waited, not at once on seeing the length.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  }
  device.set_silent(true);
  // A silent device and an unplugged peer both end in DeviceConnectionClosed.
  EXPECT_THROW(line.get_variable<bool>(running), DeviceConnectionClosed);
  device.peer().unplug();
  EXPECT_THROW(line.get_variable<bool>(running), DeviceConnectionClosed);
}

TEST(DirectUSBLineTest, ConstructionFailures) {
  // An empty path and a 100000-character path fail at opening with the same message.
  EXPECT_EQ(error_of([] { DirectUSBConnection line(""); }), "device disconnected or couldn't be opened");
  EXPECT_EQ(error_of([] { DirectUSBConnection line(std::string(100000, 'a')); }),
            "device disconnected or couldn't be opened");
  {
    sim::UsbSimulator device;
    device.set_silent(true);
    // Construction loads the pool, so a silent device already fails here.
    EXPECT_THROW(DirectUSBConnection line(device.port()), DeviceConnectionClosed);
  }
  {
    sim::UsbSimulator device;
    device.set_pool_bytes({'n', 'o', 't', ' ', 'g', 'z'});
    // Pool bytes that are not gzip fail construction; only std::exception is required here.
    EXPECT_THROW(DirectUSBConnection line(device.port()), std::exception);
  }
  {
    sim::UsbSimulator device("<cefu><unclosed></cefu>");
    // Valid gzip holding broken XML is a protocol error.
    EXPECT_THROW(DirectUSBConnection line(device.port()), ProtocolErrorException);
  }
  {
    // 200,000 levels: about 1.4 KB of gzip, whose document would overflow the stack when freed.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<record>";
    for (int i = 0; i < 200000; ++i) deep += "</record>";
    sim::UsbSimulator device(deep);
    // The depth limit stops construction before such a document is built.
    EXPECT_EQ(error_of([&] { DirectUSBConnection line(device.port()); }), "Object pool nested too deeply");
  }
}

}  // namespace
}  // namespace kx::device::centrifuge
