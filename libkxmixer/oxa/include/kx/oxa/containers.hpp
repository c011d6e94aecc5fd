#pragma once

// Containers and the block memory pool with their capacity fixed by template parameters; all
// storage lives inside the objects (no heap).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx::oxa {

template <typename T>
class IArray {
public:
  virtual ~IArray() = default;
  // Address of element index, unchecked: index must be in range.
  virtual T* GetPointer(int index) = 0;
  // Copies element index into value; false (value untouched) when index is out of range.
  virtual bool Get(int index, T& value) = 0;
  // Number of elements.
  virtual int GetSize() = 0;
};

template <typename T, int N>
class CStaticArray : public IArray<T> {
  static_assert(N > 0, "a static array holds at least one element");

public:
  T* GetPointer(int index) override { return &m_Storage[index]; }
  bool Get(int index, T& value) override {
    if (static_cast<unsigned int>(index) >= static_cast<unsigned int>(N)) {
      return false;
    }
    value = m_Storage[index];
    return true;
  }
  int GetSize() override { return m_Count; }
  // First element.
  T* GetBuffer() { return m_Storage; }

private:
  T m_Storage[N] = {};
  int m_Count = N;
};

// Bounded double-ended queue; index 0 is the oldest element.
template <typename T>
class IRingArray : public IArray<T> {
public:
  // Empties the ring; the storage keeps its contents.
  virtual void Clear() = 0;
  // Appends value; on a full ring the oldest element is overwritten.
  virtual void PushBack(const T& value) = 0;
  // Prepends value; on a full ring the newest element is dropped.
  virtual void PushFront(const T& value) = 0;
  // Removes the newest element; nothing on an empty ring.
  virtual void PopBack() = 0;
  // Removes the oldest element; nothing on an empty ring.
  virtual void PopFront() = 0;
  // Largest number of elements.
  virtual int GetCapacity() = 0;
  virtual bool IsFull() = 0;
  virtual bool IsEmpty() = 0;
};

template <typename T, int N>
class CStaticRingArray : public IRingArray<T> {
public:
  T* GetPointer(int index) override { return m_Storage.GetPointer((index + m_Head) % N); }
  bool Get(int index, T& value) override {
    if (index < 0 || index >= m_Count) {
      return false;
    }
    value = *m_Storage.GetPointer((index + m_Head) % N);
    return true;
  }
  int GetSize() override { return m_Count; }
  void Clear() override { m_Head = m_Tail = m_Count = 0; }
  void PushBack(const T& value) override {
    if (m_Count == 0) {
      // The one element is both the oldest and the newest (also after pops emptied the ring).
      m_Head = m_Tail;
    } else {
      m_Tail = Next(m_Tail);
    }
    *m_Storage.GetPointer(m_Tail) = value;
    if (m_Count == N) {
      m_Head = Next(m_Head);
    } else {
      ++m_Count;
    }
  }
  void PushFront(const T& value) override {
    if (m_Count == 0) {
      m_Tail = m_Head;
    } else {
      m_Head = Previous(m_Head);
    }
    *m_Storage.GetPointer(m_Head) = value;
    if (m_Count == N) {
      m_Tail = Previous(m_Tail);
    } else {
      ++m_Count;
    }
  }
  void PopBack() override {
    if (m_Count == 0) {
      return;
    }
    m_Tail = Previous(m_Tail);
    --m_Count;
  }
  void PopFront() override {
    if (m_Count == 0) {
      return;
    }
    --m_Count;
    m_Head = Next(m_Head);
  }
  int GetCapacity() override { return N; }
  bool IsFull() override { return m_Count == N; }
  bool IsEmpty() override { return m_Count == 0; }
  // First element of the storage (not the oldest element).
  T* GetBuffer() { return m_Storage.GetBuffer(); }

  // Positions in the storage, for tests.
  int GetHead() const { return m_Head; }
  int GetTail() const { return m_Tail; }

private:
  static int Next(int position) { return position + 1 == N ? 0 : position + 1; }
  static int Previous(int position) { return position == 0 ? N - 1 : position - 1; }

  int m_Head = 0;
  int m_Tail = 0;
  int m_Count = 0;
  CStaticArray<T, N> m_Storage;
};

class IMemoryPool {
public:
  virtual ~IMemoryPool() = default;
  // Memory for size bytes, or null when the pool cannot supply it.
  virtual void* Malloc(int size) = 0;
  // Gives back memory obtained from Malloc; any other pointer is ignored.
  virtual void Free(void* pointer) = 0;
  // Bytes managed.
  virtual int GetSize() = 0;
  // Bytes in use, in whole blocks.
  virtual int GetOccupiedSpace() = 0;
  // Bytes per block.
  virtual int GetBlockSize() = 0;
};

// Best-fit pool of BlockCount blocks. An allocation is a run of blocks whose first 4 bytes hold
// the run's block count; Malloc returns the address behind them. The storage starts 4 bytes past
// an 8-byte boundary, so that every address handed out is 8-byte aligned (records with pointers
// are built in them).
template <int BlockSize, int BlockCount>
class CStaticMemoryPool : public IMemoryPool {
  static_assert(BlockSize >= 8 && BlockSize % 8 == 0, "blocks keep allocations 8-byte aligned");
  static_assert(BlockCount > 0, "a pool has at least one block");

public:
  static constexpr int HEADER_SIZE = 4;

  void* Malloc(int size) override {
    if (size < 0) {
      return nullptr;
    }
    const long long need = (static_cast<long long>(size) + HEADER_SIZE + BlockSize - 1) / BlockSize;
    if (need > m_FreeCount) {
      return nullptr;
    }
    int start = -1;
    int candidate = -1;
    int candidateLength = 0;
    for (int block = 0; block < BlockCount;) {
      if (IsUsed(block)) {
        ++block;
        continue;
      }
      int length = 0;
      while (block + length < BlockCount && !IsUsed(block + length)) {
        ++length;
      }
      if (length == need) {
        start = block;
        break;
      }
      if (length > need && (candidate < 0 || length < candidateLength)) {
        candidate = block;
        candidateLength = length;
      }
      block += length;
    }
    if (start < 0) {
      start = candidate;
    }
    if (start < 0) {
      return nullptr;
    }
    const int blocks = static_cast<int>(need);
    for (int block = start; block < start + blocks; ++block) {
      SetUsed(block, true);
    }
    m_FreeCount -= blocks;
    const std::uint32_t header = static_cast<std::uint32_t>(blocks);
    std::memcpy(Block(start), &header, sizeof header);
    return Block(start) + HEADER_SIZE;
  }

  void Free(void* pointer) override {
    // Compared as integers: a foreign pointer must not take part in pointer arithmetic.
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    const auto first = reinterpret_cast<std::uintptr_t>(Block(0)) + HEADER_SIZE;
    if (address < first) {
      return;
    }
    const std::uintptr_t offset = address - first;
    if (offset % BlockSize != 0 || offset / BlockSize >= static_cast<std::uintptr_t>(BlockCount)) {
      return;
    }
    const int block = static_cast<int>(offset / BlockSize);
    if (!IsUsed(block)) {
      return;
    }
    std::uint32_t count = 0;
    std::memcpy(&count, Block(block), sizeof count);
    std::uint32_t used = 0;
    while (block + used < static_cast<std::uint32_t>(BlockCount) && IsUsed(block + used)) {
      ++used;
    }
    if (used < count) {
      return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      SetUsed(block + i, false);
    }
    m_FreeCount += static_cast<int>(count);
  }

  int GetSize() override { return BlockSize * BlockCount; }
  int GetOccupiedSpace() override { return (BlockCount - m_FreeCount) * BlockSize; }
  int GetBlockSize() override { return BlockSize; }

  // Start of block 0, and the state of one block, for tests.
  unsigned char* GetStorage() { return Block(0); }
  int GetFreeBlockCount() const { return m_FreeCount; }
  bool IsBlockUsed(int block) const { return IsUsed(block); }

private:
  unsigned char* Block(int block) { return m_Raw + HEADER_SIZE + static_cast<std::size_t>(block) * BlockSize; }
  bool IsUsed(int block) const { return (m_Bitmap[block / 8] >> (block % 8)) & 1u; }
  void SetUsed(int block, bool used) {
    const auto bit = static_cast<unsigned char>(1u << (block % 8));
    if (used) {
      m_Bitmap[block / 8] |= bit;
    } else {
      m_Bitmap[block / 8] &= static_cast<unsigned char>(~bit);
    }
  }

  alignas(8) unsigned char m_Raw[HEADER_SIZE + BlockSize * BlockCount] = {};
  int m_FreeCount = BlockCount;
  unsigned char m_Bitmap[(BlockCount + 7) / 8] = {};
};

extern template class CStaticArray<unsigned char, 16>;
extern template class CStaticRingArray<unsigned char, 16>;
extern template class CStaticMemoryPool<40, 25>;

}  // namespace kx::oxa
