// Control messages, the buffered stream and the link's receive path over an in-memory lower
// stream.

#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kx/device/mixer/framework_helper.hpp"
#include "kx/oxa/multistream.hpp"

namespace kx::oxa {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes serialize(CMultiStreamControlMessage& message) {
  Bytes bytes(16);
  int written = 0;
  EXPECT_EQ(CArchive::SerializeToBuffer(message, bytes.data(), 16, &written), 0u);
  EXPECT_EQ(written, 16);
  return bytes;
}

CMultiStreamControlMessage message(CIEEE8023CRC32& crc, unsigned streamId, unsigned char length,
                                   unsigned char sequence, unsigned char type, unsigned dataCRC) {
  CMultiStreamControlMessage m;
  m.Create(&crc);
  m.m_StreamID = streamId;
  m.m_Length = length;
  m.m_Sequence = sequence;
  m.m_Type = type;
  m.m_DataCRC = dataCRC;
  return m;
}

TEST(MultiStreamControlMessage, WireFormAndReadingChecks) {
  CIEEE8023CRC32 crc;
  struct Case {
    CMultiStreamControlMessage message;
    Bytes wire;
  };
  std::vector<Case> cases{
      {message(crc, 0, 0, 0, SYNC_REQUEST, 0),
       {0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x17, 0x07, 0x9E}},
      {message(crc, 3, 3, 1, DATA, 0x352441C2),
       {0x3C, 0x03, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0xC2, 0x41, 0x24, 0x35, 0x2A, 0xFA, 0x96, 0x02}},
      {message(crc, 3, 0, 1, ACK, 0),
       {0x3C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x2D, 0x59, 0x04}},
  };
  const unsigned char abc[] = {'a', 'b', 'c'};
  crc.ResetCRC();
  crc.AppendBlock(abc, 3);
  EXPECT_EQ(crc.GetCRC(), 0x352441C2u);
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.message.m_Type));
    EXPECT_EQ(serialize(c.message), c.wire);
    CMultiStreamControlMessage read;
    read.Create(&crc);
    EXPECT_EQ(CArchive::DeserializeFromBuffer(read, c.wire.data(), 16), 0u);
    EXPECT_EQ(serialize(read), c.wire);
    for (std::size_t at = 1; at < 16; ++at) {
      Bytes changed = c.wire;
      changed[at] ^= 0x01;
      EXPECT_EQ(CArchive::DeserializeFromBuffer(read, changed.data(), 16), 6u) << at;
    }
    Bytes marker = c.wire;
    marker[0] = 0x3D;
    EXPECT_EQ(CArchive::DeserializeFromBuffer(read, marker.data(), 16), 5u);
    EXPECT_EQ(CArchive::DeserializeFromBuffer(read, c.wire.data(), 15), 4u);
  }
}

// A buffer of its own bytes.
class TestBuffer : public CBuffer {
public:
  explicit TestBuffer(Bytes bytes) : bytes(std::move(bytes)) {}
  unsigned char* GetBuffer() override { return bytes.data(); }
  int GetSize() override { return static_cast<int>(bytes.size()); }
  Bytes bytes;
};

// Packets sent are recorded; packets received are handed out in order, then 6.
class PacketStream : public CCommunicationStreamToBuffer {
public:
  PacketStream() { Create(&output, 7); }
  void FreeBuffer(IBuffer* buffer) override { freed.push_back(buffer); }
  std::uint32_t ReceiveBuffer(IBuffer** out, CTimeoutMonitor*) override {
    if (incoming.empty()) {
      return 6;
    }
    *out = incoming.front();
    incoming.pop_front();
    return 0;
  }
  std::uint32_t DiscardInput() override {
    incoming.clear();
    return 0;
  }
  std::uint32_t SendBuffer(IBuffer* buffer, int length, CTimeoutMonitor*) override {
    sent.emplace_back(buffer->GetBuffer(), buffer->GetBuffer() + length);
    return result;
  }
  TestBuffer output{Bytes(80)};
  std::deque<IBuffer*> incoming;
  std::vector<IBuffer*> freed;
  std::vector<Bytes> sent;
  std::uint32_t result = 0;
};

TEST(CommunicationStreamToBuffer, GathersWritesIntoPackets) {
  PacketStream stream;
  Bytes data(200);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<unsigned char>(i);
  }
  EXPECT_EQ(stream.Flush(), 0u);
  EXPECT_EQ(stream.Put(data.data(), 200), 0u);
  ASSERT_EQ(stream.sent.size(), 2u);
  EXPECT_EQ(stream.sent[1], Bytes(data.begin() + 80, data.begin() + 160));
  EXPECT_EQ(stream.Flush(), 0u);
  ASSERT_EQ(stream.sent.size(), 3u);
  EXPECT_EQ(stream.sent[2], Bytes(data.begin() + 160, data.end()));

  // A full buffer waits for the next byte; a failed send keeps the buffered bytes.
  EXPECT_EQ(stream.Put(data.data(), 80), 0u);
  EXPECT_EQ(stream.sent.size(), 3u);
  stream.result = 5;
  EXPECT_EQ(stream.Put(data.data(), 1), 5u);
  stream.result = 0;
  EXPECT_EQ(stream.Put(data.data(), 1), 0u);
  ASSERT_EQ(stream.sent.size(), 5u);
  EXPECT_EQ(stream.sent[4], Bytes(data.begin(), data.begin() + 80));
}

TEST(CommunicationStreamToBuffer, ReadsAcrossPackets) {
  PacketStream stream;
  TestBuffer first(Bytes(10, 0x11));
  TestBuffer second(Bytes(30, 0x22));
  stream.incoming = {nullptr, &first, &second};
  Bytes read(25);
  EXPECT_EQ(stream.Get(read.data(), 25), 0u);
  EXPECT_EQ(read, Bytes(10, 0x11) + Bytes(15, 0x22));
  EXPECT_EQ(stream.freed, std::vector<IBuffer*>{&first});
  EXPECT_EQ(stream.Get(read.data(), 15), 0u);
  EXPECT_EQ(stream.GetCount(), 15);
  EXPECT_EQ(stream.freed.size(), 2u);
  EXPECT_EQ(stream.Get(read.data(), 1), 6u);

  // Overflow fails every read until Sync.
  TestBuffer third(Bytes(4, 0x33));
  stream.incoming = {&third};
  stream.SetOverflow();
  EXPECT_EQ(stream.Get(read.data(), 1), 8u);
  EXPECT_EQ(stream.Sync(), 0u);
  stream.incoming = {&third};
  EXPECT_EQ(stream.Get(read.data(), 4), 0u);
}

// The lower stream of a link: bytes to read given in advance, every flushed chunk recorded.
class MemoryStream : public ICommunicationStream {
public:
  std::uint32_t Sync() override { return 0; }
  int GetCount() override { return static_cast<int>(input.size()); }
  std::uint32_t GetData(unsigned char* data, int length) override {
    if (input.size() < static_cast<std::size_t>(length)) {
      return 6;
    }
    for (int i = 0; i < length; ++i) {
      data[i] = input.front();
      input.pop_front();
    }
    return 0;
  }
  std::uint32_t GetObject(ISerializable&) override { return 11; }
  unsigned int GetStreamID() override { return 0; }
  void SetInputTimeout(unsigned int) override {}
  unsigned int GetInputTimeout() override { return 0; }
  void SetOutputTimeout(unsigned int) override {}
  unsigned int GetOutputTimeout() override { return 0; }
  std::uint32_t Flush() override {
    for (auto& chunk : pending) {
      written.push_back(chunk);
    }
    pending.clear();
    return 0;
  }
  std::uint32_t PutData(unsigned char* data, int length) override {
    pending.emplace_back(data, data + length);
    return 0;
  }
  std::uint32_t PutObject(ISerializable& object) override {
    Bytes bytes(16);
    int written_size = 0;
    CArchive::SerializeToBuffer(object, bytes.data(), 16, &written_size);
    return PutData(bytes.data(), written_size);
  }
  void feed(const Bytes& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

  std::deque<unsigned char> input;
  std::vector<Bytes> pending;
  std::vector<Bytes> written;
};

class MultiStreamLink : public ::testing::Test {
protected:
  MultiStreamLink() {
    framework.Startup();
    EXPECT_TRUE(link.Setup(&lower, 3));
    monitor.Create();
    monitor.Start(100);
  }
  Bytes control(unsigned streamId, unsigned char length, unsigned char sequence, unsigned char type, unsigned dataCRC) {
    auto m = message(crc, streamId, length, sequence, type, dataCRC);
    return serialize(m);
  }
  Bytes packet(unsigned streamId, unsigned char sequence, const Bytes& payload) {
    crc.ResetCRC();
    crc.AppendBlock(payload.data(), static_cast<unsigned>(payload.size()));
    return control(streamId, static_cast<unsigned char>(payload.size()), sequence, DATA, crc.GetCRC()) + payload;
  }
  // The type of every control message the link wrote.
  std::vector<int> replies() const {
    std::vector<int> types;
    for (const auto& chunk : lower.written) {
      if (chunk.size() == 16) {
        types.push_back(chunk[7]);
      }
    }
    return types;
  }
  void connect() {
    lower.feed(control(0, 0, 0, SYNC_REQUEST, 0));
    EXPECT_EQ(link.ProcessControlMessages(CSingleMultiStreamLink::CONNECT, &monitor), 0u);
    lower.written.clear();
  }

  kx::device::mixer::FrameworkHelper framework;
  CIEEE8023CRC32 crc;
  MemoryStream lower;
  CSingleMultiStream<1024> link;
  CTimeoutMonitor monitor;
};

TEST_F(MultiStreamLink, AnswersASyncRequestAndFindsMessagesInNoise) {
  lower.feed(Bytes{0x00, 0x11, 0x22, 0x3C} + control(0, 0, 0, SYNC_REQUEST, 0));
  EXPECT_EQ(link.ProcessControlMessages(CSingleMultiStreamLink::CONNECT, &monitor), 0u);
  ASSERT_EQ(lower.written.size(), 2u);
  EXPECT_EQ(lower.written[0],
            (Bytes{0x3C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x8D, 0xEF, 0x02, 0xD2, 0x29, 0x1D, 0x76, 0xE2}));
  EXPECT_EQ(lower.written[1], Bytes{0x00});
  EXPECT_TRUE(link.IsConnected());
  EXPECT_EQ(link.GetReceiveSequence(), 0);
}

TEST_F(MultiStreamLink, ReceivePathByPacket) {
  connect();
  // In order: delivered and acknowledged.
  lower.feed(packet(3, 1, {1, 2, 3}));
  Bytes read(3);
  EXPECT_EQ(link.Get(read.data(), 3), 0u);
  EXPECT_EQ(read, (Bytes{1, 2, 3}));
  EXPECT_EQ(replies(), std::vector<int>{ACK});

  // A repeat is acknowledged and dropped, a corrupted payload answered with CRC_ERROR, a packet of
  // another stream refused (its sequence still taken), one two ahead answered with RESYNC.
  Bytes corrupted = packet(3, 2, {9, 9});
  corrupted.back() ^= 0xFF;
  lower.written.clear();
  lower.feed(packet(3, 1, {1, 2, 3}) + corrupted + packet(5, 2, {4}) + packet(3, 4, {5}));
  EXPECT_EQ(link.ProcessControlMessages(CSingleMultiStreamLink::RECEIVE, &monitor), 6u);
  EXPECT_EQ(replies(), (std::vector<int>{ACK, CRC_ERROR, WRONG_STREAM, RESYNC}));
  EXPECT_EQ(link.GetReceiveSequence(), 2);
}

TEST_F(MultiStreamLink, ANotConnectedLinkAsksForSynchronisation) {
  lower.feed(control(3, 0, 0, ACK, 0));
  EXPECT_EQ(link.ProcessControlMessages(CSingleMultiStreamLink::RECEIVE, &monitor), 6u);
  EXPECT_EQ(replies(), std::vector<int>{RESYNC});
}

TEST_F(MultiStreamLink, APacketIsSentUntilItIsAcknowledged) {
  struct Case {
    std::vector<unsigned char> replies;
    std::uint32_t result;
    std::size_t sends;
    bool connected;
  };
  // A CRC_ERROR or a wait without reply sends the packet again, a WRONG_STREAM refuses it.
  for (const Case& c : {Case{{ACK}, 0, 1, true}, Case{{CRC_ERROR, ACK}, 0, 2, true}, Case{{WRONG_STREAM}, 5, 1, true},
                        Case{{}, 5, 6, false}}) {
    SCOPED_TRACE(c.replies.size());
    MemoryStream stream;
    CSingleMultiStream<1024> sender;
    ASSERT_TRUE(sender.Setup(&stream, 3));
    stream.feed(control(0, 0, 0, SYNC_REQUEST, 0));
    ASSERT_EQ(sender.ProcessControlMessages(CSingleMultiStreamLink::CONNECT, &monitor), 0u);
    for (unsigned char reply : c.replies) {
      stream.feed(control(3, 0, 1, reply, 0));
    }
    Bytes request(21, 0x42);
    stream.written.clear();
    EXPECT_EQ(sender.Put(request.data(), 21), 0u);
    EXPECT_EQ(sender.Flush(), c.result);
    std::size_t sends = 0;
    for (const auto& chunk : stream.written) {
      sends += chunk == request ? 1 : 0;
    }
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(sender.IsConnected(), c.connected);
  }
}

TEST_F(MultiStreamLink, TheConnectionStepIsBounded) {
  Bytes request(21, 0x42);
  EXPECT_EQ(link.Put(request.data(), 21), 0u);
  EXPECT_EQ(link.Flush(), 4u);
  EXPECT_EQ(replies(), std::vector<int>(6, SYNC_REQUEST));
  EXPECT_FALSE(link.IsConnected());
}

TEST_F(MultiStreamLink, TheSixthResyncEndsTheLoop) {
  connect();
  for (int i = 0; i < 6; ++i) {
    lower.feed(control(3, 0, 0, RESYNC, 0));
  }
  EXPECT_EQ(link.ProcessControlMessages(CSingleMultiStreamLink::RECEIVE, &monitor), 4u);
  EXPECT_EQ(replies(), std::vector<int>(5, SYNC_REQUEST));
}

}  // namespace
}  // namespace kx::oxa
