// The I/O-free parts: UTF-8, topic rules, the packet codec, the settings reader, the fatal-error
// text and the line splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxltbox/child_line_reader.hpp"
#include "kxltbox/connection/mqtt_connection_properties.hpp"
#include "kxltbox/fatal_error.hpp"
#include "kxltbox/mqtt_packet.hpp"
#include "kxltbox/topic.hpp"
#include "kxltbox/utf8.hpp"

namespace {

using namespace std::string_literals;
using kxltbox::connection::has_valid_wildcards;
using kxltbox::connection::topic_matches_filter;
using kxltbox::connection::mqtt_connection_properties::parse_properties;
namespace mqtt = kxltbox::mqtt;

// The bytes decode_lossy writes in place of each ill-formed subpart.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// A truncated but otherwise valid prefix becomes a single REPLACEMENT. A sequence broken at its
// second byte yields one REPLACEMENT per byte, because each following byte is then judged on its
// own.
TEST(Utf8Test, DecodingReplacesEachMaximalIllFormedSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xFF\x41", REPLACEMENT + "A"},
      {"", ""},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xE0\x80", REPLACEMENT + REPLACEMENT},              // E0 needs A0..BF next
      {"\xF0\x9F\x98", REPLACEMENT},                        // truncated four-byte sequence
      {"\xF0\x9F\x98" "A", REPLACEMENT + "A"},
      {"\xED\xA0\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT},  // surrogate
      {"\xC0\xAF", REPLACEMENT + REPLACEMENT},              // overlong
      {"\xF4\x90\x80\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT + REPLACEMENT},  // above U+10FFFF
      {"a\x80" "b", "a" + REPLACEMENT + "b"},
      {"\0x"s, "\0x"s},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(kxltbox::utf8::decode_lossy(bytes), text);
    // A case is valid UTF-8 exactly when decoding leaves it unchanged, so one table checks both
    // functions; an embedded NUL counts as valid.
    EXPECT_EQ(kxltbox::utf8::is_valid(bytes), bytes == text);
  }
}

TEST(Utf8Test, BoundaryNeverSplitsASequence) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, é, 😀
  // Limits 2 and 4 to 6 fall inside the two- and four-byte sequences that start at 1 and 3, so the
  // cut steps back to those starts. A limit of 100 is past the end and returns the full size 7.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 7}, {100, 7}};
  for (const auto& [limit, cut] : cases) {
    EXPECT_EQ(kxltbox::utf8::boundary_at_or_before(text, limit), cut) << limit;
  }
}

TEST(TopicTest, MatchTable) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  // Edge rows: '+' matches an empty level, a '$' topic never matches, and a '#' inside a topic is
  // not a wildcard.
  const Case cases[] = {
      {"a/b", "a/b", true},   {"a/b", "a/b/c", false}, {"a/+", "a/b", true},
      {"a/+", "a/", true},    {"a/+", "a/b/c", false}, {"a/#", "a", true},
      {"a/#", "a/b/c", true}, {"#", "a/b", true},      {"#", "$x/y", false},
      {"+/b", "/b", true},    {"$x/y", "$x/y", false}, {"a/b", "a/b/", false},
      {"a/b/", "a/b/", true}, {"+", "", true},         {"a/+/c", "a/#/c", false},
      {"a", "b", false},      {"a/b", "a", false},     {"/", "/", true},
  };
  for (const Case& c : cases) {
    // Arguments go topic first and filter second, the reverse of the table's column order.
    EXPECT_EQ(topic_matches_filter(c.topic, c.filter), c.match) << c.filter << " vs " << c.topic;
  }
}

TEST(TopicTest, FilterWildcardRules) {
  // '+' and '#' must each fill a whole level, and '#' only the last one. Empty levels are allowed,
  // but an empty filter is not.
  for (const char* good : {"#", "+", "a/+/c", "/", "a//b", "a/#", "+/+/#"}) {
    EXPECT_TRUE(has_valid_wildcards(good)) << good;
  }
  for (const char* bad : {"", "a/b#", "a/#/b", "#/a", "a/b+", "a+/b", "a/++"}) {
    EXPECT_FALSE(has_valid_wildcards(bad)) << bad;
  }
}

TEST(PacketTest, DecodesPacketsSplitAnywhereInTheStream) {
  std::string stream;
  stream += "\x20\x02\x00\x00"s;                                     // CONNACK accepted
  stream += "\x32\x0A\x00\x03t/x\x00\x07hi!"s;                       // PUBLISH QoS 1, id 7
  stream += "\x30\x05\x00\x01yz\x01"s.substr(0, 7);                  // PUBLISH QoS 0
  stream += "\x40\x02\x12\x34"s;                                     // PUBACK
  stream += "\x90\x03\x00\x05\x01"s;                                 // SUBACK
  stream += "\xD0\x00"s;                                             // PINGRESP
  // Every chunk size from 1 to the whole stream is tried, so each packet is split at every
  // possible byte, headers included.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    mqtt::PacketDecoder decoder;
    std::vector<mqtt::Packet> packets;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::string_view(stream).substr(at, chunk), packets);
    }
    // The packet count must not depend on how the stream was cut.
    ASSERT_EQ(packets.size(), 6u) << chunk;
    EXPECT_EQ(packets[0].type, mqtt::PacketType::CONNACK);
    EXPECT_EQ(packets[1].topic, "t/x");
    EXPECT_EQ(packets[1].payload, "hi!");
    EXPECT_EQ(packets[1].packet_id, 7);
    EXPECT_EQ(packets[1].qos(), 1);
    EXPECT_EQ(packets[2].topic, "y");
    EXPECT_EQ(packets[2].payload, "z\x01");
    EXPECT_EQ(packets[3].packet_id, 0x1234);
    EXPECT_EQ(packets[4].type, mqtt::PacketType::SUBACK);
    EXPECT_EQ(packets[5].type, mqtt::PacketType::PINGRESP);
  }
}

TEST(PacketTest, OversizedPublishIsReportedAndSkipped) {
  // The payload makes this packet larger than the decoder's default size limit, which the
  // assertions below rely on.
  const std::string big = mqtt::encode_publish("t/big", std::string(20000, 'x'), 9, false);
  const std::string stream = big + mqtt::encode_puback(3);
  // One-byte and 100-byte chunks make skip carry over many feed calls. The single full chunk
  // leaves skip at zero with the PUBACK already in pending.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{100}, stream.size()}) {
    mqtt::PacketDecoder decoder;
    std::vector<mqtt::Packet> packets;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::string_view(stream).substr(at, chunk), packets);
    }
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(packets[0].oversized);
    EXPECT_EQ(packets[0].packet_id, 9);
    // Only the identifier needed for the acknowledgement is kept; the payload is dropped.
    EXPECT_TRUE(packets[0].payload.empty());
    EXPECT_EQ(packets[1].type, mqtt::PacketType::PUBACK);
  }
}

TEST(PacketTest, RefusesMalformedStreams) {
  const std::vector<std::string> cases = {
      "\x20\x03\x00\x00\x00"s,                 // CONNACK too long
      "\x21\x02\x00\x00"s,                     // CONNACK with flags
      "\x20\x02\x02\x00"s,                     // CONNACK reserved bit
      "\x36\x05\x00\x01t\x00\x01"s,            // QoS 3
      "\x32\x05\x00\x01t\x00\x00"s,            // packet id 0
      "\x32\x03\x00\x05t"s,                    // topic longer than the packet
      "\x30\x02\x00\x00"s,                     // empty topic
      "\x30\x04\x00\x02\xFF\x41"s,             // topic not UTF-8
      "\x30\x04\x00\x02t\x00"s,                // NUL in the topic
      "\x40\x03\x00\x01\x00"s,                 // PUBACK too long
      "\x90\x03\x00\x01\x05"s,                 // SUBACK code 5
      "\xD0\x01\x00"s,                         // PINGRESP with a body
      "\x10\x00"s,                             // CONNECT from a broker
      "\x00\x00"s,                             // type 0
      "\xF0\x00"s,                             // type 15
      "\x30\xFF\xFF\xFF\xFF\x01"s,             // five-byte length
      "\x40\x80\x50"s,                         // PUBACK above the size limit
  };
  for (const std::string& bytes : cases) {
    // A fresh decoder per case keeps one stream's leftover bytes from reaching the next.
    mqtt::PacketDecoder decoder;
    std::vector<mqtt::Packet> packets;
    EXPECT_THROW(decoder.feed(bytes, packets), mqtt::ProtocolError) << testing::PrintToString(bytes);
  }
}

TEST(PacketTest, EncodesTheClientsPackets) {
  EXPECT_EQ(mqtt::encode_connect("id", 60), "\x10\x0E\x00\x04MQTT\x04\x02\x00\x3C\x00\x02id"s);
  EXPECT_EQ(mqtt::encode_publish("a/b", "xy", 0x0102, true), "\x33\x09\x00\x03" "a/b\x01\x02xy"s);
  EXPECT_EQ(mqtt::encode_subscribe(5, "a/#"), "\x82\x08\x00\x05\x00\x03" "a/#\x01"s);
  EXPECT_EQ(mqtt::encode_unsubscribe(6, "a"), "\xA2\x05\x00\x06\x00\x01" "a"s);
  EXPECT_EQ(mqtt::encode_puback(7), "\x40\x02\x00\x07"s);
  const std::string big = mqtt::encode_publish("t", std::string(300, 'p'), 1, false);
  // publish_packet_size must match what encode_publish really produces, including the two-byte
  // length field that 305 needs.
  EXPECT_EQ(big.size(), mqtt::publish_packet_size(1, 300));
  EXPECT_EQ(big.substr(0, 3), "\x32\xB1\x02"s);  // remaining length 305 in two bytes
}

TEST(PropertiesTest, SettingsFileEdgeCases) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    std::uint64_t keepalive;
  };
  // Notable rows: an unparsable value falls back to the default instead of failing, zero is a
  // valid port, an inline '#' spoils the value, keys are case-sensitive, the last duplicate wins,
  // and a section line without '=' is ignored.
  const std::vector<Case> cases = {
      {"", "127.0.0.1", 1883, 60},
      {"# host=x\n   # port=1\n", "127.0.0.1", 1883, 60},
      {"host=broker\nport=1884\nkeepalive=30\n", "broker", 1884, 30},
      {"  port  =  +1884  \n", "127.0.0.1", 1884, 60},
      {"port=-1\n", "127.0.0.1", 1883, 60},
      {"port=70000\n", "127.0.0.1", 1883, 60},
      {"port=65535\n", "127.0.0.1", 65535, 60},
      {"port=1884 # comment\n", "127.0.0.1", 1883, 60},
      {"port=\n", "127.0.0.1", 1883, 60},
      {"port=0\n", "127.0.0.1", 0, 60},
      {"port=1 884\n", "127.0.0.1", 1883, 60},
      {"port=++1884\n", "127.0.0.1", 1883, 60},
      {"host=\n", "", 1883, 60},
      {"keepalive=0\n", "127.0.0.1", 1883, 0},
      {"keepalive=soon\n", "127.0.0.1", 1883, 60},
      {"keepalive=18446744073709551615\n", "127.0.0.1", 1883, 18446744073709551615ull},
      {"keepalive=18446744073709551616\n", "127.0.0.1", 1883, 60},
      {"host=a=b\n", "a=b", 1883, 60},
      {"Host=x\nPORT=1\n", "127.0.0.1", 1883, 60},
      {"host x\nport\n", "127.0.0.1", 1883, 60},
      {"port=1884\nport=1885\n", "127.0.0.1", 1885, 60},
      {"[mqtt]\r\nhost=h\r\nport=1999\r\nkeepalive=5\r\n", "h", 1999, 5},
      {"port=1884", "127.0.0.1", 1884, 60},
  };
  for (const Case& c : cases) {
    const auto properties = parse_properties(c.text);
    EXPECT_EQ(properties.host, c.host) << testing::PrintToString(c.text);
    EXPECT_EQ(properties.port, c.port) << testing::PrintToString(c.text);
    EXPECT_EQ(properties.keepalive, c.keepalive) << testing::PrintToString(c.text);
  }
}

TEST(FatalErrorTest, CausesFollowOnTheirOwnLines) {
  // With no causes only the headline is printed. A single cause is indented without a number, and
  // several causes are numbered from 0.
  EXPECT_EQ(kxltbox::format_fatal_error("MQTT connection closed", {}),
            "Error: MQTT connection closed\n");
  EXPECT_EQ(kxltbox::format_fatal_error("Failed to spawn journalctl", {"No such file"}),
            "Error: Failed to spawn journalctl\n\nCaused by:\n    No such file\n");
  EXPECT_EQ(kxltbox::format_fatal_error("a", {"b", "c"}), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

// A thread body that lets any exception escape ends the program with status 1 and the fatal
// error's text, never by a signal; one that returns ends only its thread.
TEST(FatalErrorTest, ThreadBodiesThatThrowEndTheProgramWithStatusOne) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // A type not derived from std::exception, used to reach the fallback text.
  struct Foreign {};
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fatal error", [] { throw kxltbox::FatalError("a", {"b"}); }, "Error: a\n\nCaused by:\n    b\n"},
      {"std exception", [] { throw std::runtime_error("boom"); }, "Error: boom\n"},
      {"foreign root", [] { throw Foreign{}; }, "Error: unknown exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is matched against what the dying process wrote to standard error.
    EXPECT_EXIT(std::thread(kxltbox::thread_body(c.body)).join(), ::testing::ExitedWithCode(1), c.text);
  }
  bool ran = false;
  // A body that returns normally just ends its thread, and the program goes on.
  std::thread(kxltbox::thread_body([&ran] { ran = true; })).join();
  EXPECT_TRUE(ran);
}

TEST(LineSplitterTest, LinesEndAtLineFeedsWithoutCarriageReturn) {
  kxltbox::LineSplitter splitter;
  // Lines end at a line feed only, and only one carriage return right before it is removed. An
  // unterminated tail stays buffered until a later feed completes it.
  splitter.feed("one\r\ntw");
  EXPECT_EQ(splitter.next_line(), "one");
  EXPECT_EQ(splitter.next_line(), std::nullopt);
  splitter.feed("o\n\nthree\r\r\n" + std::string(100000, 'x') + "\nrest");
  EXPECT_EQ(splitter.next_line(), "two");
  EXPECT_EQ(splitter.next_line(), "");
  // Only one of the two carriage returns is removed.
  EXPECT_EQ(splitter.next_line(), "three\r");
  // A 100000-byte line is returned whole, so no line length limit applies.
  EXPECT_EQ(splitter.next_line()->size(), 100000u);
  // The trailing "rest" has no line feed yet, so it is not returned.
  EXPECT_EQ(splitter.next_line(), std::nullopt);
}

}  // namespace
