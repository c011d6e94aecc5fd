// Typed stream reads and writes, the stream archives with their code conversions, and the buffer
// pool over the static memory pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kx/oxa/buffer.hpp"
#include "kx/oxa/containers.hpp"
#include "kx/oxa/stream.hpp"

namespace {

using namespace kx::oxa;
using Bytes = std::vector<unsigned char>;

// Records the calls; GetData hands out `input` and returns `code` (after copying what it has).
class CRecordingStream : public CIOStream {
public:
  std::uint32_t Sync() override { return 0; }
  int GetCount() override { return static_cast<int>(input.size()); }
  // Copies up to length bytes from the front of input, fewer if input runs out, logs "G<length>",
  // and returns code whatever it copied.
  std::uint32_t GetData(unsigned char* data, int length) override {
    calls += "G" + std::to_string(length);
    for (int i = 0; i < length && !input.empty(); ++i) {
      data[i] = input.front();
      input.erase(input.begin());
    }
    return code;
  }
  std::uint32_t GetObject(ISerializable& object) override {
    calls += "O";
    // Objects go through the archive bound to this stream, so their fields come back as G and P
    // calls. The archive code is turned into a stream code.
    return StreamCodeFromArchiveCode(object.Serialize(in));
  }
  void StartReadStream() override { calls += "R"; }
  std::uint32_t Flush() override { return 0; }
  std::uint32_t PutData(unsigned char* data, int length) override {
    calls += "P" + std::to_string(length);
    output.insert(output.end(), data, data + length);
    return code;
  }
  std::uint32_t PutObject(ISerializable& object) override {
    calls += "Q";
    return StreamCodeFromArchiveCode(object.Serialize(out));
  }
  void StartWriteStream() override { calls += "W"; }

  // Binding both archives here lets GetObject and PutObject work from construction on.
  CRecordingStream() {
    in.Create(this);
    out.Create(this);
  }
  CArchiveFromInStream in;
  CArchiveToOutStream out;
  Bytes input;
  Bytes output;
  std::string calls;
  std::uint32_t code = 0;
};

struct ShortAndInt : ISerializable {
  short first = 0;
  int second = 0;
  std::uint32_t Serialize(CArchive& archive) override {
    std::uint32_t code = archive.Process(first);
    // Stops at the first failing field and returns its code.
    return code != 0 ? code : archive.Process(second);
  }
};

TEST(OxaStream, TypedWritesStartOnceAndPutTheValuesBytes) {
  CRecordingStream stream;
  EXPECT_EQ(stream.Put(static_cast<short>(-2)), 0u);
  // One start and one two-byte put; -2 as a little-endian short is FE FF.
  EXPECT_EQ(stream.calls, "WP2");
  EXPECT_EQ(stream.output, (Bytes{0xFE, 0xFF}));

  stream.calls.clear();
  stream.output.clear();
  EXPECT_EQ(stream.Put(true), 0u);
  EXPECT_EQ(stream.Put(1.0), 0u);
  EXPECT_EQ(stream.Put(0x01020304u), 0u);
  // Every typed Put starts the write stream again before its bytes.
  EXPECT_EQ(stream.calls, "WP1WP8WP4");
  // One byte for the bool, 1.0 as a little-endian double ending F0 3F, then 0x01020304 low byte
  // first.
  EXPECT_EQ(stream.output, (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x04, 0x03, 0x02, 0x01}));

  // An object: one start, then its fields through the archive.
  stream.calls.clear();
  stream.output.clear();
  ShortAndInt record;
  record.first = 0x1234;
  record.second = -2;
  EXPECT_EQ(stream.Put(record), 0u);
  // The object gets one start and the Q from PutObject. Its fields follow through the archive as
  // P2 for the short and P4 for the int, with no start of their own.
  EXPECT_EQ(stream.calls, "WQP2P4");
  EXPECT_EQ(stream.output, (Bytes{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(OxaStream, TypedReadsReturnTheStreamsCode) {
  CRecordingStream stream;
  // Eight bytes of 1.0 followed by 0x02, which is read into the bool as true.
  stream.input = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x02};
  double value = 0;
  EXPECT_EQ(stream.Get(value), 0u);
  EXPECT_EQ(value, 1.0);
  bool flag = false;
  EXPECT_EQ(stream.Get(flag), 0u);
  EXPECT_TRUE(flag);
  EXPECT_EQ(stream.calls, "RG8RG1");

  // A failing GetData: its code, and the variable as GetData left it (two bytes delivered).
  stream.input = {0xAA, 0xBB};
  stream.code = 6;
  double partial = 0;
  // The Get returns GetData's 6 unchanged. Bytes past the two delivered keep the 0 they were
  // initialized with.
  EXPECT_EQ(stream.Get(partial), 6u);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&partial);
  EXPECT_EQ(bytes[0], 0xAA);
  EXPECT_EQ(bytes[1], 0xBB);
  EXPECT_EQ(bytes[7], 0x00);
}

TEST(OxaStream, CodeConversionsBothWays) {
  // stream code → archive code
  const std::uint32_t toArchive[][2] = {{0, 0}, {1, 1},  {2, 7},  {3, 8},  {4, 9},   {5, 10}, {6, 11},
                                        {7, 4}, {8, 3},  {9, 12}, {10, 13}, {11, 1}, {12, 1}, {0xFFFFFFFF, 1}};
  // Rows map a stream code to an archive code. Codes without their own row, here 11, 12 and
  // 0xFFFFFFFF, become 1.
  for (const auto& row : toArchive) {
    EXPECT_EQ(ArchiveCodeFromStreamCode(row[0]), row[1]) << row[0];
  }
  // archive code → stream code
  const std::uint32_t toStream[][2] = {{0, 0},  {1, 11}, {2, 11}, {3, 8},  {4, 7},  {5, 11},  {6, 11},  {7, 2},
                                       {8, 3},  {9, 4},  {10, 5}, {11, 6}, {12, 9}, {13, 10}, {14, 11}, {99, 11}};
  // Rows map an archive code to a stream code. 1, 2, 5, 6, 14 and 99 all become 11.
  for (const auto& row : toStream) {
    EXPECT_EQ(StreamCodeFromArchiveCode(row[0]), row[1]) << row[0];
  }
  // Through a stream archive and back: 2..10 unchanged, 1 becomes 11.
  for (std::uint32_t code = 2; code <= 10; ++code) {
    // For example 5 becomes archive code 10 and back 5. Only 1 fails to return, since archive 1
    // maps to 11.
    EXPECT_EQ(StreamCodeFromArchiveCode(ArchiveCodeFromStreamCode(code)), code);
  }
  EXPECT_EQ(StreamCodeFromArchiveCode(ArchiveCodeFromStreamCode(1)), 11u);

  CRecordingStream stream;
  for (const std::uint32_t code : {7u, 8u, 12u}) {
    stream.code = code;
    unsigned char byte = 0;
    // Each archive passes the stream's failure through the conversion: 7 gives 4, 8 gives 3 and 12
    // gives 1.
    EXPECT_EQ(stream.in.ProcessData(&byte, 1), ArchiveCodeFromStreamCode(code));
    EXPECT_EQ(stream.out.ProcessData(&byte, 1), ArchiveCodeFromStreamCode(code));
  }
}

TEST(OxaStream, ArchivesWithoutAStreamFail) {
  CArchiveFromInStream in;
  CArchiveToOutStream out;
  unsigned char byte = 0;
  // Archives not bound to a stream by Create return 1.
  EXPECT_EQ(in.ProcessData(&byte, 1), 1u);
  EXPECT_EQ(out.ProcessData(&byte, 1), 1u);
}

TEST(OxaBufferPool, BuffersComeFromTheMemoryPoolAndGoBackWhenDestroyed) {
  CStaticMemoryPool<40, 25> memory;
  CBufferPool pool;
  // Before a successful Create the pool hands out nothing and reports size 0. Create(nullptr)
  // returns 2.
  EXPECT_EQ(pool.Malloc(1), nullptr);  // before Create
  EXPECT_EQ(pool.GetSize(), 0);
  EXPECT_EQ(pool.Create(nullptr), 2u);
  EXPECT_EQ(pool.Malloc(1), nullptr);
  ASSERT_EQ(pool.Create(&memory), 0u);
  EXPECT_EQ(pool.GetSize(), 1000);

  IBuffer* empty = pool.Malloc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetSize(), 0);
  // The bytes start right after the CPoolBuffer header in the same allocation.
  EXPECT_EQ(empty->GetBuffer(), reinterpret_cast<unsigned char*>(empty) + sizeof(CBufferPool::CPoolBuffer));
  const int before = pool.GetOccupiedSpace();

  IBuffer* buffer = pool.Malloc(80);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->GetSize(), 80);
  EXPECT_GT(pool.GetOccupiedSpace(), before);
  for (int i = 0; i < 80; ++i) {
    buffer->GetBuffer()[i] = static_cast<unsigned char>(i);
  }
  unsigned char wire[84];
  int written = 0;
  // 84 bytes are the 4-byte size followed by the 80 data bytes. wire[0] is the size's low byte,
  // 80, and wire[83] the last data byte, 79.
  ASSERT_EQ(CArchive::SerializeToBuffer(*buffer, wire, 84, &written), 0u);
  EXPECT_EQ(wire[0], 80);
  EXPECT_EQ(wire[83], 79);
  // Deleting a buffer returns its blocks to the memory pool, so the occupied space goes back step
  // by step to 0.
  delete buffer;
  EXPECT_EQ(pool.GetOccupiedSpace(), before);
  delete empty;
  EXPECT_EQ(pool.GetOccupiedSpace(), 0);

  // A full memory pool gives no buffer.
  void* rest = memory.Malloc(996 - 80);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(pool.Malloc(80), nullptr);
  EXPECT_NE(pool.Malloc(40), nullptr);
}

}  // namespace
