// Archives and CRC-32: byte forms, short buffers, partial serialisation, reading, and the CRC of a
// serialised form, with zlib's crc32 as the oracle.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kx/oxa/archive.hpp"
#include "kx/oxa/containers.hpp"
#include "kx/oxa/crc32.hpp"

namespace {

using namespace kx::oxa;
using Bytes = std::vector<unsigned char>;

// Starting from 0 gives the plain CRC of the bytes, with no earlier data folded in.
std::uint32_t ZlibCrc(const Bytes& bytes) {
  return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// {u16, int}: the six-byte example record.
struct ShortAndInt : ISerializable {
  unsigned short first = 0;
  int second = 0;
  // Fields are written in declaration order, so the form is the 2 bytes of first followed by the 4
  // of second.
  std::uint32_t Serialize(CArchive& archive) override {
    std::uint32_t code = archive.Process(first);
    return code != 0 ? code : archive.Process(second);
  }
};

// One field of every width, then a nested object.
struct AllWidths : ISerializable {
  bool flag = false;
  unsigned char byte = 0;
  char character = 0;
  short i16 = 0;
  unsigned int u32 = 0;
  long i64 = 0;
  float f32 = 0;
  double f64 = 0;
  ShortAndInt nested;
  std::uint32_t Serialize(CArchive& archive) override {
    // Each assignment yields its code, and || stops at the first non-zero one, which is then
    // returned.
    std::uint32_t code = 0;
    (code = archive.Process(flag)) || (code = archive.Process(byte)) || (code = archive.Process(character)) ||
        (code = archive.Process(i16)) || (code = archive.Process(u32)) || (code = archive.Process(i64)) ||
        (code = archive.Process(f32)) || (code = archive.Process(f64)) || (code = archive.Process(nested));
    return code;
  }
};

template <typename T>
struct One : ISerializable {
  T value{};
  std::uint32_t Serialize(CArchive& archive) override { return archive.Process(value); }
};

struct Empty : ISerializable {
  std::uint32_t Serialize(CArchive&) override { return 0; }
};

template <typename T>
Bytes Serialised(T value) {
  One<T> object;
  object.value = value;
  // The buffer starts filled with 0xEE so bytes the archive did not write stand out, and it is cut
  // down to the count written.
  Bytes out(16, 0xEE);
  int written = -1;
  EXPECT_EQ(CArchive::SerializeToBuffer(object, out.data(), static_cast<int>(out.size()), &written), 0u);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

TEST(OxaCrc32, MatchesTheStandardCrcAndItsTable) {
  // Three entries of the lookup table are pinned: one near each end and one in the middle.
  EXPECT_EQ(CIEEE8023CRC32::m_CRC32Table[1], 0x77073096u);
  EXPECT_EQ(CIEEE8023CRC32::m_CRC32Table[128], 0xEDB88320u);
  EXPECT_EQ(CIEEE8023CRC32::m_CRC32Table[255], 0x2D02EF8Du);

  CIEEE8023CRC32 crc;
  // A fresh or reset CRC reads 0, the CRC of no bytes.
  EXPECT_EQ(crc.GetCRC(), 0u);
  const std::string check = "123456789";
  crc.AppendBlock(reinterpret_cast<const unsigned char*>(check.data()), 9);
  EXPECT_EQ(crc.GetCRC(), 0xCBF43926u);
  crc.ResetCRC();
  EXPECT_EQ(crc.GetCRC(), 0u);

  // Blocks of every length to 300 and byte values across the whole range; appended in two
  // pieces, byte by byte and after a GetCRC in the middle.
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<unsigned char>(i * 37 + 11));
  }
  // Lengths 0, 7 and so on up to 294 are tried. Each is split at length / 2, with a GetCRC between
  // the halves that must not disturb the running register.
  for (std::size_t length = 0; length <= data.size(); length += 7) {
    const Bytes part(data.begin(), data.begin() + static_cast<long>(length));
    crc.ResetCRC();
    crc.AppendBlock(part.data(), static_cast<unsigned int>(length / 2));
    (void)crc.GetCRC();
    crc.AppendBlock(part.data() + length / 2, static_cast<unsigned int>(length - length / 2));
    EXPECT_EQ(crc.GetCRC(), ZlibCrc(part)) << length;
    crc.ResetCRC();
    for (unsigned char byte : part) {
      crc.Append(byte);
    }
    EXPECT_EQ(crc.GetCRC(), ZlibCrc(part)) << length;
  }
}

TEST(OxaCrc32, LongBlocksMatchTheStandardCrc) {
  // Long blocks take a different path (lanes joined afterwards); around its threshold, with odd
  // remainders, and continued from a register that already holds earlier bytes.
  Bytes data(1024 * 1024 + 7);
  // A fixed linear congruential generator gives the same pseudo-random bytes on every run.
  std::uint32_t state = 1;
  for (auto& byte : data) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(state >> 16);
  }
  CIEEE8023CRC32 crc;
  for (const std::size_t length : {1023u, 1024u, 1025u, 1027u, 4099u, 65536u, 1024u * 1024u + 7u}) {
    const Bytes part(data.begin(), data.begin() + static_cast<long>(length));
    crc.ResetCRC();
    crc.AppendBlock(part.data(), static_cast<unsigned int>(length));
    EXPECT_EQ(crc.GetCRC(), ZlibCrc(part)) << length;
    crc.ResetCRC();
    // A 5-byte first block makes the long path continue from a register that already holds data.
    crc.AppendBlock(part.data(), 5);
    crc.AppendBlock(part.data() + 5, static_cast<unsigned int>(length - 5));
    EXPECT_EQ(crc.GetCRC(), ZlibCrc(part)) << length;
  }
}

TEST(OxaArchive, FieldsSerialiseToTheirLittleEndianBytes) {
  ShortAndInt record;
  record.first = 0x1234;
  // As a 32-bit int, -2 is FE FF FF FF, stored low byte first.
  record.second = -2;
  Bytes out(6);
  int written = 0;
  ASSERT_EQ(CArchive::SerializeToBuffer(record, out.data(), 6, &written), 0u);
  EXPECT_EQ(written, 6);
  EXPECT_EQ(out, (Bytes{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}));

  EXPECT_EQ(Serialised(1.0f), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(Serialised(1.0), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}));
  EXPECT_EQ(Serialised(true), (Bytes{0x01}));
  EXPECT_EQ(Serialised(false), (Bytes{0x00}));
  EXPECT_EQ(Serialised(static_cast<short>(-2)), (Bytes{0xFE, 0xFF}));
  // long is expected to serialise as 8 bytes.
  EXPECT_EQ(Serialised(-2L), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Serialised(0x0102030405060708UL), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Serialised('A'), (Bytes{0x41}));

  AllWidths all;
  // That is 35 bytes: the field widths in order, with the nested record's 6 at the end.
  EXPECT_EQ(CArchive::GetSerializedSize(all), 1 + 1 + 1 + 2 + 4 + 8 + 4 + 8 + 6);
}

TEST(OxaArchive, EmptyObjectHasSizeZeroAndCrcZero) {
  Empty empty;
  EXPECT_EQ(CArchive::GetSerializedSize(empty), 0);
  EXPECT_EQ(CArchive::GetCRC32(empty), 0u);
  int written = -1;
  // An empty object needs no buffer: a null pointer with room 0 still succeeds.
  EXPECT_EQ(CArchive::SerializeToBuffer(empty, nullptr, 0, &written), 0u);
  EXPECT_EQ(written, 0);
}

TEST(OxaArchive, CrcOfAnObjectIsThatOfItsSerialisedBytes) {
  AllWidths all;
  all.flag = true;
  all.byte = 0xA5;
  all.i16 = -300;
  all.u32 = 0xDEADBEEF;
  all.i64 = -1234567890123L;
  all.f32 = 3.5f;
  all.f64 = -0.25;
  all.nested.first = 0xBEEF;
  all.nested.second = 77;
  Bytes out(64);
  int written = 0;
  ASSERT_EQ(CArchive::SerializeToBuffer(all, out.data(), 64, &written), 0u);
  out.resize(static_cast<std::size_t>(written));
  // The object's CRC must equal zlib's CRC over its 35 serialised bytes.
  EXPECT_EQ(CArchive::GetCRC32(all), ZlibCrc(out));
}

TEST(OxaArchive, ShortOutputBufferStoresWhatFitsAndKeepsTheCallersCount) {
  ShortAndInt record;
  record.first = 0x1234;
  record.second = -2;
  Bytes out(6, 0);
  int written = 42;
  // With room 5 the 2-byte field fits and the int does not. Three of its bytes are still stored,
  // the call returns 3, and written keeps the caller's 42.
  EXPECT_EQ(CArchive::SerializeToBuffer(record, out.data(), 5, &written), 3u);
  EXPECT_EQ(written, 42);
  EXPECT_EQ(out, (Bytes{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(CArchive::SerializeToBuffer(record, out.data(), 6, &written), 0u);
  EXPECT_EQ(written, 6);
}

TEST(OxaArchive, PartialSerialisationFromAnOffset) {
  // u16 0x1234, int 0x0A0B0C0D, u16 0x5678: 34 12 | 0D 0C 0B 0A | 78 56.
  struct Three : ISerializable {
    unsigned short a = 0x1234;
    int b = 0x0A0B0C0D;
    unsigned short c = 0x5678;
    std::uint32_t Serialize(CArchive& archive) override {
      std::uint32_t code = 0;
      (code = archive.Process(a)) || (code = archive.Process(b)) || (code = archive.Process(c));
      return code;
    }
  } object;
  const Bytes full{0x34, 0x12, 0x0D, 0x0C, 0x0B, 0x0A, 0x78, 0x56};
  struct Case {
    int offset;
    int room;
    std::uint32_t result;
    Bytes stored;
  };
  // Result 1 means the form was finished within the room, and 0 that the room ran out first;
  // offset 8 is the end of the 8-byte form.
  const Case cases[] = {
      {0, 16, 1, full},
      {8, 16, 1, {}},
      {3, 16, 1, {0x0C, 0x0B, 0x0A, 0x78, 0x56}},  // inside the int: its remaining bytes
      {2, 16, 1, {0x0D, 0x0C, 0x0B, 0x0A, 0x78, 0x56}},
      {0, 3, 0, {0x34, 0x12, 0x0D}},
      {3, 3, 0, {0x0C, 0x0B, 0x0A}},
      {3, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Bytes out(16, 0xEE);
    int written = -1;
    EXPECT_EQ(CArchive::SerializePartiallyToBuffer(object, c.offset, out.data(), c.room, &written), c.result)
        << c.offset << "/" << c.room;
    ASSERT_EQ(written, static_cast<int>(c.stored.size())) << c.offset << "/" << c.room;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + written), c.stored) << c.offset << "/" << c.room;
  }

  // Pieces of 3 bytes put together give the whole form.
  Bytes joined;
  int offset = 0;
  // With room 3 the pieces start at offsets 0, 3 and 6; the third holds the last 2 bytes and
  // returns 1, which ends the loop.
  for (int piece = 0; piece < 10; ++piece) {
    unsigned char out[3];
    int written = 0;
    const std::uint32_t done = CArchive::SerializePartiallyToBuffer(object, offset, out, 3, &written);
    joined.insert(joined.end(), out, out + written);
    offset += written;
    if (done == 1) {
      break;
    }
  }
  EXPECT_EQ(joined, full);
}

TEST(OxaArchive, ReadingFromABuffer) {
  Bytes in{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x99};
  ShortAndInt record;
  // The seventh byte is more than the record needs and is ignored.
  EXPECT_EQ(CArchive::DeserializeFromBuffer(record, in.data(), 7), 0u);
  EXPECT_EQ(record.first, 0x1234);
  EXPECT_EQ(record.second, -2);

  // One byte short: the first field is read, the second keeps its value.
  ShortAndInt partial;
  partial.second = 5;
  // Too few bytes give result 4, and a null buffer gives the same.
  EXPECT_EQ(CArchive::DeserializeFromBuffer(partial, in.data(), 5), 4u);
  EXPECT_EQ(partial.first, 0x1234);
  EXPECT_EQ(partial.second, 5);
  EXPECT_EQ(CArchive::DeserializeFromBuffer(partial, nullptr, 6), 4u);

  // Any non-zero byte is true.
  for (unsigned char byte : {0x00, 0x01, 0x02, 0x80, 0xFF}) {
    One<bool> flag;
    // The flag starts opposite to the expected value, so a read that did nothing would fail the
    // check.
    flag.value = byte == 0;
    unsigned char data[1] = {byte};
    EXPECT_EQ(CArchive::DeserializeFromBuffer(flag, data, 1), 0u);
    EXPECT_EQ(flag.value, byte != 0) << int(byte);
  }
}

TEST(OxaArchive, ReadingFromAByteArray) {
  CStaticArray<unsigned char, 16> array;
  const Bytes bytes{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF};
  std::memcpy(array.GetBuffer() + 10, bytes.data(), bytes.size());
  ShortAndInt record;
  // Start 10 leaves exactly the 6 bytes the record needs before the end at 16.
  EXPECT_EQ(CArchive::DeserializeFromArray(record, &array, 10), 0u);
  EXPECT_EQ(record.first, 0x1234);
  EXPECT_EQ(record.second, -2);

  struct Case {
    int start;
    std::uint32_t result;
  };
  // Start 11 leaves 5 bytes and 14 leaves 2, both too few. 16 and 1000 are at or past the end and
  // -1 is before the start, so all of these give 4. Start 0 succeeds on whatever the first 6 bytes
  // hold.
  for (const Case& c : {Case{0, 0}, Case{11, 4}, Case{14, 4}, Case{16, 4}, Case{-1, 4}, Case{1000, 4}}) {
    ShortAndInt target;
    EXPECT_EQ(CArchive::DeserializeFromArray(target, &array, c.start), c.result) << c.start;
  }
  ShortAndInt fromZero;
  // With no start given the read begins at 0, so it succeeds as in the case above.
  EXPECT_EQ(CArchive::DeserializeFromArray(fromZero, &array), 0u);
}

}  // namespace
