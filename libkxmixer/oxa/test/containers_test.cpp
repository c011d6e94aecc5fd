// Static array, ring and block memory pool; the framework buffer's wire form.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kx/oxa/buffer.hpp"
#include "kx/oxa/containers.hpp"

namespace {

using namespace kx::oxa;
using Bytes = std::vector<unsigned char>;
using Ring = CStaticRingArray<unsigned char, 16>;
using Pool = CStaticMemoryPool<40, 25>;

Bytes Contents(Ring& ring) {
  Bytes out;
  unsigned char value = 0;
  for (int i = 0; ring.Get(i, value); ++i) {
    out.push_back(value);
  }
  return out;
}

TEST(OxaStaticArray, GetRefusesIndexesOutOfRange) {
  CStaticArray<unsigned char, 16> array;
  *array.GetPointer(15) = 7;
  unsigned char value = 99;
  EXPECT_TRUE(array.Get(15, value));
  EXPECT_EQ(value, 7);
  value = 99;
  EXPECT_FALSE(array.Get(16, value));
  EXPECT_FALSE(array.Get(-1, value));
  EXPECT_EQ(value, 99);
  EXPECT_EQ(array.GetSize(), 16);
}

TEST(OxaRing, FullRingOverwritesItsOldest) {
  Ring ring;
  for (unsigned char v = 1; v <= 16; ++v) {
    ring.PushBack(v);
  }
  EXPECT_TRUE(ring.IsFull());
  ring.PushBack(17);
  Bytes expected;
  for (unsigned char v = 2; v <= 17; ++v) {
    expected.push_back(v);
  }
  EXPECT_EQ(Contents(ring), expected);
  EXPECT_EQ(ring.GetSize(), 16);
  EXPECT_EQ(*ring.GetPointer(0), 2);

  // PushFront on a full ring drops the newest.
  ring.PushFront(1);
  EXPECT_EQ(ring.GetSize(), 16);
  unsigned char value = 0;
  EXPECT_TRUE(ring.Get(0, value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(ring.Get(15, value));
  EXPECT_EQ(value, 16);
}

TEST(OxaRing, EmptyRingAndSingleElement) {
  Ring ring;
  unsigned char value = 0;
  EXPECT_FALSE(ring.Get(0, value));
  ring.PopFront();
  ring.PopBack();
  EXPECT_TRUE(ring.IsEmpty());
  ring.PushFront(5);
  EXPECT_EQ(Contents(ring), Bytes{5});
  EXPECT_EQ(ring.GetHead(), ring.GetTail());
  ring.PushBack(6);
  ring.PushFront(4);
  EXPECT_EQ(Contents(ring), (Bytes{4, 5, 6}));
  EXPECT_FALSE(ring.Get(3, value));
  ring.PopBack();
  ring.PopFront();
  EXPECT_EQ(Contents(ring), Bytes{5});
  ring.Clear();
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(ring.GetCapacity(), 16);
}

TEST(OxaRing, PushAfterPopsEmptiedTheRingHoldsTheNewElement) {
  // Emptied by either pop from either side, away from position 0; the next push must be the one
  // element at index 0 and later pushes must not overwrite it.
  struct Case {
    bool popFront;
    bool pushBack;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    Ring ring;
    ring.PushBack(1);
    ring.PushBack(2);
    ring.PushBack(3);
    for (int i = 0; i < 3; ++i) {
      c.popFront ? ring.PopFront() : ring.PopBack();
    }
    ASSERT_TRUE(ring.IsEmpty());
    c.pushBack ? ring.PushBack(7) : ring.PushFront(7);
    EXPECT_EQ(Contents(ring), Bytes{7}) << c.popFront << c.pushBack;
    ring.PushBack(8);
    ring.PushFront(6);
    EXPECT_EQ(Contents(ring), (Bytes{6, 7, 8})) << c.popFront << c.pushBack;
  }
}

TEST(OxaMemoryPool, AllocatesRunsOfBlocksBehindTheirHeader) {
  Pool pool;
  EXPECT_EQ(pool.GetSize(), 1000);
  EXPECT_EQ(pool.GetBlockSize(), 40);
  void* first = pool.Malloc(36);
  EXPECT_EQ(first, pool.GetStorage() + 4);
  void* second = pool.Malloc(37);
  EXPECT_EQ(second, pool.GetStorage() + 44);
  EXPECT_EQ(pool.GetOccupiedSpace(), 120);
  EXPECT_TRUE(pool.IsBlockUsed(2));
  EXPECT_FALSE(pool.IsBlockUsed(3));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % 8, 0u);
  void* zero = pool.Malloc(0);
  EXPECT_EQ(zero, pool.GetStorage() + 124);

  pool.Free(static_cast<unsigned char*>(second) + 8);  // not an address Malloc returned
  EXPECT_EQ(pool.GetOccupiedSpace(), 160);
  pool.Free(second);
  EXPECT_EQ(pool.GetOccupiedSpace(), 80);
  pool.Free(second);  // twice
  int outside = 0;
  pool.Free(&outside);
  pool.Free(nullptr);
  EXPECT_EQ(pool.GetOccupiedSpace(), 80);
  EXPECT_EQ(pool.Malloc(-1), nullptr);
}

TEST(OxaMemoryPool, WholePoolAndNoMore) {
  Pool pool;
  EXPECT_EQ(pool.Malloc(997), nullptr);
  EXPECT_EQ(pool.GetOccupiedSpace(), 0);
  void* all = pool.Malloc(996);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(pool.GetFreeBlockCount(), 0);
  EXPECT_EQ(pool.Malloc(0), nullptr);
  pool.Free(all);
  EXPECT_EQ(pool.GetFreeBlockCount(), 25);
}

TEST(OxaMemoryPool, BestFitTakesTheSmallestRunThatHolds) {
  // Free runs of `first` then `second` blocks, separated and bounded by used blocks; a request of
  // `need` blocks lands at the start of the expected run.
  struct Case {
    int first;
    int second;
    int need;
    int expectedRun;  // 0: the first run, 1: the second
  };
  const Case cases[] = {{3, 2, 2, 1}, {4, 3, 2, 1}, {2, 3, 2, 0}, {3, 3, 2, 0}, {2, 2, 3, -1}, {1, 4, 1, 0}};
  for (const Case& c : cases) {
    Pool pool;
    // Layout: [used][first run][used][second run][used, rest of the pool]
    std::vector<void*> fillers;
    for (int i = 0; i < 25; ++i) {
      fillers.push_back(pool.Malloc(36));
    }
    const int firstStart = 1;
    const int secondStart = firstStart + c.first + 1;
    for (int i = 0; i < c.first; ++i) {
      pool.Free(fillers[firstStart + i]);
    }
    for (int i = 0; i < c.second; ++i) {
      pool.Free(fillers[secondStart + i]);
    }
    void* got = pool.Malloc(40 * c.need - 4);
    if (c.expectedRun < 0) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    const int start = c.expectedRun == 0 ? firstStart : secondStart;
    EXPECT_EQ(got, pool.GetStorage() + 40 * start + 4) << c.first << "," << c.second << "," << c.need;
  }
}

// A buffer over caller bytes, for the wire form of CBuffer.
class CBytes : public CBuffer {
public:
  explicit CBytes(Bytes bytes) : m_Bytes(std::move(bytes)) {}
  unsigned char* GetBuffer() override { return m_Bytes.data(); }
  int GetSize() override { return static_cast<int>(m_Bytes.size()); }
  Bytes m_Bytes;
};

TEST(OxaBuffer, WireFormIsItsSizeThenItsBytes) {
  CBytes buffer({0xAA, 0xBB, 0xCC});
  Bytes out(7);
  int written = 0;
  ASSERT_EQ(CArchive::SerializeToBuffer(buffer, out.data(), 7, &written), 0u);
  EXPECT_EQ(out, (Bytes{0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));

  CBytes same(Bytes(3, 0));
  EXPECT_EQ(CArchive::DeserializeFromBuffer(same, out.data(), 7), 0u);
  EXPECT_EQ(same.m_Bytes, (Bytes{0xAA, 0xBB, 0xCC}));

  // Sizes that do not match the buffer are refused before a byte is copied.
  struct Case {
    Bytes input;
    int bufferSize;
    std::uint32_t result;
  };
  const Case cases[] = {
      {{0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}, 4, 5},
      {{0xFF, 0xFF, 0xFF, 0x7F, 0xAA}, 1, 5},  // a size far beyond the input
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, 1, 5},  // negative
      {{0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB}, 3, 4},
      {{0x03, 0x00, 0x00}, 3, 4},
  };
  for (const Case& c : cases) {
    CBytes target(Bytes(static_cast<std::size_t>(c.bufferSize), 0x11));
    Bytes input = c.input;
    EXPECT_EQ(CArchive::DeserializeFromBuffer(target, input.data(), static_cast<int>(input.size())), c.result);
    if (c.result == 5) {
      EXPECT_EQ(target.m_Bytes, Bytes(static_cast<std::size_t>(c.bufferSize), 0x11));
    }
  }
}

}  // namespace
